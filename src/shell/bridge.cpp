/*
 * Carries calls from the web page to the program. It parses page messages under a depth limit,
 * finds the command in a constant table, reads its arguments from the JSON by key and type, runs
 * the body on the main thread or as a task, and answers through a Reply that sends at most one
 * answer. Each table row is built at compile time from its body's signature: Body finds the target
 * and whether the body takes the Reply, ArgRule maps each parameter type to a reader, and run_call
 * ties them together. EventListeners keeps the page's listener ids per event, and the script
 * functions build the JavaScript that delivers answers and events on the page side.
 */
#include "shell/bridge.h"

#include "config/config.h"
#include "shell/commands.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace mvr::shell {
using json = nlohmann::ordered_json;

// Shared by every copy of a Reply, so the copies held by the caller and by a task answer at most
// once between them. When the last copy goes without an answer, the destructor sends a failure
// that names the command.
struct Reply::State {
    std::string command;
    Sink sink;
    std::atomic<bool> answered{false};
    ~State() {
        // exchange both reads the flag and sets it, so this cannot send as well as an answer that
        // came first.
        if (!answered.exchange(true) && sink)
            sink(false, json("Command " + command + " ended without an answer").dump());
    }
};

Reply::Reply(std::string command, Sink sink) : state_(std::make_shared<State>()) {
    state_->command = std::move(command);
    state_->sink = std::move(sink);
}

// dump() throws for a string that is not valid UTF-8. The page then gets a rejection with the
// library's message instead of an exception escaping.
void Reply::resolve(const json& value) {
    std::string text;
    try {
        text = value.dump();
    } catch (const json::exception& e) {
        reject_text(e.what());
        return;
    }
    if (!state_->answered.exchange(true)) state_->sink(true, text);
}

void Reply::reject(const AppError& error) {
    if (!state_->answered.exchange(true)) state_->sink(false, serialize_app_error(error));
}

// The text is sent as a JSON string. The strict dump fails on invalid UTF-8, so the second dump
// replaces the bad bytes, and a rejection always carries valid JSON.
void Reply::reject_text(const std::string& text) {
    std::string v;
    try {
        v = json(text).dump();
    } catch (const json::exception&) {
        v = json(text).dump(-1, ' ', false, json::error_handler_t::replace);
    }
    if (!state_->answered.exchange(true)) state_->sink(false, v);
}

bool Reply::answered() const { return state_->answered.load(); }
const std::string& Reply::command() const { return state_->command; }

std::optional<json> parse_page_message(std::string_view text) {
    // The parser itself builds any depth without recursion, so the depth is counted on the
    // text first: outside strings every bracket opens or closes one level.
    int depth = 0;
    // escaped marks that the previous character was a backslash inside a string, so \" does not
    // end the string. In ["a\"[", 1] the '[' inside the string is skipped, and the depth stays 1.
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // Only opening brackets are checked. With a limit of N, N+1 nested '[' is rejected
            // before the parser runs.
            if (++depth > mvr::json::kMaxDepth) return std::nullopt;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    // With exceptions off, bad text yields a discarded value instead of throwing, which becomes
    // nullopt.
    json msg = json::parse(text, nullptr, false);
    if (msg.is_discarded()) return std::nullopt;
    return msg;
}

namespace {
ArgError arg_text(const char* key, const char* command, const char* what) {
    return ArgError{std::string("invalid args `") + key + "` for command `" + command + "`: " + what};
}
// A non-object args value (null, an array) is treated as having no keys, so every required reader
// reports a missing key.
const json* find(const json& args, const char* key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}
}  // namespace

Arg<std::string> read_string(const json& args, const char* key, const char* command) {
    const json* v = find(args, key);
    if (!v) return arg_text(key, command, "missing required key");
    if (!v->is_string()) return arg_text(key, command, "expected a string");
    return v->get<std::string>();
}

Arg<bool> read_bool(const json& args, const char* key, const char* command) {
    const json* v = find(args, key);
    if (!v) return arg_text(key, command, "missing required key");
    if (!v->is_boolean()) return arg_text(key, command, "expected a boolean");
    return v->get<bool>();
}

Arg<uint64_t> read_u64(const json& args, const char* key, const char* command) {
    const json* v = find(args, key);
    if (!v) return arg_text(key, command, "missing required key");
    // The parser keeps integers as integers; a fraction or an exponent makes a float.
    if (v->is_number_unsigned()) return v->get<uint64_t>();
    // A non-negative signed value is accepted as well, for example one built from an int rather
    // than parsed. A value of -1 falls through to the error.
    if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
    return arg_text(key, command, "expected an unsigned integer");
}

