#pragma once
// The command bridge: the one-shot answer of a page call, the reading of command arguments,
// the registry and dispatcher of the program's commands and the page's event listeners.

#include "errors/app_error.h"
#include "shell/engine.h"
#include "shell/shell_host.h"

#include <nlohmann/json.hpp>

#include <atomic>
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

// Where a command runs: on the main thread before the dispatcher returns, or as a task.
enum class CommandThread { Main, Task };

// One of the program's commands: its name, where it runs and the handler that reads its
// arguments, runs its body and answers.
struct Command {
    const char* name;
    CommandThread thread;
    void (*run)(CommandEnv& env, const nlohmann::ordered_json& args, const char* name, Reply& reply);
};

// The registry of the program's commands; a new command is one row of it.
std::span<const Command> program_commands();

// Whether a command runs on the main thread (else as a task). Unknown names: false.
bool is_main_thread_command(const std::string& name);

// The dispatcher of the program's commands. For a known name it has answered (main-thread
// command) or started the task that answers, and returns true; for any other name it answers
// nothing and returns false.
bool invoke_handler(CommandEnv& env, const std::string& command, const nlohmann::ordered_json& args, Reply reply);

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
