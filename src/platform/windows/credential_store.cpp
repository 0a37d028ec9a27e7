// Generic credentials in the Windows Credential Manager, one per target name, persisted
// with the user's roaming profile.

#include "platform/credential_store.h"

#include <windows.h>
#include <wincred.h>

#include <string>

#include "platform/windows/credential_codes.h"
#include "platform/windows/wide_text.h"

namespace mvr::platform {
namespace {

// Four codes get their constant's name. Any other code reads as "Windows error code" plus its
// decimal value, so ERROR_NOT_FOUND, which is not in the switch, reads only as a number.
std::string windows_code_text(DWORD code) {
    switch (code) {
        case ERROR_NO_SUCH_LOGON_SESSION: return "Windows ERROR_NO_SUCH_LOGON_SESSION";
        case ERROR_INVALID_PARAMETER: return "Windows ERROR_INVALID_PARAMETER";
        case ERROR_INVALID_FLAGS: return "Windows ERROR_INVALID_FLAGS";
        case ERROR_BAD_USERNAME: return "Windows ERROR_BAD_USERNAME";
        default: return "Windows error code " + std::to_string(code);
    }
}

CredentialError from_code(DWORD code) { return win::credential_error(code); }

CredentialError last_error() { return from_code(GetLastError()); }

// Texts the Credential Manager cannot name: not UTF-8, or holding a NUL.
std::optional<std::wstring> wide_name(const std::string& text) {
    // A std::string may hold a NUL, and the wide C string given to the Credential Manager would be
    // cut at it, naming a shorter target. Such text is refused instead.
    if (text.find('\0') != std::string::npos) return std::nullopt;
    return win::widen_strict(text);
}

}  // namespace

// Only ERROR_NOT_FOUND and ERROR_NO_SUCH_LOGON_SESSION get their own failure kind and every other
// code is Other. Every result keeps the raw code and its text.
CredentialError win::credential_error(unsigned long code) {
    CredentialFailure failure = CredentialFailure::Other;
    if (code == ERROR_NOT_FOUND) failure = CredentialFailure::NotFound;
    if (code == ERROR_NO_SUCH_LOGON_SESSION) failure = CredentialFailure::NoSuchStorage;
    return CredentialError{failure, static_cast<std::int64_t>(code), windows_code_text(static_cast<DWORD>(code))};
}

CredentialStatus write_generic_credential(const GenericCredential& credential) {
    auto target = wide_name(credential.target_name);
    auto user = wide_name(credential.user_name);
    auto comment = wide_name(credential.comment);
    // Only the target must be non-empty. An empty user name or comment is written as an empty
    // text, and a name that cannot be converted fails as ERROR_INVALID_PARAMETER.
    if (!target || target->empty() || !user || !comment) return from_code(ERROR_INVALID_PARAMETER);

    // The call gets its own copy of the secret, cleared before its memory goes back.
    std::vector<BYTE> blob(credential.blob.begin(), credential.blob.end());
    // An empty alias still gives a pointer to a NUL-ended empty text rather than null.
    std::wstring alias;
    CREDENTIALW c{};
    c.Flags = 0;
    c.Type = CRED_TYPE_GENERIC;
    c.TargetName = target->data();
    c.Comment = comment->data();
    c.CredentialBlobSize = static_cast<DWORD>(blob.size());
    c.CredentialBlob = blob.empty() ? nullptr : blob.data();
    c.Persist = CRED_PERSIST_ENTERPRISE;
    c.AttributeCount = 0;
    c.Attributes = nullptr;
    c.TargetAlias = alias.data();
    c.UserName = user->data();
    BOOL written = CredWriteW(&c, 0);
    // The error code is taken right after the call, before the blob is cleared.
    DWORD code = written ? ERROR_SUCCESS : GetLastError();
    SecureZeroMemory(blob.data(), blob.size());
    if (!written) return from_code(code);
    return std::nullopt;
}

CredentialStatus read_generic_credential(const std::string& target_name, std::vector<std::uint8_t>& blob) {
    blob.clear();
    auto target = wide_name(target_name);
    if (!target || target->empty()) return from_code(ERROR_INVALID_PARAMETER);
    PCREDENTIALW found = nullptr;
    // On failure nothing was allocated, so there is nothing to free. A missing target comes back
    // as NotFound.
    if (!CredReadW(target->c_str(), CRED_TYPE_GENERIC, 0, &found)) return last_error();
    // An empty stored secret leaves blob empty, as it was cleared on entry.
    if (found->CredentialBlob && found->CredentialBlobSize > 0) {
        blob.assign(found->CredentialBlob, found->CredentialBlob + found->CredentialBlobSize);
        // The system's copy is cleared before CredFree gives its memory back.
        SecureZeroMemory(found->CredentialBlob, found->CredentialBlobSize);
    }
    CredFree(found);
    return std::nullopt;
}

CredentialStatus delete_generic_credential(const std::string& target_name) {
    auto target = wide_name(target_name);
    if (!target || target->empty()) return from_code(ERROR_INVALID_PARAMETER);
    if (!CredDeleteW(target->c_str(), CRED_TYPE_GENERIC, 0)) return last_error();
    return std::nullopt;
}

}  // namespace mvr::platform