// Before the full check, the value must be an object with a string root_dir or a non-empty array
// whose first element is a string. Any other shape is rejected with its own message.
Arg<Config> read_config(const json& args, const char* key, const char* command) {
    const json* v = find(args, key);
    if (!v) return arg_text(key, command, "missing required key");
    if (v->is_object()) {
        auto root = v->find("root_dir");
        if (root == v->end()) return arg_text(key, command, "missing field `root_dir`");
        if (!root->is_string()) return arg_text(key, command, "`root_dir` must be a string");
    }
    if (v->is_array()) {
        if (v->empty() || !(*v)[0].is_string()) return arg_text(key, command, "`root_dir` must be a string");
    } else if (!v->is_object()) {
        return arg_text(key, command, "expected a settings record");
    }
    // The record must also read as settings (types and ranges of every key).
    auto read = config_from_value(*v);
    // The settings reader's own error text becomes the reason part of the message.
    if (!read) return arg_text(key, command, read.error().c_str());
    return std::move(read).value();
}

// Never fails: a missing key or a non-string value such as null or 5 gives an empty optional.
Arg<std::optional<std::string>> read_optional_string(const json& args, const char* key, const char*) {
    const json* v = find(args, key);
    if (!v || !v->is_string()) return std::optional<std::string>();
    return std::optional<std::string>(v->get<std::string>());
}

// A missing key gives "null". The replace handler keeps invalid UTF-8 in the page's value from
// throwing.
Arg<JsonText> read_json_text(const json& args, const char* key, const char*) {
    const json* v = find(args, key);
    return JsonText{v ? v->dump(-1, ' ', false, json::error_handler_t::replace) : "null"};
}

namespace {
// A missing or non-string member reads as empty instead of failing.
std::string text_member(const json& record, const char* key) {
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}
// True only for a boolean true; 1 or "true" read as false.
bool true_member(const json& record, const char* key) {
    auto it = record.find(key);
    return it != record.end() && it->is_boolean() && it->get<bool>();
}
}  // namespace

// Never fails: a missing or non-object value gives the defaults. Filters that are not objects are
// skipped, and extensions that are not strings are dropped. A filter is kept even with no
// extensions.
Arg<FileDialogOptions> read_file_dialog_options(const json& args, const char* key, const char*) {
    FileDialogOptions o;
    const json* v = find(args, key);
    if (!v || !v->is_object()) return o;
    o.directory = true_member(*v, "directory");
    o.multiple = true_member(*v, "multiple");
    o.title = text_member(*v, "title");
    o.default_path = text_member(*v, "defaultPath");
    if (auto f = v->find("filters"); f != v->end() && f->is_array()) {
        for (const json& item : *f) {
            if (!item.is_object()) continue;
            FileFilter filter{text_member(item, "name"), {}};
            if (auto ex = item.find("extensions"); ex != item.end() && ex->is_array())
                for (const json& e : *ex)
                    if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
            o.filters.push_back(std::move(filter));
        }
    }
    return o;
}

