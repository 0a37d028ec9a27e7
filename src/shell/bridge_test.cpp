// The bridge's files together, one test program for them all: the registry of page calls and
// its dispatcher, the argument readers, the reply channel, the listeners and the page's scripts.
#include "shell/bridge_script.h"
#include "shell/call_registry.h"
#include "shell/command_env.h"
#include "shell/event_listeners.h"
#include "shell/page_services.h"
#include "shell/reply.h"

#include "config/config.h"
#include "shell/content.h"
#include "shell/test_host.h"
#include "support/memory_engine.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

namespace mvr::shell {
namespace {
using json = nlohmann::ordered_json;

// Counts how often the reply sink fired and keeps the ok flag and JSON text of the last answer.
struct Answer {
    int count = 0;
    bool ok = false;
    std::string value;
};

// The shell's services as calls it records, each answered at once.
struct RecordingServices : PageServices {
    // One line per service call in the order made; tests compare the whole vector, so an extra or
    // missing call fails.
    std::vector<std::string> calls;
    // Quotes a present string and writes "none" for a missing one, so an empty string and an
    // absent member read differently.
    static std::string text(const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : "none"; }
    // Renders the options as flag words, then title, path and each filter in brackets with its
    // extensions, e.g. a filter named Log with log and txt gives "[Log log txt]".
    static std::string text(const FileDialogOptions& o) {
        std::string t = std::string(o.directory ? "directory " : "") + (o.multiple ? "multiple " : "") +
                        "title=" + o.title + " path=" + o.default_path + " filters=";
        for (const FileFilter& f : o.filters) {
            t += "[" + f.name;
            for (const std::string& e : f.extensions) t += " " + e;
            t += "]";
        }
        return t;
    }
    std::string app_version() override {
        calls.emplace_back("version");
        return "1.2.3";
    }
    void listen(Reply& reply, const std::string& event, uint64_t handler) override {
        calls.push_back("listen " + event + " " + std::to_string(handler));
        // Resolves with a fixed listener id, which the typed-arguments test expects as the answer
        // text "7".
        reply.resolve(7);
    }
    void unlisten(const std::string& event, uint64_t listener) override {
        calls.push_back("unlisten " + event + " " + std::to_string(listener));
    }
    void emitted(const std::string& event, const JsonText& payload) override {
        calls.push_back("emit " + event + " " + payload.text);
    }
    void open_dialog(Reply& reply, const FileDialogOptions& o) override {
        calls.push_back("open " + text(o));
        reply.resolve(nullptr);
    }
    void save_dialog(Reply& reply, const FileDialogOptions& o) override {
        calls.push_back("save " + text(o));
        reply.resolve(nullptr);
    }
    void message_dialog(Reply& reply, const std::string& message, const std::optional<std::string>& title,
                        const std::optional<std::string>& kind, const std::optional<std::string>& buttons) override {
        calls.push_back("message " + message + " " + text(title) + " " + text(kind) + " " + text(buttons));
        reply.resolve("Ok");
    }
};

// One fresh shell per test: a temporary directory, a recording host, an in-memory engine under
// that directory, and the recording services.
struct Bridge {
    test::TempDir dir;
    test::RecordingHost host;
    MemoryEngine engine{dir.path() / "data", (dir.path() / "root").string()};
    CommandEnv env{host, engine};
    RecordingServices services;
    // Guards the Answer, since the sink of a task call can run on a thread the host started rather
    // than the test's.
    std::mutex m;

