/*
 * Keeps session secrets as generic credentials in the platform store, each named by an account
 * such as "password:" plus the email. keychain_entry checks the store's size limits and builds the
 * target name. get, set and delete call the platform and turn its failures into keychain errors,
 * where a missing credential reads as absent or counts as deleted. Secrets are stored as UTF-16
 * little-endian bytes, converted on set and on get, and each temporary buffer holding them is
 * zeroed when its scope ends.
 */
#include "credentials/keychain.h"

#include <cstdint>
#include <vector>

#include "base/utf8.h"
#include "build_settings.h"
#include "platform/credential_store.h"

namespace mvr {
namespace {

constexpr std::size_t kMaxUserBytes = 513;
constexpr std::size_t kMaxTargetBytes = 32767;
// Checked on the encoded bytes, so 640 characters above U+FFFF, at four bytes each, fill the limit
// exactly.
constexpr std::size_t kMaxSecretBytes = 2560;  // 1280 UTF-16 code units
constexpr const char* kComment = "Mevrano Fetchwell credentials, format 1";

// Secret buffers are cleared before their memory goes back; volatile keeps the stores.
void wipe(void* data, std::size_t size) {
    volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) p[i] = 0;
}

// Holds a reference and zeroes size() bytes through it on scope exit, so it covers every return
// path; it must be declared after the buffer it guards.
template <typename Bytes>
struct Wiped {
    Bytes& bytes;
    ~Wiped() { wipe(bytes.data(), bytes.size()); }
};

std::string limit_text(const char* attribute, std::size_t limit) {
    return "Attribute '" + std::string(attribute) + "' is longer than platform limit of " + std::to_string(limit) +
           " chars";
}

AppError store_failure(const platform::CredentialError& e) {
    if (e.failure == platform::CredentialFailure::NoSuchStorage)
        return AppError::keychain("Couldn't access platform secure storage: " + e.text);
    return AppError::keychain("Platform secure storage failure: " + e.text);
}

const char* kNotDecodable = "Data is not UTF-8 encoded";

// Low byte first: U+00E8 becomes the bytes e8 00.
void append_unit(std::string& out, std::uint16_t u) {
    out.push_back(static_cast<char>(u & 0xff));
    out.push_back(static_cast<char>(u >> 8));
}

Result<std::optional<std::string>> read_entry(const std::string& account) {
    KeychainEntry entry = MVR_TRY(keychain_entry(account));
    return keychain_get(entry);
}

Result<void> write_entry(const std::string& account, const std::string& secret) {
    KeychainEntry entry = MVR_TRY(keychain_entry(account));
    return keychain_set(entry, secret);
}

Result<void> delete_entry(const std::string& account) {
    KeychainEntry entry = MVR_TRY(keychain_entry(account));
    return keychain_delete(entry);
}

}  // namespace

// Invalid UTF-8 wipes the partial output and gives nothing. Every input byte yields at most two
// output bytes, so the reserve is never outgrown. Code points from U+10000 split into a surrogate
// pair: U+1F600 minus 0x10000 is 0xF600, giving 0xD83D and 0xDE00.
std::optional<std::string> utf8_to_utf16le(const std::string& text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (std::size_t i = 0; i < text.size();) {
        const utf8::Sequence seq = utf8::decode(text, i);
        if (!seq.length) {
            wipe(out.data(), out.size());
            return std::nullopt;
        }
        std::uint32_t cp = seq.code_point;
        i += seq.length;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            append_unit(out, static_cast<std::uint16_t>(0xd800 + (cp >> 10)));
            append_unit(out, static_cast<std::uint16_t>(0xdc00 + (cp & 0x3ff)));
        } else {
            append_unit(out, static_cast<std::uint16_t>(cp));
        }
    }
    return out;
}