namespace {

// How each type of a body's parameter is read.
template <typename T>
struct ArgRule;
// A body parameter of a type without a rule fails to compile.
template <>
struct ArgRule<std::string> {
    static constexpr ArgKind kind = ArgKind::String;
    static constexpr auto read = &read_string;
};
template <>
struct ArgRule<bool> {
    static constexpr ArgKind kind = ArgKind::Bool;
    static constexpr auto read = &read_bool;
};
template <>
struct ArgRule<uint64_t> {
    static constexpr ArgKind kind = ArgKind::U64;
    static constexpr auto read = &read_u64;
};
template <>
struct ArgRule<Config> {
    static constexpr ArgKind kind = ArgKind::Config;
    static constexpr auto read = &read_config;
};
template <>
struct ArgRule<std::optional<std::string>> {
    static constexpr ArgKind kind = ArgKind::OptionalString;
    static constexpr auto read = &read_optional_string;
};
template <>
struct ArgRule<JsonText> {
    static constexpr ArgKind kind = ArgKind::JsonText;
    static constexpr auto read = &read_json_text;
};
template <>
struct ArgRule<FileDialogOptions> {
    static constexpr ArgKind kind = ArgKind::FileDialogOptions;
    static constexpr auto read = &read_file_dialog_options;
};

// A body: a command of the program (CommandEnv& first) or a service of the shell (a member of
// PageServices). A body that takes the Reply right after its environment answers by itself;
// any other is answered with what it returns (nothing: null).
template <CallTarget Target, typename R, bool TakesReply, typename... A>
struct BodyShape {
    // Values drops const and references, so the arguments can be default-built, read in place and
    // then moved into the body. kinds[i] matches the i-th parameter after the environment, and the
    // Reply when taken.
    static constexpr CallTarget target = Target;
    static constexpr bool takes_reply = TakesReply;
    using Result = R;
    using Values = std::tuple<std::remove_cvref_t<A>...>;
    static constexpr std::array<ArgKind, sizeof...(A)> kinds{ArgRule<std::remove_cvref_t<A>>::kind...};
};
template <typename F>
struct Body;
// Only these four pointer shapes have a Body. A body of any other shape does not compile.
template <typename R, typename... A>
struct Body<R (*)(CommandEnv&, A...)> : BodyShape<CallTarget::Program, R, false, A...> {};
template <typename R, typename... A>
struct Body<R (*)(CommandEnv&, Reply&, A...)> : BodyShape<CallTarget::Program, R, true, A...> {};
template <typename R, typename... A>
struct Body<R (PageServices::*)(A...)> : BodyShape<CallTarget::Shell, R, false, A...> {};
template <typename R, typename... A>
struct Body<R (PageServices::*)(Reply&, A...)> : BodyShape<CallTarget::Shell, R, true, A...> {};

void answer(Reply& reply, CommandResult r) {
    if (r.ok())
        reply.resolve(r.value());
    else
        reply.reject(r.error());
}
void answer(Reply& reply, const std::string& value) { reply.resolve(value); }

// On a reading error this rejects with the error text and returns false. Otherwise it moves the
// value into out.
template <typename T>
bool take(Arg<T> a, T& out, Reply& reply) {
    if (auto* e = std::get_if<ArgError>(&a)) {
        reply.reject_text(e->text);
        return false;
    }
    out = std::move(std::get<T>(a));
    return true;
}

// Reads the arguments in order; the first that fails rejects the call.
template <typename Values, std::size_t... I>
bool read_values([[maybe_unused]] const json& args, [[maybe_unused]] const PageCall& call, Values& out,
                 [[maybe_unused]] Reply& reply, std::index_sequence<I...>) {
    // The && fold stops at the first false, so later arguments are not read, and the call is
    // rejected only once.
    return (take(ArgRule<std::tuple_element_t<I, Values>>::read(args, call.arg_list[I].key, call.name),
                 std::get<I>(out), reply) &&
            ...);
}

template <auto F, typename... V>
auto call_body(const CallEnv& env, Reply& reply, V&&... values) {
    using B = Body<decltype(F)>;
    if constexpr (B::target == CallTarget::Program) {
        if constexpr (B::takes_reply)
            return F(*env.program, reply, std::forward<V>(values)...);
        else
            return F(*env.program, std::forward<V>(values)...);
    } else {
        if constexpr (B::takes_reply)
            return (env.shell->*F)(reply, std::forward<V>(values)...);
        else
            return (env.shell->*F)(std::forward<V>(values)...);
    }
}

template <auto F>
void run_call(const CallEnv& env, const json& args, const PageCall& call, Reply& reply) {
    using B = Body<decltype(F)>;
    // The arguments are read into a tuple first and spread into the body only if every one of them
    // was read.
    typename B::Values values;
    if (!read_values(args, call, values, reply, std::make_index_sequence<std::tuple_size_v<typename B::Values>>{}))
        return;
    std::apply(
        [&](auto&&... v) {
            // A void body that takes the Reply answers by itself, so no null is sent for it. If it
            // never answers, Reply::State's destructor rejects once the last copy is gone.
            if constexpr (std::is_void_v<typename B::Result>) {
                call_body<F>(env, reply, std::forward<decltype(v)>(v)...);
                if (!B::takes_reply) reply.resolve(nullptr);
            } else {
                auto r = call_body<F>(env, reply, std::forward<decltype(v)>(v)...);
                // A body that takes the Reply may already have answered. Its returned value is
                // then dropped.
                if (!reply.answered()) answer(reply, std::move(r));
            }
        },
        std::move(values));
}

// One row: the body and the keys of its arguments, in the order it takes them. A key too few
// or too many, or a service off the main thread, fails the build (a throw in a constant).
template <auto F>
constexpr PageCall call(const char* name, CallThread thread, std::initializer_list<const char*> keys = {}) {
    using B = Body<decltype(F)>;
    // kPageCalls is constexpr, so these throws are evaluated at compile time and a bad row fails
    // the build. For example, cmd_login takes three values after CommandEnv&, so it needs exactly
    // three keys. The bound keeps arg_list's fixed capacity.
    if (keys.size() != B::kinds.size() || keys.size() > kMaxCallArgs) throw "one key for each argument of the body";
    if (B::target == CallTarget::Shell && thread != CallThread::Main)
        throw "the shell's services run on its main thread";
    PageCall c{name, B::target, thread, {}, keys.size(), &run_call<F>};
    std::size_t i = 0;
    for (const char* key : keys) {
        c.arg_list[i] = ArgSpec{key, B::kinds[i]};
        ++i;
    }
    return c;
}

using enum CallThread;

// Task rows are all program commands, because call() rejects a shell service off Main. Only Task
// rows leave the main thread.
constexpr PageCall kPageCalls[] = {
    call<cmd_login>("login", Task, {"email", "password", "remember"}),
    call<cmd_logout>("logout", Task),
    call<cmd_restore_session>("restore_session", Task),
    call<cmd_poll_now>("poll_now", Task),
    call<cmd_set_polling_paused>("set_polling_paused", Main, {"paused"}),
    call<cmd_is_polling_paused>("is_polling_paused", Main),
    call<cmd_list_partner_outputs>("list_partner_outputs", Main),
    call<cmd_download_all_history>("download_all_history", Main),
    call<cmd_get_config>("get_config", Task),
    call<cmd_set_config>("set_config", Task, {"config"}),
    call<cmd_open_folder>("open_folder", Task, {"path"}),
    call<cmd_open_job_scheda>("open_job_scheda", Main, {"jobId"}),
    call<cmd_open_logs_folder>("open_logs_folder", Main),
    call<cmd_read_logs>("read_logs", Task, {"maxLines"}),
    call<cmd_export_log>("export_log", Task, {"dest"}),
    call<cmd_check_update>("check_update", Task),
    call<cmd_apply_update>("apply_update", Task),
    call<&PageServices::app_version>("plugin:app|version", Main),
    call<&PageServices::listen>("plugin:event|listen", Main, {"event", "handler"}),
    call<&PageServices::unlisten>("plugin:event|unlisten", Main, {"event", "eventId"}),
    call<&PageServices::emitted>("plugin:event|emit", Main, {"event", "payload"}),
    call<&PageServices::open_dialog>("plugin:dialog|open", Main, {"options"}),
    call<&PageServices::save_dialog>("plugin:dialog|save", Main, {"options"}),
    call<&PageServices::message_dialog>("plugin:dialog|message", Main, {"message", "title", "kind", "buttons"}),
};

}  // namespace