    // Dispatches one call and waits for its tasks; answers whether it was taken.
    bool call(const std::string& cmd, const json& args, Answer& a, bool with_services = true) {
        // The sink captures the Answer by reference, so it must outlive host.wait() below.
        Reply r(cmd, [this, &a](bool ok, const std::string& v) {
            std::lock_guard<std::mutex> l(m);
            ++a.count;
            a.ok = ok;
            a.value = v;
        });
        // With with_services false the shell target is null, so every "plugin:" call is left
        // untaken.
        bool taken = invoke_page_call(CallEnv{&env, with_services ? &services : nullptr}, cmd, args, std::move(r));
        // Blocks until tasks the host spawned have finished, so a task call has answered before
        // the caller reads the Answer.
        host.wait();
        return taken;
    }
};

// Names must match exactly: trailing spaces, a newline, changed case and the empty name are all
// unknown.
TEST(Dispatch, UnknownNamesAreNotTakenAndAnswerNothing) {
    Bridge b;
    for (const char* name :
         {"Login", "poll_now ", "POLL_NOW", "", "plugin:app|version ", "plugin:App|version", "get_config\n"}) {
        Answer a;
        // The caller rejects an untaken call; the dispatcher itself must not answer it.
        bool taken = b.call(name, json::object(), a);
        EXPECT_FALSE(taken) << name;
        // The dispatcher drops the moved-in Reply unanswered, and its destructor rejects with the
        // "ended without an answer" text, hence one answer and ok false.
        EXPECT_EQ(a.count, 1) << name;  // only the safety net of the dropped reply
        EXPECT_FALSE(a.ok);
    }
    // A target that is not there takes none of its calls: the services without the shell's
    // side, the commands before the engine is attached.
    Answer service;
    EXPECT_FALSE(b.call("plugin:app|version", json::object(), service, false));
    Answer command;
    // A program command with no program target: not taken, and its body never runs, which the zero
    // engine cycles below confirm.
    EXPECT_FALSE(invoke_page_call(CallEnv{nullptr, &b.services}, "poll_now", json::object(),
                                  Reply("poll_now", [&](bool, const std::string&) { ++command.count; })));
    EXPECT_EQ(command.count, 1);
    EXPECT_TRUE(b.services.calls.empty());
    EXPECT_EQ(b.engine.cycles(), 0);
    // own commands by their whole name, service commands by the part after the first "|"
    const std::pair<const char*, const char*> texts[] = {
        {"Login", "Command Login not found"},    {"plugin:window|title", "Command title not found"},
        {"plugin:a|b|c", "Command b not found"}, {"plugin:dialog", "Command  not found"},
        {"plugin:|", "Command  not found"},      {"Plugin:window|title", "Command Plugin:window|title not found"},
    };
    // The command part ends at the next "|": "plugin:a|b|c" gives "b", "plugin:dialog" with no "|"
    // gives an empty part, and "Plugin:" with a capital counts as an own command named whole.
    for (const auto& [cmd, text] : texts) EXPECT_EQ(not_found_text(cmd), text) << cmd;
}

// Each case is a call that is taken but refused for one argument; the rejection is a JSON string
// naming the key and the command, each in backticks.
TEST(Dispatch, ArgumentRejectionsNameKeyAndCommand) {
    struct Case {
        const char* cmd;
        json args;
        const char* key;
    };
    // maxLines wants a JSON unsigned integer: -1, 2.5, and even 1e3 and 5.0, which parse as
    // floating numbers, are refused, as are the string "5", the key with other case and a
    // top-level array instead of a record.
    const Case cases[] = {
        {"read_logs", json::object(), "maxLines"},
        {"read_logs", {{"maxLines", -1}}, "maxLines"},
        {"read_logs", {{"maxLines", 2.5}}, "maxLines"},
        {"read_logs", json::parse(R"({"maxLines": 1e3})"), "maxLines"},
        {"read_logs", json::parse(R"({"maxLines": 5.0})"), "maxLines"},
        {"read_logs", {{"maxLines", "5"}}, "maxLines"},
        {"read_logs", {{"MaxLines", 5}}, "maxLines"},
        {"read_logs", json::array({5}), "maxLines"},
        {"set_polling_paused", {{"paused", "true"}}, "paused"},
        {"set_polling_paused", {{"paused", 1}}, "paused"},
        {"set_polling_paused", json(nullptr), "paused"},
        {"login", {{"email", "a@b.c"}, {"password", "p"}}, "remember"},
        {"login", {{"email", 5}, {"password", "p"}, {"remember", true}}, "email"},
        {"login", {{"email", "a@b.c"}, {"password", nullptr}, {"remember", true}}, "password"},
        {"open_folder", {{"path", json::array()}}, "path"},
        {"open_job_scheda", {{"job_id", "x"}}, "jobId"},
        {"export_log", json::object(), "dest"},
        {"set_config", {{"config", "x"}}, "config"},
        {"set_config", {{"config", {{"poll_interval_min", 5}}}}, "config"},
        {"plugin:event|listen", {{"event", "jobs:updated"}, {"handler", "7"}}, "handler"},
        {"plugin:event|listen", {{"handler", 7}}, "event"},
        {"plugin:event|unlisten", {{"event", "jobs:updated"}, {"eventId", -2}}, "eventId"},
        {"plugin:event|emit", {{"payload", 1}}, "event"},
        {"plugin:dialog|message", {{"message", nullptr}, {"title", "t"}}, "message"},
    };
    for (const auto& c : cases) {
        Bridge b;
        Answer a;
        // Unlike unknown names, an argument failure is taken and answered by the dispatcher
        // itself.
        ASSERT_TRUE(b.call(c.cmd, c.args, a)) << c.cmd;
        EXPECT_EQ(a.count, 1);
        EXPECT_FALSE(a.ok);
        json v = json::parse(a.value);
        ASSERT_TRUE(v.is_string()) << a.value;
        std::string text = v.get<std::string>();
        EXPECT_NE(text.find(std::string("`") + c.key + "`"), std::string::npos) << text;
        EXPECT_NE(text.find(std::string("`") + c.cmd + "`"), std::string::npos) << text;
        // No side effect before the refusal: the engine is not paused, no event was emitted and no
        // service was asked.
        EXPECT_FALSE(b.engine.paused());
        for (const auto& e : b.host.entries()) EXPECT_EQ(e.rfind("emit", 0), std::string::npos) << e;
        EXPECT_TRUE(b.services.calls.empty()) << c.cmd;
    }
}

// Each case checks both what the services were asked, with arguments already read into their
// types, and the exact JSON answer text.
TEST(Dispatch, TheShellsServicesGetTheirArgumentsTyped) {
    struct Case {
        const char* cmd;
        json args;
        const char* call;    // what the services were asked
        const char* answer;  // the answer's JSON text
    };
    const Case cases[] = {
        {"plugin:app|version", json::object(), "version", R"("1.2.3")"},
        {"plugin:event|listen",
         {{"event", "jobs:updated"}, {"target", {{"kind", "Any"}}}, {"handler", 12}},
         "listen jobs:updated 12",
         "7"},
        {"plugin:event|unlisten", {{"event", "jobs:updated"}, {"eventId", 3}}, "unlisten jobs:updated 3", "null"},
        {"plugin:event|emit",
         {{"event", "page:place"}, {"payload", {{"tab", "log"}}}},
         R"(emit page:place {"tab":"log"})",
         "null"},
        {"plugin:event|emit", {{"event", "page:place"}}, "emit page:place null", "null"},
        {"plugin:event|emit",
         {{"event", "page:place"},
          {"payload",
           "a\xff"
           "b"}},
         "emit page:place \"a\xef\xbf\xbd"
         "b\"",
         "null"},
        {"plugin:dialog|open",
         {{"options", {{"directory", true}, {"defaultPath", "/home/a"}}}},
         "open directory title= path=/home/a filters=",
         "null"},
        {"plugin:dialog|open", json::object(), "open title= path= filters=", "null"},
        {"plugin:dialog|open", {{"options", "x"}}, "open title= path= filters=", "null"},
        // A member of another type counts as missing; a filter that is no record as none.
        {"plugin:dialog|open",
         {{"options", {{"directory", "yes"}, {"multiple", 1}, {"title", 5}, {"defaultPath", nullptr}}}},
         "open title= path= filters=",
         "null"},
        {"plugin:dialog|save",
         {{"options",
           {{"defaultPath", "mvr-fetchwell.log"},
            {"multiple", true},
            {"filters", json::array({{{"name", "Log"}, {"extensions", {"log", 3, "txt"}}}, "x", json::object()})}}}},
         "save multiple title= path=mvr-fetchwell.log filters=[Log log txt][]",
         "null"},
        {"plugin:dialog|message",
         {{"message", "m"}, {"title", "t"}, {"kind", "warning"}, {"buttons", "OkCancel"}},
         R"(message m "t" "warning" "OkCancel")",
         R"("Ok")"},
        {"plugin:dialog|message",
         {{"message", "m"}, {"title", 1}, {"buttons", nullptr}},
         "message m none none none",
         R"("Ok")"},
    };
    for (const auto& c : cases) {
        Bridge b;
        Answer a;
        ASSERT_TRUE(b.call(c.cmd, c.args, a)) << c.cmd;
        // Exactly one service call per case.
        EXPECT_EQ(b.services.calls, std::vector<std::string>{c.call}) << c.cmd;
        EXPECT_EQ(a.count, 1) << c.cmd;
        EXPECT_TRUE(a.ok) << c.cmd;
        EXPECT_EQ(a.value, c.answer) << c.cmd;
    }
}

TEST(Dispatch, PausedFlagCommands) {
    Bridge b;
    Answer a;
    // Keys a command does not read are ignored.
    ASSERT_TRUE(b.call("is_polling_paused", {{"paused", true}, {"x", 1}}, a));
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.value, "false");