// Refuses an odd byte count, a high surrogate not followed by a low one, and a lone low surrogate,
// wiping what was already written.
std::optional<std::string> utf16le_to_utf8(const std::string& bytes) {
    if (bytes.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(bytes.size() / 2 * 3);  // no reallocation, so no stray copies of the secret
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t units = bytes.size() / 2;
    auto unit = [&](std::size_t k) { return static_cast<std::uint16_t>(b[2 * k] | (b[2 * k + 1] << 8)); };
    for (std::size_t k = 0; k < units; ++k) {
        std::uint32_t u = unit(k);
        if (u >= 0xd800 && u <= 0xdbff) {
            if (k + 1 >= units || unit(k + 1) < 0xdc00 || unit(k + 1) > 0xdfff) {
                wipe(out.data(), out.size());
                return std::nullopt;
            }
            // Joins the pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; the extra
            // ++k skips the low unit.
            u = 0x10000 + ((u - 0xd800) << 10) + (unit(k + 1) - 0xdc00u);
            ++k;
        } else if (u >= 0xdc00 && u <= 0xdfff) {
            wipe(out.data(), out.size());
            return std::nullopt;
        }
        utf8::append(out, u);
    }
    return out;
}

// Both limits are on byte sizes; the account is checked first, then the joined target.
Result<KeychainEntry> keychain_entry(const std::string& account) {
    if (account.size() > kMaxUserBytes) return AppError::keychain(limit_text("user", kMaxUserBytes));
    std::string target = account + "." + build::kKeychainService;
    if (target.size() > kMaxTargetBytes) return AppError::keychain(limit_text("target", kMaxTargetBytes));
    return KeychainEntry{account, std::move(target)};
}

Result<std::optional<std::string>> keychain_get(const KeychainEntry& entry) {
    std::vector<std::uint8_t> blob;
    Wiped<std::vector<std::uint8_t>> wipe_blob{blob};
    // The platform call returns a failure only when it fails; NotFound becomes an empty optional
    // rather than an error.
    if (auto failed = platform::read_generic_credential(entry.target_name, blob)) {
        if (failed->failure == platform::CredentialFailure::NotFound) return std::optional<std::string>();
        return store_failure(*failed);
    }
    // This copy of the secret is wiped as well, as is the decoded result's source on every return.
    std::string bytes(blob.begin(), blob.end());
    Wiped<std::string> wipe_bytes{bytes};
    std::optional<std::string> secret = utf16le_to_utf8(bytes);
    if (!secret) return AppError::keychain(kNotDecodable);
    return secret;
}

Result<void> keychain_set(const KeychainEntry& entry, const std::string& secret) {
    std::optional<std::string> encoded = utf8_to_utf16le(secret);
    if (!encoded) return AppError::keychain(kNotDecodable);
    Wiped<std::string> wipe_encoded{*encoded};
    if (encoded->size() > kMaxSecretBytes)
        return AppError::keychain(limit_text("password encoded as UTF-16", kMaxSecretBytes));

    // The credential gets its own copy of the encoded bytes, so that blob is guarded separately
    // from encoded.
    platform::GenericCredential credential{entry.target_name, entry.account, kComment,
                                           std::vector<std::uint8_t>(encoded->begin(), encoded->end())};
    Wiped<std::vector<std::uint8_t>> wipe_blob{credential.blob};
    if (auto failed = platform::write_generic_credential(credential)) return store_failure(*failed);
    return ok();
}

Result<void> keychain_delete(const KeychainEntry& entry) {
    if (auto failed = platform::delete_generic_credential(entry.target_name)) {
        if (failed->failure == platform::CredentialFailure::NotFound) return ok();
        return store_failure(*failed);
    }
    return ok();
}

Result<std::optional<std::string>> load_refresh_token(const std::string& email) {
    return read_entry("refresh_token:" + email);
}

Result<std::optional<std::string>> load_password(const std::string& email) { return read_entry("password:" + email); }

Result<std::optional<std::string>> load_last_email() { return read_entry("last_email"); }

// The token is written first; if that fails, the recorded last address stays unchanged.
Result<void> store_refresh_token(const std::string& email, const std::string& token) {
    MVR_TRY(write_entry("refresh_token:" + email, token));
    return write_entry("last_email", email);
}

Result<void> store_password(const std::string& email, const std::string& password) {
    return write_entry("password:" + email, password);
}

// Missing entries count as deleted, so forgetting twice succeeds; any other failure stops the
// remaining deletions.
Result<void> forget_credentials(const std::string& email) {
    MVR_TRY(delete_entry("refresh_token:" + email));
    MVR_TRY(delete_entry("password:" + email));
    return delete_entry("last_email");
}

}  // namespace mvr
