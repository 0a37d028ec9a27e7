/*
 * Computes SHA-256 through OpenSSL's EVP interface and compares digests. Sha256 wraps one EVP
 * context with an ok_ flag that turns false on any failed step and after finish, so later calls
 * give false or nothing. A path is opened, its descriptor is handed to sha256_fd_hex, and all
 * reading goes through sha256_read_hex, which feeds the hash in 4 MiB pieces and turns errno into
 * Io errors. existing_file_outcome decides whether a file on disk already matches an announced
 * digest.
 */
#include "digest/digest.h"

#include "base/posix_io.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace mvr {
namespace {

// Large reads keep the system-call count low; the hash runs far faster than the reads.
constexpr std::size_t kReadSize = 4u << 20;

}  // namespace

// ok_ is false when the context cannot be allocated or initialised; EVP_MD_CTX_free accepts null,
// so the destructor needs no check.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { ok_ = ctx_ && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1; }

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

bool Sha256::update(const void* data, std::size_t size) {
    // Short-circuits: after one failure OpenSSL is never called again and the flag stays false.
    ok_ = ok_ && EVP_DigestUpdate(ctx_, data, size) == 1;
    return ok_;
}

std::optional<std::string> Sha256::finish() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    const bool done = ok_ && EVP_DigestFinal_ex(ctx_, md, &len) == 1;
    // Cleared whether or not finishing worked, so a second finish gives nothing and update returns
    // false.
    ok_ = false;  // a finished context takes no more steps
    if (!done) return std::nullopt;
    return to_hex_lower(std::span<const std::uint8_t>(md, len));
}

Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
    // A folder opens read-only without error on Linux; it fails only at the first read, with
    // EISDIR, which the tests expect.
    const posix::OwnedFd file(posix::retry_on_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (!file.valid()) return from_errno(errno);
    return sha256_fd_hex(file.get());
}

Result<std::string> sha256_fd_hex(int fd) {
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return sha256_read_hex(
        [fd](void* data, std::size_t len) { return posix::retry_on_eintr([&] { return ::read(fd, data, len); }); });
}

Result<std::string> sha256_read_hex(const std::function<long(void* data, std::size_t len)>& read) {
    Sha256 hash;
    if (!hash.ok()) return AppError::io("SHA-256 non disponibile");

    std::unique_ptr<unsigned char[]> buf(new unsigned char[kReadSize]);
    for (;;) {
        // Only the count returned is hashed, so short reads are fine; a 9 MiB + 7 byte file read
        // in full pieces comes as 4 MiB, 4 MiB, 1 MiB + 7, then 0.
        const long n = read(buf.get(), kReadSize);
        // errno is read right after the failed read, before any other call can change it.
        if (n < 0) return from_errno(errno);
        if (n == 0) break;
        if (!hash.update(buf.get(), static_cast<std::size_t>(n))) return AppError::io("SHA-256 non disponibile");
    }

    auto hex = hash.finish();
    if (!hex) return AppError::io("SHA-256 non disponibile");
    return std::move(*hex);
}

std::string to_hex_lower(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // High nibble first: 0x5B gives '5' and then 'b'.
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
    }
    return out;
}

std::string to_hex_lower(std::string_view bytes) {
    return to_hex_lower(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

SyncOutcome existing_file_outcome(std::string_view local_hex, const std::optional<std::string>& expected_hex) {
    if (!expected_hex) return SyncOutcome::Conflict;
    const std::string& expected = *expected_hex;
    // Unequal lengths conflict at once, so an empty expected digest never matches a 64-digit local
    // one.
    if (expected.size() != local_hex.size()) return SyncOutcome::Conflict;
    // Only A-Z are lowered, by adding 32: 'E' (0x45) becomes 'e' (0x65), while '@' and '`', also
    // 0x20 apart, stay different.
    auto fold = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (fold(static_cast<unsigned char>(expected[i])) != fold(static_cast<unsigned char>(local_hex[i])))
            return SyncOutcome::Conflict;
    }
    return SyncOutcome::Idempotent;
}

}  // namespace mvr
