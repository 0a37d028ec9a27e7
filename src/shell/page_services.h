#pragma once
// What the shell's built-in page calls reach, the toolkit's side of them.

#include "shell/call_args.h"
#include "shell/reply.h"

#include <cstdint>
#include <optional>
#include <string>

namespace mvr::shell {

// What the shell's built-in calls reach: the page's session and the dialogs. Main thread.
class PageServices {
public:
    virtual ~PageServices() = default;
    virtual std::string app_version() = 0;
    // Answers the listener's id, then hands the page what the listener gets back at once.
    virtual void listen(Reply& reply, const std::string& event, uint64_t handler) = 0;
    virtual void unlisten(const std::string& event, uint64_t listener) = 0;
    // The page's own event, for the shell alone.
    virtual void emitted(const std::string& event, const JsonText& payload) = 0;
    // The dialogs answer when the user closes them.
    virtual void open_dialog(Reply& reply, const FileDialogOptions& options) = 0;
    virtual void save_dialog(Reply& reply, const FileDialogOptions& options) = 0;
    virtual void message_dialog(Reply& reply, const std::string& message, const std::optional<std::string>& title,
                                const std::optional<std::string>& kind, const std::optional<std::string>& buttons) = 0;
};

}  // namespace mvr::shell
