#pragma once
// The session secrets in the user's credential store: the refresh token, the remembered
// password and the last signed-in address, each a generic credential of one service.

#include <optional>
#include <string>

#include "errors/app_error.h"

namespace mvr {

// One entry of the service, named by its account.
struct KeychainEntry {
    std::string account;      // also the credential's user name
    std::string target_name;  // account + "." + service
};

// Checks the store's limits on the account and the target name (`Keychain` when exceeded).
Result<KeychainEntry> keychain_entry(const std::string& account);
// The secret, or nothing when the store holds no such credential.
Result<std::optional<std::string>> keychain_get(const KeychainEntry& entry);
// Creates or overwrites the credential.
Result<void> keychain_set(const KeychainEntry& entry, const std::string& secret);
// Removes the credential; one that does not exist counts as removed.
Result<void> keychain_delete(const KeychainEntry& entry);

Result<std::optional<std::string>> load_refresh_token(const std::string& email);
Result<std::optional<std::string>> load_password(const std::string& email);
Result<std::optional<std::string>> load_last_email();
// Writes the token, then records `email` as the last address; stops at the first failure.
Result<void> store_refresh_token(const std::string& email, const std::string& token);
Result<void> store_password(const std::string& email, const std::string& password);
// Deletes the token, the password and the last address, in that order; stops at the first failure.
Result<void> forget_credentials(const std::string& email);

// UTF-8 text to UTF-16 little-endian bytes and back; nothing when the input is not valid.
std::optional<std::string> utf16le_to_utf8(const std::string& bytes);
std::optional<std::string> utf8_to_utf16le(const std::string& text);

}  // namespace mvr
