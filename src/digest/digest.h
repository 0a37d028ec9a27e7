#pragma once
// SHA-256 of local files and of bytes given in pieces, and the rule that compares a local
// file with an announced digest.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "api/sync_outcome.h"
#include "errors/app_error.h"

struct evp_md_ctx_st;

namespace mvr {

// SHA-256 of bytes given in pieces. OpenSSL fails a step only when it cannot allocate; then
// the hash cannot be had.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    // Whether the hash can still take bytes: every step so far has worked, and it is not
    // finished.
    bool ok() const { return ok_; }
    // Adds the bytes; false once the hash cannot take them.
    bool update(const void* data, std::size_t size);
    // The hash as 64 lower-case hex digits, nothing once a step has failed. Ends the hash:
    // what comes after gives nothing.
    std::optional<std::string> finish();

private:
    evp_md_ctx_st* ctx_;
    bool ok_;
};

// SHA-256 of the whole file as 64 lower-case hex digits; `Io` when it cannot be read.
Result<std::string> sha256_file_hex(const std::filesystem::path& path);
// The same for a file already open for reading, read from where its offset stands.
Result<std::string> sha256_fd_hex(int fd);
// The same for the bytes `read` gives until it gives 0 (a count, or -1 with errno, as read(2)).
Result<std::string> sha256_read_hex(const std::function<long(void* data, std::size_t len)>& read);

// Two lower-case hex digits per byte, in byte order.
std::string to_hex_lower(std::span<const std::uint8_t> bytes);
std::string to_hex_lower(std::string_view bytes);

// `Idempotent` when the expected digest equals the local one (ASCII case ignored),
// `Conflict` otherwise, and always `Conflict` when nothing is expected.
SyncOutcome existing_file_outcome(std::string_view local_hex, const std::optional<std::string>& expected_hex);

}  // namespace mvr
