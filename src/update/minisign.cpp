/*
 * Checks minisign signatures on a package file using OpenSSL's Ed25519 and BLAKE2b-512. A public
 * key's text is decoded into an 8-byte key id and a 32-byte key. The signature text is
 * base64-decoded and split into four lines. The two-byte tag on the signature line picks one of
 * two checks: a digest read in chunks with pread, or the whole file mapped with mmap. A second
 * signature then ties the trusted comment to the first. verify_minisign_file builds both readers
 * as lambdas over the descriptor, and verify_content calls only the one the tag selects.
 */
#include "update/minisign.h"

#include "base/posix_io.h"

#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <span>

namespace mvr::update {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// Strips spaces, tabs, CR and LF from both ends and returns a view into the same storage.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Returned views point into text, so text must outlive them. Because the loop stops once text is
// empty, a final newline adds no empty line; for example "a\r\nb\n" gives {"a","b"}.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// sig must point at 64 bytes. Ed25519 is one-shot, so the digest argument stays null and the whole
// message goes to a single EVP_DigestVerify call.
bool ed25519_verify(const std::array<std::uint8_t, 32>& key, const std::uint8_t* sig,
                    std::span<const std::uint8_t> msg) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
    if (!pkey) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    // This gives a real address to pass when the span is empty, since an empty span's data may be
    // null.
    static const std::uint8_t empty = 0;
    return EVP_DigestVerify(ctx.get(), sig, 64, msg.empty() ? &empty : msg.data(), msg.size()) == 1;
}

AppError bad(const std::string& why) { return AppError::io("firma non valida: " + why); }

}  // namespace

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    text = trim(text);
    // Characters other than the base64 alphabet, including inner whitespace, are rejected by the
    // loop below.
    if (text.size() % 4 != 0) return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        // Padding only in the last two places, and nothing but padding after it.
        if (c == '=') ok = i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '=');
        if (!ok) return std::nullopt;
    }
    // This sizes the buffer for 3 bytes per 4 characters. EVP_DecodeBlock counts padding positions
    // as output bytes, so they are subtracted afterwards; for example "QQ==" gives n=3 and pad=2,
    // leaving 1 byte.
    std::vector<std::uint8_t> out(text.size() / 4 * 3);
    if (text.empty()) return out;
    int n =
        EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    std::size_t pad = (text.back() == '=') + (text.size() > 1 && text[text.size() - 2] == '=');
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

// Bytes 01 02 … 08 print as "0807060504030201".
std::string key_id_hex(const std::array<std::uint8_t, 8>& id) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (int i = 7; i >= 0; --i) {  // minisign prints the id as a little-endian number
        s += digits[id[i] >> 4];
        s += digits[id[i] & 15];
    }
    return s;
}

