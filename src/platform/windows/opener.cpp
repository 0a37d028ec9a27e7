// Folders and web pages open with the shell's "open" verb: the file manager for a folder,
// the default browser for a URL.

#include "platform/opener.h"

#include <windows.h>

#include "platform/windows/shell_execute.h"
#include "platform/windows/wide_text.h"

namespace mvr::platform {
namespace {

Result<void> open_with_shell(std::wstring target) {
    win::ShellAnswer answer = win::shell_execute({L"open", std::move(target), {}, SW_SHOWNORMAL});
    if (answer.ok) return ok();
    return AppError::io(win::error_text(answer.error));
}

}  // namespace

Result<void> open_folder_path(const std::filesystem::path& folder) { return open_with_shell(folder.wstring()); }

Result<void> open_url(const std::string& url) { return open_with_shell(win::widen(url)); }

}  // namespace mvr::platform