std::span<const PageCall> page_calls() { return kPageCalls; }

// A linear search that returns the first row with that name, or null.
const PageCall* find_page_call(std::string_view name) {
    for (const PageCall& c : kPageCalls)
        if (name == c.name) return &c;
    return nullptr;
}

// Returns false for an unknown name or when env lacks the pointer that the row's target needs.
// Otherwise it returns true, even though a task's answer comes later.
bool invoke_page_call(const CallEnv& env, const std::string& name, const json& args, Reply reply) {
    const PageCall* c = find_page_call(name);
    if (!c || (c->target == CallTarget::Program ? !env.program : !env.shell)) return false;
    if (c->thread == CallThread::Main) {
        c->run(env, args, *c, reply);
        return true;
    }
    // A Task row is always a Program row, so env.program is set here. env, args and reply are
    // copied into the task, and the copied reply shares its State with the caller's.
    env.program->host.spawn([env, c, args, reply]() mutable { c->run(env, args, *c, reply); });
    return true;
}

// "poll_now" gives "Command poll_now not found". "plugin:dialog|open|x" gives "Command open not
// found". "plugin:dialog", which has no '|', gives an empty command part.
std::string not_found_text(const std::string& command) {
    static constexpr std::string_view kService = "plugin:";
    if (command.rfind(kService, 0) != 0) return "Command " + command + " not found";
    // A service names only the command part: the piece after the first "|".
    std::string_view rest = std::string_view(command).substr(kService.size());
    std::size_t bar = rest.find('|');
    std::string_view part = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    return "Command " + std::string(part.substr(0, part.find('|'))) + " not found";
}

