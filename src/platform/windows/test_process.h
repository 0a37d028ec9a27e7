#pragma once
// Tests that need a second process start their own program file again with other arguments.

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace mvr::platform::win::testing {

inline std::wstring own_program() {
    wchar_t buffer[32768];
    DWORD n = GetModuleFileNameW(nullptr, buffer, 32768);
    return std::wstring(buffer, n);
}

// "a b" -> "\"a b\"" as the C runtime splits it back.
inline std::wstring quote(const std::wstring& arg) {
    std::wstring out = L"\"";
    std::size_t slashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
        slashes = 0;
        out += c;
    }
    out.append(slashes * 2, L'\\');
    return out + L"\"";
}

struct Spawned {
    PROCESS_INFORMATION info{};
    ~Spawned() {
        if (info.hProcess) CloseHandle(info.hProcess);
        if (info.hThread) CloseHandle(info.hThread);
    }
};

// Starts this program with the arguments; `environment`: extra "NAME=value" entries on top
// of this process's own; `working_dir`: empty keeps ours.
inline bool spawn_self(const std::vector<std::wstring>& args, Spawned& out,
                       const std::vector<std::wstring>& environment = {}, const std::wstring& working_dir = {}) {
    std::wstring command = quote(own_program());
    for (const auto& a : args) command += L" " + quote(a);
    std::wstring block;
    if (!environment.empty()) {
        wchar_t* own = GetEnvironmentStringsW();
        for (const wchar_t* p = own; *p; p += wcslen(p) + 1) block.append(p, wcslen(p) + 1);
        FreeEnvironmentStringsW(own);
        for (const auto& e : environment) block.append(e.c_str(), e.size() + 1);
        block.push_back(L'\0');
    }
    STARTUPINFOW si{};
    si.cb = sizeof si;
    return CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                          block.empty() ? nullptr : block.data(), working_dir.empty() ? nullptr : working_dir.c_str(),
                          &si, &out.info) != 0;
}

// Waits for the process to end while this thread's messages keep being dispatched;
// the exit code, or nothing after the time-out.
inline std::optional<DWORD> wait_pumping(HANDLE process, DWORD timeout_ms) {
    ULONGLONG deadline = GetTickCount64() + timeout_ms;
    while (true) {
        ULONGLONG now = GetTickCount64();
        if (now >= deadline) return std::nullopt;
        DWORD r = MsgWaitForMultipleObjects(1, &process, FALSE, static_cast<DWORD>(deadline - now), QS_ALLINPUT);
        if (r == WAIT_OBJECT_0) break;
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        if (r == WAIT_TIMEOUT) return std::nullopt;
    }
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    return code;
}

}  // namespace mvr::platform::win::testing
