// The URL scheme's class under the current user's Software\Classes: opening
// "<scheme>://..." starts the program with the URL as its one argument.

#include "platform/url_scheme.h"

#include "platform/windows/registry.h"
#include "platform/windows/wide_text.h"

namespace mvr::platform {
namespace {

// Creates the key if needed and sets its unnamed default value; the first registry failure becomes
// the returned error.
Result<void> write_default(const std::wstring& key_path, const std::wstring& data) {
    win::RegistryKey key;
    if (LSTATUS s = win::RegistryKey::create(key_path, key); s != ERROR_SUCCESS) return win::registry_error(s);
    if (LSTATUS s = key.set_text(L"", data); s != ERROR_SUCCESS) return win::registry_error(s);
    return ok();
}

}  // namespace

Result<void> register_url_scheme(const std::string& scheme, const std::string& identifier,
                                 const std::string& /*product_name*/, const std::filesystem::path& program) {
    const std::wstring base = L"Software\\Classes\\" + win::widen(scheme);
    const std::wstring exe = program.wstring();
    {
        win::RegistryKey key;
        if (LSTATUS s = win::RegistryKey::create(base, key); s != ERROR_SUCCESS) return win::registry_error(s);
        // The default value describes the scheme, and the empty "URL Protocol" value marks the
        // class as a URL scheme for the shell.
        if (LSTATUS s = key.set_text(L"", L"URL:" + win::widen(identifier) + L" protocol"); s != ERROR_SUCCESS)
            return win::registry_error(s);
        if (LSTATUS s = key.set_text(L"URL Protocol", L""); s != ERROR_SUCCESS) return win::registry_error(s);
    }
    // The ",0" suffix picks the first icon stored in the program file.
    MVR_TRY(write_default(base + L"\\DefaultIcon", exe + L",0"));
    // The shell puts the whole URL in place of %1; the quotes keep a path or URL with spaces as
    // one argument each.
    return write_default(base + L"\\shell\\open\\command", L"\"" + exe + L"\" \"%1\"");
}

}  // namespace mvr::platform