// One counter serves all events, so a listener id never repeats within one EventListeners.
uint64_t EventListeners::listen(const std::string& event, uint64_t handler) {
    uint64_t id = next_++;
    by_event_[event].emplace_back(id, handler);
    return id;
}

// An unknown event or id is ignored. An event whose list becomes empty is removed from the map.
void EventListeners::unlisten(const std::string& event, uint64_t listener) {
    auto it = by_event_.find(event);
    if (it == by_event_.end()) return;
    auto& v = it->second;
    v.erase(std::remove_if(v.begin(), v.end(), [&](const auto& p) { return p.first == listener; }), v.end());
    if (v.empty()) by_event_.erase(it);
}

// Returns a copy, so the caller can go through it while listeners are added or removed.
std::vector<std::pair<uint64_t, uint64_t>> EventListeners::of(const std::string& event) const {
    auto it = by_event_.find(event);
    return it == by_event_.end() ? std::vector<std::pair<uint64_t, uint64_t>>{} : it->second;
}

// The event name is escaped as a JSON string, but payload_json is inserted as it is and must
// already be JSON text. The window.__MVR__&& guard makes the script do nothing on a page without
// the bridge.
std::string event_script(const std::string& event, uint64_t listener, uint64_t handler,
                         const std::string& payload_json) {
    return "window.__MVR__&&window.__MVR__.__callback(" + std::to_string(handler) +
           ",{\"event\":" + json(event).dump() + ",\"id\":" + std::to_string(listener) +
           ",\"payload\":" + payload_json + "})";
}

// call_id is dumped as JSON, so the page gets back the same number or string it sent.
std::string reply_script(const json& call_id, bool ok, const std::string& value_json) {
    return "window.__MVR__&&window.__MVR__.__reply(" + call_id.dump() + "," + (ok ? "true" : "false") + "," +
           value_json + ")";
}

const std::string& bridge_script() {
    // Built once. invoke posts {id, cmd, args} to the webkit handler and keeps the promise until
    // __reply settles that id. A successful listen records listener id to handler, so
    // unregisterListener can also drop the callback. A callback registered as once is removed
    // after its first delivery. The object is installed only if it is absent, and it is frozen and
    // cannot be redefined.
    static const std::string s = R"JS((function () {
  if (window.__MVR__) return;
  var calls = new Map(), callbacks = new Map(), listeners = new Map();
  var nextCall = 1, nextCallback = 1;
  function settle(id, ok, value) {
    var c = calls.get(id);
    if (!c) return;
    calls.delete(id);
    if (ok) c.resolve(value); else c.reject(value);
  }
  var api = {
    invoke: function (cmd, args) {
      return new Promise(function (resolve, reject) {
        var id = nextCall++;
        var a = (args === undefined || args === null) ? {} : args;
        calls.set(id, { resolve: function (v) {
          if (cmd === "plugin:event|listen" && a && typeof a.event === "string") {
            if (!listeners.has(a.event)) listeners.set(a.event, new Map());
            listeners.get(a.event).set(v, a.handler);
          }
          resolve(v);
        }, reject: reject });
        try {
          window.webkit.messageHandlers.mvr.postMessage(JSON.stringify({ id: id, cmd: String(cmd), args: a }));
        } catch (e) {
          calls.delete(id);
          reject(String(e));
        }
      });
    },
    transformCallback: function (fn, once) {
      var id = nextCallback++;
      callbacks.set(id, { fn: fn, once: !!once });
      return id;
    },
    unregisterListener: function (event, eventId) {
      var m = listeners.get(event);
      if (!m) return;
      var handler = m.get(eventId);
      m.delete(eventId);
      if (handler !== undefined) callbacks.delete(handler);
    },
    __reply: settle,
    __callback: function (handlerId, value) {
      var c = callbacks.get(handlerId);
      if (!c) return;
      if (c.once) callbacks.delete(handlerId);
      c.fn(value);
    }
  };
  Object.defineProperty(window, "__MVR__", { value: Object.freeze(api), writable: false, configurable: false });
})();)JS";
    return s;
}

}  // namespace mvr::shell
