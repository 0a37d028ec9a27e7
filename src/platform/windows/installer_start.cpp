/*
 * Puts an update's installer on disk and starts it. write_installer_file makes a fresh folder in
 * the user's temp path, creates the file there for exclusive writing, writes the bytes in chunks,
 * flushes them and returns the file's path. start_installer passes a program and its arguments to
 * the shell's open verb and ignores the answer.
 */
#include "platform/windows/installer_start.h"

#include <windows.h>

#include <algorithm>

#include "platform/windows/shell_execute.h"
#include "platform/windows/wide_text.h"

namespace mvr::platform::win {
namespace {

// Closes the handle when it goes out of scope, unless it was never opened or was already closed by
// hand.
struct File {
    HANDLE h = INVALID_HANDLE_VALUE;
    ~File() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

AppError last_error() { return AppError::io(error_text(GetLastError())); }

}  // namespace

Result<std::filesystem::path> write_installer_file(std::span<const std::uint8_t> installer,
                                                   const std::string& file_name) {
    wchar_t temp[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    // A result above MAX_PATH is the size the path would need, so the buffer was too small.
    if (n == 0 || n > MAX_PATH) return last_error();
    std::filesystem::path folder;
    // A folder of our own: nobody else can have put a file of the same name in it.
    for (unsigned attempt = 0;; ++attempt) {
        folder = std::filesystem::path(std::wstring(temp, n)) /
                 (L"mvr-update-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64()) +
                  L"-" + std::to_wstring(attempt));
        if (CreateDirectoryW(folder.c_str(), nullptr)) break;
        // Only a name clash is retried, and the attempt counter makes each name new. After 102
        // attempts (0 through 101) a clash becomes an error.
        if (GetLastError() != ERROR_ALREADY_EXISTS || attempt > 100) return last_error();
    }
    std::filesystem::path file = folder / widen(file_name);
    File out;
    out.h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out.h == INVALID_HANDLE_VALUE) return last_error();
    std::size_t done = 0;
    while (done < installer.size()) {
        // At most 1 MiB a call, so the count always fits a DWORD.
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(installer.size() - done, 1u << 20));
        DWORD written = 0;
        if (!WriteFile(out.h, installer.data() + done, chunk, &written, nullptr) || written == 0) {
            AppError e = last_error();
            // The handle is closed first so the partial file can be deleted at once and its
            // folder, then empty, removed.
            CloseHandle(out.h);
            out.h = INVALID_HANDLE_VALUE;
            DeleteFileW(file.c_str());
            RemoveDirectoryW(folder.c_str());
            return e;
        }
        done += written;
    }
    if (!FlushFileBuffers(out.h)) return last_error();
    return file;
}

void start_installer(const std::string& program, const std::string& arguments) {
    (void)shell_execute({L"open", widen(program), widen(arguments), SW_SHOWNORMAL});
}

}  // namespace mvr::platform::win