    test::TempDir logs;
    test::LogCapture cap(logs.path());
    Answer s;
    // Setting the flag resolves with null, pauses the engine, emits polling:changed with the new
    // value and writes one log line, all checked below.
    ASSERT_TRUE(b.call("set_polling_paused", {{"paused", true}}, s));
    EXPECT_TRUE(s.ok);
    EXPECT_EQ(s.value, "null");
    EXPECT_TRUE(b.engine.paused());
    EXPECT_EQ(b.host.entries(), std::vector<std::string>{"emit polling:changed true"});
    // The captured log must hold this exact line, level and target included, with its newline.
    EXPECT_TRUE(cap.contains(" INFO mvr_fetchwell_lib: polling sospeso\n"));

    Answer c;
    ASSERT_TRUE(b.call("get_config", json::object(), c));
    EXPECT_TRUE(c.ok);
    // The record keeps its members in declaration order.
    EXPECT_EQ(c.value, config_to_json(b.engine.config()));
}

TEST(Dispatch, JobPageIdCannotLeaveItsPathSegment) {
    Bridge b;
    Answer a;
    // "/", "?" and "#" are percent-encoded while the dots stay, so "../../x?y#z" becomes
    // "..%2F..%2Fx%3Fy%23z" and remains one path segment under /dashboard/lavori/.
    ASSERT_TRUE(b.call("open_job_scheda", {{"jobId", "../../x?y#z"}}, a));
    EXPECT_TRUE(a.ok);
    auto e = b.host.entries();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_NE(e[0].find("/dashboard/lavori/..%2F..%2Fx%3Fy%23z"), std::string::npos) << e[0];
}

// A host that keeps the tasks it is given without running them.
struct HoldingHost : test::RecordingHost {
    std::vector<std::function<void()>> held;
    void spawn(std::function<void()> task) override { held.push_back(std::move(task)); }
};

// Every registered row is dispatched with empty arguments; a Main row must have answered before
// the dispatcher returns, even if only by refusing a missing argument.
TEST(Registry, EachCallIsAnsweredWhereItsRowSaysItRuns) {
    std::vector<std::string> main_thread;
    for (const PageCall& c : page_calls()) {
        std::string answer;
        test::TempDir dir;
        HoldingHost host;
        MemoryEngine engine{dir.path() / "data", (dir.path() / "root").string()};
        CommandEnv env{host, engine};
        RecordingServices services;
        // The dispatcher takes its Reply by value; copies share one state, so this local copy
        // shows through answered() whether the dispatched one was settled.
        Reply reply(c.name, [&answer](bool, const std::string& v) { answer = v; });
        ASSERT_TRUE(invoke_page_call(CallEnv{&env, &services}, c.name, json::object(), reply)) << c.name;
        // Lookup must land on this very row, which also proves no earlier row shares its name.
        EXPECT_EQ(find_page_call(c.name), &c) << c.name;
        // A row's target is Shell exactly when its name starts with "plugin:".
        EXPECT_EQ(c.target == CallTarget::Shell, std::string_view(c.name).starts_with("plugin:")) << c.name;
        if (c.thread == CallThread::Main) {
            // answered before the dispatcher returned, arguments missing or not
            EXPECT_TRUE(reply.answered()) << c.name;
            main_thread.push_back(c.name);
        } else {
            EXPECT_FALSE(reply.answered()) << c.name;
            EXPECT_EQ(host.held.size(), 1u) << c.name;
        }
    }
    // The Main rows, listed in registry order; moving a call between threads or reordering rows
    // changes this list.
    EXPECT_EQ(main_thread, (std::vector<std::string>{"set_polling_paused", "is_polling_paused", "list_partner_outputs",
                                                     "download_all_history", "open_job_scheda", "open_logs_folder",
                                                     "plugin:app|version", "plugin:event|listen",
                                                     "plugin:event|unlisten", "plugin:event|emit", "plugin:dialog|open",
                                                     "plugin:dialog|save", "plugin:dialog|message"}));
}

// For each required argument, only the arguments before it are given valid values, so the first
// refusal must be the missing one and its text must match exactly.
TEST(Registry, EachRequiredArgumentLeftOutRefusesTheCallByItsKey) {
    // The default settings, serialised and parsed back, serve as a valid config argument.
    const json valid_config = json::parse(config_to_json(Config{}));
    auto valid = [&](ArgKind kind) -> json {
        switch (kind) {
            case ArgKind::String: return "x";
            case ArgKind::Bool: return true;
            case ArgKind::U64: return 1;
            case ArgKind::Config: return valid_config;
            // Optional kinds get null, which their readers take as missing without failing.
            default: return nullptr;
        }
    };
    for (const PageCall& c : page_calls()) {
        const auto args = c.args();
        for (size_t missing = 0; missing < args.size(); ++missing) {
            if (!is_required(args[missing].kind)) continue;
            json given = json::object();
            for (size_t i = 0; i < missing; ++i) given[args[i].key] = valid(args[i].kind);
            Bridge b;
            Answer a;
            ASSERT_TRUE(b.call(c.name, given, a)) << c.name;
            EXPECT_FALSE(a.ok) << c.name;
            EXPECT_EQ(a.value, json(std::string("invalid args `") + args[missing].key + "` for command `" + c.name +
                                    "`: missing required key")
                                   .dump());
            EXPECT_TRUE(b.services.calls.empty()) << c.name;
        }
    }
}

// The own content's page passes every call and a foreign origin fails every call; a window other
// than "main" fails only the shell's services.
TEST(Registry, EveryCallPassesTheAccessCheckOfTheOwnPageOnly) {
    std::unique_ptr<AppContent> content = build_content();
    const std::string own = std::string(kContentScheme) + "://" + kContentHost + "/index.html";
    for (const PageCall& c : page_calls()) {
        EXPECT_EQ(content->check(c.name, "main", own), std::nullopt) << c.name;
        EXPECT_TRUE(content->check(c.name, "main", "https://evil.example/index.html")) << c.name;
        // The services are granted to the window "main" alone; the program's own commands
        // answer any window of the program's own content.
        EXPECT_EQ(content->check(c.name, "other", own).has_value(), c.target == CallTarget::Shell) << c.name;
    }
}

// Scrapes every invoke('name') from the page's bridge module; after sorting, the lists must be
// equal, so a name invoked twice there, an unregistered name or a registered call the page never
// invokes all fail.
TEST(Registry, TheWebPageCallsExactlyTheRegisteredCalls) {
    std::ifstream in(std::string(MVR_SOURCE_DIR) + "/web/src/lib/bridge/index.js");
    ASSERT_TRUE(in) << "the page's bridge module";
    std::stringstream text;
    text << in.rdbuf();
    const std::string source = text.str();
    // The program's own commands are the bare names; the shell's services carry "plugin:".
    std::vector<std::string> called;
    // Either a bare lowercase name with underscores, or "plugin:", a service with hyphens, "|" and
    // a command.
    const std::regex call(R"(invoke\('([a-z_]+|plugin:[a-z-]+\|[a-z_]+)')");
    for (auto it = std::sregex_iterator(source.begin(), source.end(), call); it != std::sregex_iterator(); ++it)
        called.push_back((*it)[1]);
    std::vector<std::string> registered;
    for (const PageCall& c : page_calls()) registered.emplace_back(c.name);
    std::sort(called.begin(), called.end());
    std::sort(registered.begin(), registered.end());
    EXPECT_EQ(called, registered);
}

// After a resolve, a later reject and reject_text are dropped; a Reply destroyed unanswered
// rejects with its command named; an unserialisable value rejects with a string; an AppError
// rejects as its kind and detail record.
TEST(ReplyChannel, AnsweredOnceAndNeverLeftHanging) {
    std::vector<std::pair<bool, std::string>> got;
    auto sink = [&](bool ok, const std::string& v) { got.emplace_back(ok, v); };
    {
        Reply r("x", sink);
        r.resolve(json{{"a", 1}});
        r.reject(AppError::no_session());
        r.reject_text("late");
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], std::make_pair(true, std::string(R"({"a":1})")));

