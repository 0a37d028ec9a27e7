#pragma once
// Generic credentials in the user's secure credential storage, looked up by target name.
// Each system keeps them in its own store; callers see the same contract everywhere.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mvr::platform {

struct GenericCredential {
    std::string target_name;         // the lookup key, UTF-8
    std::string user_name;           // UTF-8
    std::string comment;             // UTF-8, a short description of who wrote it
    std::vector<std::uint8_t> blob;  // the secret, stored as these exact bytes
};

enum class CredentialFailure {
    NotFound,       // no credential with that target name (Windows: ERROR_NOT_FOUND)
    NoSuchStorage,  // the user session's secure storage cannot be reached
                    // (Windows: ERROR_NO_SUCH_LOGON_SESSION)
    Other,          // any other failure of the store
};

struct CredentialError {
    CredentialFailure failure;
    // The store's own error code (Windows: the last-error code; here: the GError code).
    std::int64_t code;
    // The store's own description of the failure, shown inside the user-facing error texts.
    // Windows: "Windows ERROR_NO_SUCH_LOGON_SESSION", "Windows ERROR_INVALID_PARAMETER",
    // "Windows ERROR_INVALID_FLAGS", "Windows ERROR_BAD_USERNAME", else "Windows error code N".
    std::string text;
};

// No value means success.
using CredentialStatus = std::optional<CredentialError>;

// Creates the credential or replaces the one with the same target name.
CredentialStatus write_generic_credential(const GenericCredential& credential);

// Fills `blob` with the stored secret bytes. `NotFound` when no such credential exists.
CredentialStatus read_generic_credential(const std::string& target_name, std::vector<std::uint8_t>& blob);

// Removes the credential. `NotFound` when no such credential exists.
CredentialStatus delete_generic_credential(const std::string& target_name);

}  // namespace mvr::platform
