#pragma once
// Small helpers over the registry of the current user.

#include <windows.h>

#include <string>
#include <vector>

#include "errors/app_error.h"

namespace mvr::platform::win {

class RegistryKey {
public:
    RegistryKey() = default;
    ~RegistryKey();
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;
    RegistryKey(RegistryKey&& o) noexcept : key_(o.key_) { o.key_ = nullptr; }

    // Opens an existing key of HKEY_CURRENT_USER for writing values.
    static LSTATUS open_for_writing(const std::wstring& path, RegistryKey& out);
    // Opens the key of HKEY_CURRENT_USER, creating it and its missing parents.
    static LSTATUS create(const std::wstring& path, RegistryKey& out);

    // value_name empty: the key's default value.
    LSTATUS set_text(const std::wstring& value_name, const std::wstring& data) const;
    LSTATUS set_binary(const std::wstring& value_name, const std::vector<BYTE>& data) const;
    LSTATUS delete_value(const std::wstring& value_name) const;

private:
    HKEY key_ = nullptr;
};

// The failure of a registry call as Io with the system's message.
AppError registry_error(LSTATUS status);

}  // namespace mvr::platform::win