    got.clear();
    { Reply r("cmd", sink); }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].second, R"("Command cmd ended without an answer")");

    got.clear();
    {
        Reply r("x", sink);
        // The lone \xff byte is not UTF-8, so serialising fails and resolve turns into a
        // rejection.
        r.resolve(std::string("bad \xff utf-8"));  // cannot be serialised
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].first);
    EXPECT_TRUE(json::parse(got[0].second).is_string());

    got.clear();
    {
        Reply r("x", sink);
        r.reject(AppError::folder_not_found("/a"));
    }
    EXPECT_EQ(got[0].second, R"({"kind":"FolderNotFound","detail":"/a"})");
}

TEST(Events, ListenersAndScripts) {
    EventListeners l;
    uint64_t a = l.listen("jobs:updated", 7);
    uint64_t b = l.listen("jobs:updated", 9);
    uint64_t c = l.listen("polling:changed", 7);
    // Ids are unique across events, not per event.
    EXPECT_NE(a, b);
    EXPECT_NE(b, c);
    l.unlisten("jobs:updated", a);
    // Removing an id the event does not hold changes nothing.
    l.unlisten("jobs:updated", 999);
    EXPECT_EQ(l.of("jobs:updated"), (std::vector<std::pair<uint64_t, uint64_t>>{{b, 9}}));
    EXPECT_TRUE(l.of("tray:logout").empty());
    // Handler 9 is the page callback and listener 3 the id inside the record; a null payload
    // appears as null.
    EXPECT_EQ(event_script("tray:logout", 3, 9, "null"),
              R"(window.__MVR__&&window.__MVR__.__callback(9,{"event":"tray:logout","id":3,"payload":null}))");
    EXPECT_EQ(reply_script(json(17), false, R"({"kind":"NoSession"})"),
              R"(window.__MVR__&&window.__MVR__.__reply(17,false,{"kind":"NoSession"}))");
}

TEST(Events, TheInjectedScriptIsItsFileAsItIs) {
    std::ifstream in(std::string(MVR_SOURCE_DIR) + "/src/shell/bridge_script.js", std::ios::binary);
    ASSERT_TRUE(in);
    std::stringstream text;
    text << in.rdbuf();
    std::string file = text.str();
    ASSERT_FALSE(file.empty());
    // The file must end in a newline, which the embedded text lacks; everything else must match
    // byte for byte.
    ASSERT_EQ(file.back(), '\n');
    file.pop_back();
    // Quotes and semicolons come through the build's embedding untouched.
    EXPECT_EQ(bridge_script(), file);
    // Quotes and a colon-laden call survive the embedding, checked on one known fragment of the
    // script.
    EXPECT_NE(bridge_script().find(R"(JSON.stringify({ id: id, cmd: String(cmd), args: a }))"), std::string::npos);
}

}  // namespace
}  // namespace mvr::shell
