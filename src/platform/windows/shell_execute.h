#pragma once
// The one door to ShellExecuteW: the opener and the installer start go through it.

#include <string>

namespace mvr::platform::win {

struct ShellRequest {
    std::wstring verb;
    std::wstring file;
    std::wstring parameters;  // empty: none
    int show;
};

// What ShellExecuteW answers: above 32 on success; otherwise the Windows error code that
// explains the failure.
struct ShellAnswer {
    bool ok;
    unsigned long error;
};

// ShellExecuteW(nullptr, verb, file, parameters or nullptr, nullptr, show).
ShellAnswer shell_execute(const ShellRequest& request);

// Replaces the system call, for tests that must not start anything; nullptr restores it.
using ShellExecuteHook = ShellAnswer (*)(const ShellRequest&);
void set_shell_execute_hook(ShellExecuteHook hook);

}  // namespace mvr::platform::win
