#include "shell/bridge.h"

#include "config/config.h"
#include "shell/commands.h"

#include <algorithm>
#include <mutex>
#include <string_view>

namespace mvr::shell {
using json = nlohmann::ordered_json;

struct Reply::State {
    std::string command;
    Sink sink;
    std::atomic<bool> answered{false};
    ~State() {
        if (!answered.exchange(true) && sink)
            sink(false, json("Command " + command + " ended without an answer").dump());
    }
};

Reply::Reply(std::string command, Sink sink) : state_(std::make_shared<State>()) {
    state_->command = std::move(command);
    state_->sink = std::move(sink);
}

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
            if (++depth > mvr::json::kMaxDepth) return std::nullopt;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    json msg = json::parse(text, nullptr, false);
    if (msg.is_discarded()) return std::nullopt;
    return msg;
}

namespace {
ArgError arg_text(const char* key, const char* command, const char* what) {
    return ArgError{std::string("invalid args `") + key + "` for command `" + command + "`: " + what};
}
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
    if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
    return arg_text(key, command, "expected an unsigned integer");
}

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
    if (!read) return arg_text(key, command, read.error().c_str());
    return std::move(read).value();
}

namespace {
void answer(Reply& reply, CommandResult r) {
    if (r.ok())
        reply.resolve(r.value());
    else
        reply.reject(r.error());
}

template <typename T>
bool take(Arg<T> a, T& out, Reply& reply) {
    if (auto* e = std::get_if<ArgError>(&a)) {
        reply.reject_text(e->text);
        return false;
    }
    out = std::move(std::get<T>(a));
    return true;
}

using Thread = CommandThread;

// Each handler reads its arguments in order, runs the body and answers every outcome.
constexpr Command kCommands[] = {
    {"login", Thread::Task,
     [](CommandEnv& env, const json& args, const char* c, Reply& reply) {
         std::string email, password;
         bool remember = false;
         if (!take(read_string(args, "email", c), email, reply) ||
             !take(read_string(args, "password", c), password, reply) ||
             !take(read_bool(args, "remember", c), remember, reply))
             return;
         answer(reply, cmd_login(env, email, password, remember));
     }},
    {"logout", Thread::Task,
     [](CommandEnv& env, const json&, const char*, Reply& reply) { answer(reply, cmd_logout(env)); }},
    {"restore_session", Thread::Task,
     [](CommandEnv& env, const json&, const char*, Reply& reply) { answer(reply, cmd_restore_session(env)); }},
    {"poll_now", Thread::Task,
     [](CommandEnv& env, const json&, const char*, Reply& reply) { answer(reply, cmd_poll_now(env)); }},
    {"set_polling_paused", Thread::Main,
     [](CommandEnv& env, const json& args, const char* c, Reply& reply) {
         bool paused = false;
         if (!take(read_bool(args, "paused", c), paused, reply)) return;
         answer(reply, cmd_set_polling_paused(env, paused));
     }},
    {"is_polling_paused", Thread::Main,
     [](CommandEnv& env, const json&, const char*, Reply& reply) { answer(reply, cmd_is_polling_paused(env)); }},
    {"list_partner_outputs", Thread::Main,
     [](CommandEnv& env, const json&, const char*, Reply& reply) { answer(reply, cmd_list_partner_outputs(env)); }},
    {"download_all_history", Thread::Main,
     [](CommandEnv& env, const json&, const char*, Reply& reply) { answer(reply, cmd_download_all_history(env)); }},
    {"get_config", Thread::Task,
     [](CommandEnv& env, const json&, const char*, Reply& reply) { answer(reply, cmd_get_config(env)); }},
    {"set_config", Thread::Task,
     [](CommandEnv& env, const json& args, const char* c, Reply& reply) {
         Config config;
         if (!take(read_config(args, "config", c), config, reply)) return;
         answer(reply, cmd_set_config(env, std::move(config)));
     }},
    {"open_folder", Thread::Task,
     [](CommandEnv& env, const json& args, const char* c, Reply& reply) {
         std::string path;
         if (!take(read_string(args, "path", c), path, reply)) return;
         answer(reply, cmd_open_folder(env, path));
     }},
    {"open_job_scheda", Thread::Main,
     [](CommandEnv& env, const json& args, const char* c, Reply& reply) {
         std::string id;
         if (!take(read_string(args, "jobId", c), id, reply)) return;
         answer(reply, cmd_open_job_scheda(env, id));
     }},
    {"open_logs_folder", Thread::Main,
     [](CommandEnv& env, const json&, const char*, Reply& reply) { answer(reply, cmd_open_logs_folder(env)); }},
    {"read_logs", Thread::Task,
     [](CommandEnv& env, const json& args, const char* c, Reply& reply) {
         uint64_t n = 0;
         if (!take(read_u64(args, "maxLines", c), n, reply)) return;
         answer(reply, cmd_read_logs(env, n));
     }},
    {"export_log", Thread::Task,
     [](CommandEnv& env, const json& args, const char* c, Reply& reply) {
         std::string dest;
         if (!take(read_string(args, "dest", c), dest, reply)) return;
         answer(reply, cmd_export_log(env, dest));
     }},
    {"check_update", Thread::Task,
     [](CommandEnv& env, const json&, const char*, Reply& reply) { answer(reply, cmd_check_update(env)); }},
    {"apply_update", Thread::Task,
     [](CommandEnv& env, const json&, const char*, Reply& reply) {
         auto r = cmd_apply_update(env, reply);
         if (!reply.answered()) answer(reply, std::move(r));
     }},
};

const Command* find_command(const std::string& name) {
    for (const Command& c : kCommands)
        if (name == c.name) return &c;
    return nullptr;
}
}  // namespace

