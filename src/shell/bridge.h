#pragma once
// The command bridge: the one-shot answer of a page call, the reading of call arguments,
// the registry and dispatcher of every page call and the page's event listeners.

#include "errors/app_error.h"
#include "shell/engine.h"
#include "shell/shell_host.h"

#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mvr::shell {

// The answer channel of one call. Copies share it; the first answer wins and later ones are
// dropped. A call whose every copy is gone unanswered is rejected with a shell text, so no
// page promise is left waiting.
class Reply {
public:
    // ok: resolve with the JSON value text; !ok: reject with it.
    using Sink = std::function<void(bool ok, const std::string& json_text)>;
    Reply(std::string command, Sink sink);

    void resolve(
        const nlohmann::ordered_json& value);  // a value that cannot be serialised rejects with the serialiser's text
    void reject(const AppError& error);
    void reject_text(const std::string& text);
    bool answered() const;
    const std::string& command() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// What a command body gets besides its arguments.
struct CommandEnv {
    ShellHost& host;
    Engine& engine;
};

// A page message as JSON; none when it is not JSON or nests records and lists deeper than
// the JSON reader's limit (copying and writing out a value recurse once per level).
std::optional<nlohmann::ordered_json> parse_page_message(std::string_view text);

// Argument reading; a failure is the shell's rejection text naming the key and the command.
struct ArgError {
    std::string text;
};
template <typename T>
using Arg = std::variant<T, ArgError>;
Arg<std::string> read_string(const nlohmann::ordered_json& args, const char* key, const char* command);
Arg<bool> read_bool(const nlohmann::ordered_json& args, const char* key, const char* command);
Arg<uint64_t> read_u64(const nlohmann::ordered_json& args, const char* key, const char* command);
// The settings record: an object or the array form, read as settings.
Arg<Config> read_config(const nlohmann::ordered_json& args, const char* key, const char* command);
// The readers below never fail: what does not fit is taken as missing.
// A string, or none.
Arg<std::optional<std::string>> read_optional_string(const nlohmann::ordered_json& args, const char* key,
                                                     const char* command);
// Any value as its JSON text, "null" when missing; bytes that are not UTF-8 are replaced.
struct JsonText {
    std::string text;
};
Arg<JsonText> read_json_text(const nlohmann::ordered_json& args, const char* key, const char* command);
// The options record of a file dialog; a member of another type counts as missing, a filter
// that is no record as none.
struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
};
struct FileDialogOptions {
    bool directory = false;
    bool multiple = false;
    std::string title;
    std::string default_path;
    std::vector<FileFilter> filters;
};
Arg<FileDialogOptions> read_file_dialog_options(const nlohmann::ordered_json& args, const char* key,
                                                const char* command);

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

// Where a call runs: on the main thread before the dispatcher returns, or as a task.
enum class CallThread { Main, Task };
// Who answers a call: the program's commands, or the shell's built-in services ("plugin:").
enum class CallTarget { Program, Shell };
// How an argument is read: by the reader of the same name above.
enum class ArgKind { String, Bool, U64, Config, OptionalString, JsonText, FileDialogOptions };
struct ArgSpec {
    const char* key = nullptr;
    ArgKind kind = ArgKind::String;
};
// Whether a missing or mistyped argument refuses the call.
constexpr bool is_required(ArgKind kind) {
    return kind == ArgKind::String || kind == ArgKind::Bool || kind == ArgKind::U64 || kind == ArgKind::Config;
}

// What the calls reach; a target that is not there yet (no engine attached) takes no call.
struct CallEnv {
    CommandEnv* program = nullptr;
    PageServices* shell = nullptr;
};

inline constexpr std::size_t kMaxCallArgs = 4;

// One page call: its name, who answers it, where it runs, its arguments in the order the body
// takes them (the kinds follow from the body's parameters), and the handler that reads them,
// runs the body and answers.
struct PageCall {
    const char* name;
    CallTarget target;
    CallThread thread;
    std::array<ArgSpec, kMaxCallArgs> arg_list;
    std::size_t arg_count;
    void (*run)(const CallEnv& env, const nlohmann::ordered_json& args, const PageCall& call, Reply& reply);

    std::span<const ArgSpec> args() const { return {arg_list.data(), arg_count}; }
};

// The registry of every page call, the program's commands and the shell's services; a new
// call is one row of it.
std::span<const PageCall> page_calls();
const PageCall* find_page_call(std::string_view name);

// The dispatcher. For a known name whose target is there it has answered (main-thread call)
// or started the task that answers, and returns true; otherwise it answers nothing and
// returns false.
bool invoke_page_call(const CallEnv& env, const std::string& name, const nlohmann::ordered_json& args, Reply reply);
// The program's commands alone.
inline bool invoke_handler(CommandEnv& env, const std::string& command, const nlohmann::ordered_json& args,
                           Reply reply) {
    return invoke_page_call(CallEnv{&env, nullptr}, command, args, std::move(reply));
}

// "Command {} not found": an own command with its whole name, a service command
// ("plugin:<service>|<command>") with its command part alone.
std::string not_found_text(const std::string& command);

// The page's listeners: event name -> (listener id, page callback id). Main thread only.
class EventListeners {
public:
    uint64_t listen(const std::string& event, uint64_t handler);
    void unlisten(const std::string& event, uint64_t listener);
    std::vector<std::pair<uint64_t, uint64_t>> of(const std::string& event) const;
    // A new document: the old page's callbacks are gone with it.
    void clear() { by_event_.clear(); }

private:
    uint64_t next_ = 1;
    std::map<std::string, std::vector<std::pair<uint64_t, uint64_t>>> by_event_;
};

// The script text that delivers one event to one listener, and the one that settles a call.
std::string event_script(const std::string& event, uint64_t listener, uint64_t handler,
                         const std::string& payload_json);
std::string reply_script(const nlohmann::ordered_json& call_id, bool ok, const std::string& value_json);

// The script injected into every page before its own scripts (window.__MVR__).
const std::string& bridge_script();

}  // namespace mvr::shell
