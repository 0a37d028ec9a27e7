#pragma once
// The update service's own HTTP client, on the transfer core that the backend client uses
// too (http/transfer.h: user agent, redirects, proxies, the speed floor, the reply bound).
// Of its own: server certificates are checked against the system's trust store (OpenSSL's
// default verify paths), not the backend client's roots, and it speaks HTTPS only,
// redirects included.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "errors/app_error.h"

namespace mvr::update {

struct HttpReply {
    long status = 0;
    std::vector<std::uint8_t> body;
};

struct HttpOptions {
    // Test builds only: a PEM file of trusted roots in place of the system's trust store.
    std::optional<std::string> ca_file;
    // The release description is a few hundred bytes; more than this is not one.
    std::size_t max_description_bytes = std::size_t{1} << 20;
    // A package is the program's folder, packed: tens of MiB. More than this is refused
    // before it fills the disk.
    std::uint64_t max_package_bytes = std::uint64_t{512} << 20;
    long stall_bytes_per_second = 1024;
    long stall_seconds = 120;
};

// A GET that follows redirects and collects the body of a 2xx reply, at most
// `max_description_bytes` with the bodies of the redirects before it; a reply that
// announces more fails on its head. Failure (no reply at all, a body beyond the bound): Io
// carrying the transfer's failure text.
Result<HttpReply> http_get(const std::string& url, const HttpOptions& options);

// A GET whose 2xx body is written to `fd` (from its current offset), at most
// `max_package_bytes` counted as above; the status of the final reply. The body of another
// status is not read.
Result<long> http_get_to_file(const std::string& url, const HttpOptions& options, int fd);

}  // namespace mvr::update
