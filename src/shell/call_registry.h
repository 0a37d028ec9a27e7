#pragma once
// The registry of every page call, the program's commands and the shell's built-in services,
// and its dispatcher.

#include "shell/call_args.h"
#include "shell/reply.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace mvr::shell {

struct CommandEnv;
class PageServices;

// Where a call runs: on the main thread before the dispatcher returns, or as a task.
enum class CallThread { Main, Task };
// Who answers a call: the program's commands, or the shell's built-in services ("plugin:").
enum class CallTarget { Program, Shell };
// What the calls reach; a target that is not there yet (no engine attached) takes no call.
struct CallEnv {
    CommandEnv* program = nullptr;
    PageServices* shell = nullptr;
};

// The calls that the shell reads by name besides their rows: the page is shown once it has
// the restore's answer, and a cycle's answer is what a new page shows first.
namespace calls {
inline constexpr char kRestoreSession[] = "restore_session";
inline constexpr char kPollNow[] = "poll_now";
}  // namespace calls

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

}  // namespace mvr::shell
