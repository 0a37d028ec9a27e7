/*
 * Implements RegistryKey, which owns a key handle under HKEY_CURRENT_USER opened with
 * KEY_SET_VALUE access only, enough to write and delete values but not to read them.
 * registry_error makes an Io error from a status.
 */
#include "platform/windows/registry.h"

#include "platform/windows/wide_text.h"

namespace mvr::platform::win {

// A default-built or moved-from key holds null and closes nothing.
RegistryKey::~RegistryKey() {
    if (key_) RegCloseKey(key_);
}

LSTATUS RegistryKey::open_for_writing(const std::wstring& path, RegistryKey& out) {
    return RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_SET_VALUE, &out.key_);
}

LSTATUS RegistryKey::create(const std::wstring& path, RegistryKey& out) {
    return RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr,
                           &out.key_, nullptr);
}

// Data "C:" is sent as (2 + 1) * 2 = 6 bytes, the NUL included.
LSTATUS RegistryKey::set_text(const std::wstring& value_name, const std::wstring& data) const {
    // REG_SZ data holds its terminating NUL.
    return RegSetValueExW(key_, value_name.empty() ? nullptr : value_name.c_str(), 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(data.c_str()),
                          static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
}

LSTATUS RegistryKey::set_binary(const std::wstring& value_name, const std::vector<BYTE>& data) const {
    return RegSetValueExW(key_, value_name.c_str(), 0, REG_BINARY, data.data(), static_cast<DWORD>(data.size()));
}

LSTATUS RegistryKey::delete_value(const std::wstring& value_name) const {
    return RegDeleteValueW(key_, value_name.c_str());
}

AppError registry_error(LSTATUS status) { return AppError::io(error_text(static_cast<unsigned long>(status))); }

}  // namespace mvr::platform::win
