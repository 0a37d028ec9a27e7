// Start with the user's session: the Run value of the current user, and its approval in
// the list of start-up programs that the system's settings show.

#include "platform/autostart.h"

#include "platform/windows/registry.h"
#include "platform/windows/wide_text.h"

namespace mvr::platform {
namespace {

const wchar_t* const kRunKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
const wchar_t* const kApprovedKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

}  // namespace

Result<void> set_autostart(const std::string& product_name, const std::filesystem::path& program, bool enable) {
    const std::wstring name = win::widen(product_name);
    win::RegistryKey run;
    if (LSTATUS s = win::RegistryKey::open_for_writing(kRunKey, run); s != ERROR_SUCCESS) return win::registry_error(s);
    if (!enable) {
        // The approval value stays: the system keeps it for an entry that comes back.
        if (LSTATUS s = run.delete_value(name); s != ERROR_SUCCESS) return win::registry_error(s);
        return ok();
    }
    if (LSTATUS s = run.set_text(name, L"\"" + program.wstring() + L"\""); s != ERROR_SUCCESS)
        return win::registry_error(s);

    // The approval key need not exist; without it the entry counts as approved.
    win::RegistryKey approved;
    if (win::RegistryKey::open_for_writing(kApprovedKey, approved) != ERROR_SUCCESS) return ok();
    const std::vector<BYTE> enabled = {0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    if (LSTATUS s = approved.set_binary(name, enabled); s != ERROR_SUCCESS) return win::registry_error(s);
    return ok();
}

bool autostart_entry_exists(const std::string& product_name) {
    return RegGetValueW(HKEY_CURRENT_USER, kRunKey, win::widen(product_name).c_str(), RRF_RT_REG_SZ, nullptr, nullptr,
                        nullptr) == ERROR_SUCCESS;
}

}  // namespace mvr::platform
