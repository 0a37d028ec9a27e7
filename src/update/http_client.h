#pragma once
// The update service's own HTTP client: server certificates are checked against the
// system's trust store (OpenSSL's default verify paths), not the backend client's roots.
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
};

// A GET that follows redirects and collects the whole body. Failure (no reply at all): Io
// carrying the transfer's failure text.
Result<HttpReply> http_get(const std::string& url, const HttpOptions& options);

}  // namespace mvr::update
