/*
 * Sends every shell-open request of the program through one function, which either calls a test
 * hook or makes the real ShellExecuteW call. It turns the HINSTANCE answer into an ok flag plus a
 * Windows error code. The hook sits in an atomic pointer, so tests can swap it while other threads
 * call shell_execute; a null hook means the real call.
 */
#include "platform/windows/shell_execute.h"

#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <cstdint>

namespace mvr::platform::win {
namespace {

// Null until a test installs a hook; it is loaded afresh on every call.
std::atomic<ShellExecuteHook> hook{nullptr};

// ShellExecuteW's small answers name errors of their own; most are Windows codes already.
unsigned long error_of(INT_PTR answer) {
    switch (answer) {
        case 0: return ERROR_OUTOFMEMORY;
        case SE_ERR_SHARE: return ERROR_SHARING_VIOLATION;
        case SE_ERR_ASSOCINCOMPLETE:
        case SE_ERR_NOASSOC: return ERROR_NO_ASSOCIATION;
        case SE_ERR_DDETIMEOUT:
        case SE_ERR_DDEFAIL:
        case SE_ERR_DDEBUSY: return ERROR_DDE_FAIL;
        case SE_ERR_DLLNOTFOUND: return ERROR_DLL_NOT_FOUND;
        default: return static_cast<unsigned long>(answer);
    }
}

}  // namespace

ShellAnswer shell_execute(const ShellRequest& request) {
    if (ShellExecuteHook h = hook.load()) return h(request);
    HINSTANCE answer =
        ShellExecuteW(nullptr, request.verb.c_str(), request.file.c_str(),
                      request.parameters.empty() ? nullptr : request.parameters.c_str(), nullptr, request.show);
    auto value = reinterpret_cast<INT_PTR>(answer);
    // ShellExecuteW signals success with a value above 32; 32 or below is an error code, and a
    // code such as 2 passes through error_of unchanged.
    if (value > 32) return {true, 0};
    return {false, error_of(value)};
}

void set_shell_execute_hook(ShellExecuteHook h) { hook.store(h); }

}  // namespace mvr::platform::win