std::span<const Command> program_commands() { return kCommands; }

bool is_main_thread_command(const std::string& name) {
    const Command* c = find_command(name);
    return c && c->thread == CommandThread::Main;
}

bool invoke_handler(CommandEnv& env, const std::string& command, const json& args, Reply reply) {
    const Command* c = find_command(command);
    if (!c) return false;
    if (c->thread == CommandThread::Main) {
        c->run(env, args, c->name, reply);
        return true;
    }
    env.host.spawn([&env, c, args, reply]() mutable { c->run(env, args, c->name, reply); });
    return true;
}

std::string not_found_text(const std::string& command) {
    static constexpr std::string_view kService = "plugin:";
    if (command.rfind(kService, 0) != 0) return "Command " + command + " not found";
    // A service names only the command part: the piece after the first "|".
    std::string_view rest = std::string_view(command).substr(kService.size());
    std::size_t bar = rest.find('|');
    std::string_view part = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    return "Command " + std::string(part.substr(0, part.find('|'))) + " not found";
}

uint64_t EventListeners::listen(const std::string& event, uint64_t handler) {
    uint64_t id = next_++;
    by_event_[event].emplace_back(id, handler);
    return id;
}

void EventListeners::unlisten(const std::string& event, uint64_t listener) {
    auto it = by_event_.find(event);
    if (it == by_event_.end()) return;
    auto& v = it->second;
    v.erase(std::remove_if(v.begin(), v.end(), [&](const auto& p) { return p.first == listener; }), v.end());
    if (v.empty()) by_event_.erase(it);
}

std::vector<std::pair<uint64_t, uint64_t>> EventListeners::of(const std::string& event) const {
    auto it = by_event_.find(event);
    return it == by_event_.end() ? std::vector<std::pair<uint64_t, uint64_t>>{} : it->second;
}

std::string event_script(const std::string& event, uint64_t listener, uint64_t handler,
                         const std::string& payload_json) {
    return "window.__MVR__&&window.__MVR__.__callback(" + std::to_string(handler) +
           ",{\"event\":" + json(event).dump() + ",\"id\":" + std::to_string(listener) +
           ",\"payload\":" + payload_json + "})";
}

std::string reply_script(const json& call_id, bool ok, const std::string& value_json) {
    return "window.__MVR__&&window.__MVR__.__reply(" + call_id.dump() + "," + (ok ? "true" : "false") + "," +
           value_json + ")";
}

const std::string& bridge_script() {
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