Result<MinisignPublicKey> parse_public_key_file(std::string_view text) {
    auto lines = lines_of(text);
    if (lines.size() < 2 || lines[0].substr(0, kUntrusted.size()) != kUntrusted)
        return AppError::io("chiave pubblica non valida: formato minisign atteso");
    auto raw = base64_decode(lines[1]);
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
        return AppError::io("chiave pubblica non valida: chiave Ed25519 attesa");
    MinisignPublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

// The whole key file arrives base64-encoded once more, so it is decoded here and then parsed as
// file text.
Result<MinisignPublicKey> parse_public_key_base64(std::string_view text) {
    auto file = base64_decode(text);
    if (!file) return AppError::io("chiave pubblica non valida: Base64 atteso");
    return parse_public_key_file(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

namespace {

// The signed content, read the way the signature's form needs it: hashed (the "ED" form) or
// whole (the legacy "Ed" form).
struct Content {
    // Returns nullopt when OpenSSL or a read fails, which verify_content reports as a missing
    // hash.
    std::function<std::optional<std::array<std::uint8_t, 64>>()> blake2b512;
    std::function<bool(const std::array<std::uint8_t, 32>& key, const std::uint8_t* signature)> verify_whole;
};

Result<void> verify_content(const MinisignPublicKey& key, std::string_view signature_base64, const Content& content) {
    auto file = base64_decode(signature_base64);
    if (!file) return bad("Base64 atteso");
    auto lines = lines_of(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
    // Expected lines, in order: untrusted comment, signature, trusted comment, global signature.
    if (lines.size() < 4 || lines[0].substr(0, kUntrusted.size()) != kUntrusted ||
        lines[2].substr(0, kTrusted.size()) != kTrusted)
        return bad("formato minisign atteso");
    auto sig = base64_decode(lines[1]);
    // 74 bytes = 2 tag bytes + 8 key-id bytes + 64 signature bytes.
    if (!sig || sig->size() != 74) return bad("riga della firma illeggibile");
    bool prehashed;
    if ((*sig)[0] == 'E' && (*sig)[1] == 'D')
        prehashed = true;
    else if ((*sig)[0] == 'E' && (*sig)[1] == 'd')
        prehashed = false;
    else
        return bad("algoritmo sconosciuto");
    std::array<std::uint8_t, 8> id{};
    std::memcpy(id.data(), sig->data() + 2, 8);
    // A key-id mismatch is rejected before any hashing, and the message names both ids in hex.
    if (id != key.key_id)
        return bad("firmata con un'altra chiave (" + key_id_hex(id) + " invece di " + key_id_hex(key.key_id) + ")");
    const std::uint8_t* signature = sig->data() + 10;

    bool good;
    if (prehashed) {
        auto digest = content.blake2b512();
        if (!digest) return bad("hash BLAKE2b non disponibile");
        good = ed25519_verify(key.key, signature, *digest);
    } else {
        good = content.verify_whole(key.key, signature);
    }
    if (!good) return bad("il pacchetto non corrisponde alla firma");

    // The global signature covers the 64 signature bytes followed by the comment text after the
    // prefix. The comment therefore verifies only together with this exact signature.
    std::string_view comment = lines[2].substr(kTrusted.size());
    auto global = base64_decode(lines[3]);
    if (!global || global->size() != 64) return bad("firma del commento illeggibile");
    std::vector<std::uint8_t> signed_comment(signature, signature + 64);
    signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
    if (!ed25519_verify(key.key, global->data(), signed_comment)) return bad("il commento fidato non corrisponde");
    return ok();
}

}  // namespace

Result<void> verify_minisign_file(const MinisignPublicKey& key, std::string_view signature_base64, int fd) {
    struct stat st {};
    // Only regular files are accepted. The size is taken once here and used later by the mmap
    // reader.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return bad("pacchetto illeggibile");
    const auto size = static_cast<std::size_t>(st.st_size);
    Content content;
    // Both lambdas capture fd and size by reference, so they are valid only during the
    // verify_content call below.
    content.blake2b512 = [&]() -> std::optional<std::array<std::uint8_t, 64>> {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1) return std::nullopt;
        // Reads in 1 MiB chunks at an explicit offset until pread returns 0, leaving the
        // descriptor's file position unused.
        std::vector<std::uint8_t> buf(std::size_t{1} << 20);
        for (off_t at = 0;;) {
            const ssize_t n = posix::retry_on_eintr([&] { return ::pread(fd, buf.data(), buf.size(), at); });
            if (n < 0) return std::nullopt;
            if (n == 0) break;
            if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n)) != 1) return std::nullopt;
            at += n;
        }
        std::array<std::uint8_t, 64> out{};
        unsigned int len = 0;
        if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != 64) return std::nullopt;
        return out;
    };
    // The legacy form signs the content itself, which Ed25519 takes in one piece: it is
    // mapped from the file, not read into memory.
    content.verify_whole = [&](const auto& k, const std::uint8_t* sig) {
        // mmap rejects a zero length, so an empty file is verified against an empty message
        // instead.
        if (size == 0) return ed25519_verify(k, sig, {});
        void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map == MAP_FAILED) return false;
        const bool good = ed25519_verify(k, sig, std::span(static_cast<const std::uint8_t*>(map), size));
        ::munmap(map, size);
        return good;
    };
    return verify_content(key, signature_base64, content);
}

}  // namespace mvr::update
