// The command bodies through the bridge: real files for the logs, the settings and the root
// folder, a recording shell and the in-memory engine.
#include "shell/actions.h"
#include "shell/call_registry.h"
#include "shell/command_support.h"
#include "shell/commands.h"
#include "shell/test_host.h"

#include "build_settings.h"
#include "config/config.h"
#include "support/memory_engine.h"
#include "support/target_log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>

namespace mvr::shell {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Creates any missing parent folders first, so a test can place a file in a logs folder that does
// not exist yet. Binary mode keeps "\r" and "\r\n" bytes exactly as given, which the line-ending
// cases depend on.
void write_file(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}
// Reads in binary so the export check compares exact bytes.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Builds the exact rejection text of a FolderNotFound error. The ordered JSON keeps "kind" before
// "detail", which plain string comparison with the bridge's answer relies on.
std::string not_found(const std::string& path) {
    return "err " + nlohmann::ordered_json{{"kind", "FolderNotFound"}, {"detail", path}}.dump();
}

// Each test gets a fresh temporary home holding the data folder and the root folder, a recording
// host and an in-memory engine bound to them. The members are initialised in declaration order, so
// home must come before the paths built from it, and host and engine before env.
class CommandTest : public ::testing::Test {
protected:
    test::TempDir home{"mvr-cmd"};
    fs::path data_dir = home / "Mevrano/.mvr";
    fs::path root = home / "Mevrano";
    fs::path logs = data_dir / "logs";
    test::InlineHost host;
    MemoryEngine engine{data_dir, root.string()};
    CommandEnv env{host, engine};

    // XDG_CONFIG_HOME points into the temporary home, so autostart entries that set_config writes
    // land there and not in the user's own settings. TearDown removes it again.
    void SetUp() override {
        fs::create_directories(data_dir);
        setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    }
    void TearDown() override { unsetenv("XDG_CONFIG_HOME"); }

    // One call through the bridge; answers "ok <json>" or "err <json>".
    std::string call(const std::string& command, const json& args = json::object()) {
        // If the handler never answers, "unanswered" is returned and the expected text does not
        // match, instead of an empty string passing silently.
        std::string answer = "unanswered";
        // The answer is read as soon as invoke_handler returns, so this helper relies on the
        // inline host running the reply before that.
        bool known = invoke_handler(env, command, args, Reply(command, [&](bool ok, const std::string& text) {
                                        answer = std::string(ok ? "ok " : "err ") + text;
                                    }));
        // invoke_handler reports false for a command name the registry does not know; the failure
        // message shows the name.
        EXPECT_TRUE(known) << command;
        return answer;
    }
};

// ---- logs ----

TEST_F(CommandTest, ReadLogsAnswersTheTailOfTheNewestFile) {
    // The two dated names compare in byte order, so the later date is the newest file. "x.LOG"
    // sorts after both and would be chosen if case were ignored; ".log" has no extension.
    write_file(logs / "mvr-fetchwell.2025-02-28.log", "old\n");
    write_file(logs / "mvr-fetchwell.2025-03-01.log", "a\nb\nc\n");
    write_file(logs / "x.LOG", "ignored\n");
    write_file(logs / ".log", "no extension\n");
    struct Case {
        json max;
        std::string answer;
    } cases[] = {
        {2, R"(ok "b\nc")"},
        {0, R"(ok "")"},
        {1000, R"(ok "a\nb\nc")"},
        {3, R"(ok "a\nb\nc")"},
        {json(18446744073709551615ull), R"(ok "a\nb\nc")"},
    };
    // With "a\nb\nc\n", the final ending adds no line, so there are three lines: 2 gives "b\nc", 0
    // gives "", and 3 or more give all three. The largest uint64_t value shows that a count far
    // above the line count does not overflow.
    for (const auto& c : cases) EXPECT_EQ(call("read_logs", {{"maxLines", c.max}}), c.answer) << c.max;

    // "zzz.log" sorts after the dated names and becomes the newest. "\r\n" is one ending, a lone
    // "\r" stays inside its line, and an unterminated last line still counts, giving "one", "",
    // "two\rthree", "last".
    write_file(logs / "zzz.log", "one\r\n\r\ntwo\rthree\r\nlast");
    EXPECT_EQ(call("read_logs", {{"maxLines", 10}}), R"(ok "one\n\ntwo\rthree\nlast")");
    // An empty newest file answers an empty text; it does not fall back to an older file.
    write_file(logs / "zzz.log", "");
    EXPECT_EQ(call("read_logs", {{"maxLines", 10}}), R"(ok "")");
}

TEST_F(CommandTest, ReadLogsWithoutFolderOrFilesIsEmptyAndUnreadableFilesFail) {
    // With no logs folder at all, the answer is success with an empty text, not an error.
    EXPECT_EQ(call("read_logs", {{"maxLines", 5}}), R"(ok "")");
    fs::create_directories(logs);
    // A folder that holds only files without the "log" extension answers the same as an empty
    // folder.
    write_file(logs / "notes.txt", "x");
    EXPECT_EQ(call("read_logs", {{"maxLines", 5}}), R"(ok "")");

    // A byte that is not valid UTF-8 makes the read fail with kind Io. substr(4) drops the "err "
    // prefix so that the error object can be parsed.
    write_file(logs / "mvr-fetchwell.2025-03-01.log", "bad \xff byte\n");
    auto bad = json::parse(call("read_logs", {{"maxLines", 5}}).substr(4));
    EXPECT_EQ(bad["kind"], "Io");
    // A folder that looks like a log file is still the newest: reading it fails.
    fs::create_directories(logs / "zz.log");
    // "zz.log" sorts after the dated file, so the folder is picked as newest. The error text
    // carries the operating system's error number.
    auto dir = call("read_logs", {{"maxLines", 5}});
    EXPECT_EQ(dir.rfind("err ", 0), 0u) << dir;
    EXPECT_NE(dir.find("os error 21"), std::string::npos) << dir;
}

TEST_F(CommandTest, LogArgumentsAreCheckedByTheBridge) {
    // Each argument set is wrong in one way: missing, negative, fractional or a string. The bridge
    // rejects each one before the body runs, with a plain JSON string that names both the argument
    // and the command.
    for (const json& args :
         {json::object(), json{{"maxLines", -1}}, json{{"maxLines", 2.5}}, json{{"maxLines", "3"}}}) {
        auto a = call("read_logs", args);
        EXPECT_EQ(a.rfind("err \"", 0), 0u) << a;
        EXPECT_NE(a.find("maxLines"), std::string::npos) << a;
        EXPECT_NE(a.find("read_logs"), std::string::npos) << a;
    }
}

TEST_F(CommandTest, ExportLogCopiesTheNewestFileOverTheDestination) {
    auto dest = home / "export.log";
    // With no log files the answer is Io with a fixed detail text.
    EXPECT_EQ(call("export_log", {{"dest", dest.string()}}),
              R"(err {"kind":"Io","detail":"nessun file di log da esportare"})");
    write_file(logs / "mvr-fetchwell.2025-02-28.log", "old\n");
    write_file(logs / "mvr-fetchwell.2025-03-01.log", "newest\n");
    // The destination already holds other text. After the copy it contains only the newest file's
    // bytes, so the copy replaces the file and does not append.
    write_file(dest, "something that was there");
    EXPECT_EQ(call("export_log", {{"dest", dest.string()}}), "ok null");
    EXPECT_EQ(read_file(dest), "newest\n");

    // Missing parent folders of the destination are not created: the copy fails with Io, and the
    // detail ends with the system error in parentheses.
    auto missing = call("export_log", {{"dest", (home / "no/such/folder/x.log").string()}});
    EXPECT_EQ(missing.rfind(R"(err {"kind":"Io","detail":")", 0), 0u) << missing;
    EXPECT_NE(missing.find("(os error 2)"), std::string::npos) << missing;
}

TEST(LogLines, CutAtLineEndings) {
    struct Case {
        std::string text;
        uint64_t max;
        std::string out;
    } cases[] = {
        {"", 5, ""},         {"\n", 5, ""},    {"a", 5, "a"},       {"a\n\nb\n", 5, "a\n\nb"}, {"a\r\nb\r\n", 1, "b"},
        {"a\rb", 5, "a\rb"}, {"a\n\n", 1, ""}, {"a\n\n", 2, "a\n"}, {"a\r", 5, "a\r"},
    };
    // "a\n\n" with 1 gives "", because the last line is the empty one between the two endings;
    // with 2 it gives "a" and "" joined as "a\n".
    for (const auto& c : cases) EXPECT_EQ(last_lines(c.text, c.max), c.out) << json(c.text).dump() << " " << c.max;
    EXPECT_TRUE(is_log_file_name("mvr-fetchwell.2025-03-01.log"));
    // The extension is compared case-sensitively and only after the last dot, so "x.log.gz" has
    // "gz" and "log" has none.
    for (const char* no : {"x.LOG", "x.txt", ".log", "log", "x.log.gz"}) EXPECT_FALSE(is_log_file_name(no)) << no;
}

// ---- folders ----

TEST_F(CommandTest, OpenFolderOpensOnlyFoldersInsideTheRoot) {
    // Captures the session log target, so the test can check which refusals are logged.
    test::TargetLogCapture log("mvr_fetchwell_lib::session");
    fs::create_directories(root / "2026/12/JOB-1");
    write_file(root / "2026/12/JOB-1/model.stl", "solid");
    fs::create_directories(home / "MevranoX/a");
    fs::create_directories(home / "elsewhere");
    // A link inside the root that points outside it; canonical resolution places it outside.
    fs::create_directory_symlink(home / "elsewhere", root / "link-out");
    // The host receives canonical paths, and the temporary home may itself sit behind a symlink,
    // so the expected paths are built from the canonical root.
    auto canon_root = fs::canonical(root).string();

    // The root itself is accepted. A file path opens its parent folder. Dot segments and a
    // trailing slash collapse to the same canonical folder, so host.opened gets the root and then
    // the job folder twice.
    EXPECT_EQ(call("open_folder", {{"path", root.string()}}), "ok null");
    EXPECT_EQ(call("open_folder", {{"path", (root / "2026/12/JOB-1/model.stl").string()}}), "ok null");
    EXPECT_EQ(call("open_folder", {{"path", (root / "2026/./12/../12/JOB-1/").string()}}), "ok null");
    EXPECT_EQ(host.opened,
              (std::vector<std::string>{canon_root, canon_root + "/2026/12/JOB-1", canon_root + "/2026/12/JOB-1"}));
    // Accepted paths add no log line.
    EXPECT_EQ(log.text(), "");

    // The outside paths are: a sibling whose name begins with the root's name (a text prefix, but
    // not a whole component), the symlink, the parent and the filesystem root. Each is refused as
    // FolderNotFound with the requested text unchanged and logged as a warning.
    for (const fs::path& outside : {home / "MevranoX/a", root / "link-out", root / "..", fs::path("/")}) {
        EXPECT_EQ(call("open_folder", {{"path", outside.string()}}), not_found(outside.string()));
        EXPECT_NE(log.text().find("warning open_folder fuori dalla radice rifiutato: " + outside.string()),
                  std::string::npos)
            << log.text();
    }
    // No refused path reached the host.
    EXPECT_EQ(host.opened.size(), 3u);

    std::string before = log.text();
    // A missing path inside the root cannot be made canonical and answers FolderNotFound, without
    // the warning given to paths outside.
    auto missing = (root / "no-such").string();
    EXPECT_EQ(call("open_folder", {{"path", missing}}), not_found(missing));
    EXPECT_EQ(log.text(), before);  // no log line for a path that does not exist

    // When the configured root does not exist, even the old root is refused, because the root
    // itself cannot be resolved.
    engine.set_root_dir((home / "gone").string());
    EXPECT_EQ(call("open_folder", {{"path", root.string()}}), not_found(root.string()));

    engine.set_root_dir(root.string());
    // The host's open fails, and its AppError is passed through as the answer unchanged.
    host.opener_error = AppError::io("nessuna applicazione");
    EXPECT_EQ(call("open_folder", {{"path", root.string()}}), R"(err {"kind":"Io","detail":"nessuna applicazione"})");
}

TEST_F(CommandTest, OpenJobSchedaOpensTheDashboardPageOfTheJob) {
    // jobId is percent-encoded as a single path segment. Slashes, "?", "=" and "#" cannot leave
    // the page path or add a query or fragment. Dots are encoded only when the whole id is a dot
    // segment: ".." becomes "%2E%2E", while the dots in "../../admin" stay.
    std::string base = std::string(build::kPlatformUrl) + "/dashboard/lavori/";
    EXPECT_EQ(call("open_job_scheda", {{"jobId", "abc"}}), "ok null");
    EXPECT_EQ(call("open_job_scheda", {{"jobId", "../../admin?x=1#f"}}), "ok null");
    EXPECT_EQ(call("open_job_scheda", {{"jobId", ".."}}), "ok null");
    EXPECT_EQ(host.opened,
              (std::vector<std::string>{base + "abc", base + "..%2F..%2Fadmin%3Fx%3D1%23f", base + "%2E%2E"}));
    host.opener_error = AppError::io("browser assente");
    EXPECT_EQ(call("open_job_scheda", {{"jobId", "abc"}}), R"(err {"kind":"Io","detail":"browser assente"})");
}

TEST_F(CommandTest, OpenLogsFolderCreatesAndOpensIt) {
    // The logs folder does not exist beforehand. The command creates it and then opens the path as
    // given, not a canonical form.
    ASSERT_FALSE(fs::exists(logs));
    EXPECT_EQ(call("open_logs_folder"), "ok null");
    EXPECT_TRUE(fs::is_directory(logs));
    EXPECT_EQ(host.opened, std::vector<std::string>{logs.string()});
}

// ---- settings ----

TEST_F(CommandTest, SetConfigSavesInstallsAndAppliesTheRecord) {
    // The test program is no installed copy: it writes the entry only when asked.
    setenv(kDesktopEntriesVariable, "1", 1);
    // Every field moves away from its default. tray_hint_shown true and config_version 7 are sent
    // but not kept: the saved record holds false and 1, so set_config decides those two itself. A
    // poll interval of 0 is stored as it is.
    json config = {{"root_dir", (home / "Altrove").string()},
                   {"poll_interval_min", 0},
                   {"download_kinds", {"pdf"}},
                   {"notifications", false},
                   {"sync_window_days", 7},
                   {"autostart", true},
                   {"retention_months", 3},
                   {"locale", "de"},
                   {"tray_hint_shown", true},
                   {"config_version", 7}};
    EXPECT_EQ(call("set_config", {{"config", config}}), "ok null");

    auto saved = load_config(data_dir / "config.json", "unused");
    EXPECT_EQ(saved.root_dir, (home / "Altrove").string());
    EXPECT_EQ(saved.poll_interval_min, 0u);
    EXPECT_FALSE(saved.tray_hint_shown);
    EXPECT_EQ(saved.config_version, 1u);
    // The engine's live record equals the saved one, so a successful call both saves and applies.
    EXPECT_EQ(engine.config(), saved);
    // Written under XDG_CONFIG_HOME because autostart is true and the desktop-entries variable is
    // set.
    auto entry = home / "config/autostart/Mevrano Fetchwell.desktop";
    EXPECT_TRUE(fs::exists(entry));

    auto got = json::parse(call("get_config").substr(3));
    EXPECT_EQ(got["locale"], "de");
    EXPECT_EQ(got["tray_hint_shown"], false);
    EXPECT_EQ(got["config_version"], 1);

    config["autostart"] = false;
    // Switching autostart off removes the entry.
    EXPECT_EQ(call("set_config", {{"config", config}}), "ok null");
    EXPECT_FALSE(fs::exists(entry));

    // Not asked, a program outside an installed folder writes no entry, and takes none away.
    unsetenv(kDesktopEntriesVariable);
    config["autostart"] = true;
    // Without the variable no entry is written, and a hand-made entry survives autostart being
    // turned off: set_config neither writes nor removes entries.
    EXPECT_EQ(call("set_config", {{"config", config}}), "ok null");
    EXPECT_FALSE(fs::exists(entry));
    fs::create_directories(entry.parent_path());
    std::ofstream(entry) << "[Desktop Entry]\n";
    config["autostart"] = false;
    EXPECT_EQ(call("set_config", {{"config", config}}), "ok null");
    EXPECT_TRUE(fs::exists(entry));
}

TEST_F(CommandTest, SetConfigKeepsTheShownHintAndChangesNothingWhenTheFileCannotBeWritten) {
    setenv(kDesktopEntriesVariable, "1", 1);
    // take_tray_hint marks the hint as shown in the engine. The page's false does not reset it,
    // live or on disk.
    engine.take_tray_hint();
    json config = {{"root_dir", root.string()}, {"tray_hint_shown", false}, {"autostart", true}};
    EXPECT_EQ(call("set_config", {{"config", config}}), "ok null");
    EXPECT_TRUE(engine.config().tray_hint_shown);
    EXPECT_TRUE(load_config(data_dir / "config.json", "unused").tray_hint_shown);

    Config before = engine.config();
    fs::remove(data_dir / "config.json");
    // A folder at the config file's path makes the write fail.
    fs::create_directory(data_dir / "config.json");  // in the way of the file
    config["locale"] = "fr";
    config["autostart"] = false;
    // The save fails with Io, so the engine keeps its old record and the autostart entry is left
    // in place: nothing is applied when the save fails.
    auto a = call("set_config", {{"config", config}});
    EXPECT_EQ(a.rfind(R"(err {"kind":"Io")", 0), 0u) << a;
    EXPECT_EQ(engine.config(), before);
    EXPECT_TRUE(fs::exists(home / "config/autostart/Mevrano Fetchwell.desktop"));  // not switched off
    unsetenv(kDesktopEntriesVariable);
}

// A root folder that cannot hold the files is refused with the reason the page translates,
// and nothing is saved; one that is missing but can be made is taken as it is.
TEST_F(CommandTest, SetConfigRefusesARootFolderThatCannotBeOne) {
    std::ofstream(home / "a-file") << "x";
    // Written in nowhere even by the superuser: the kernel's own folder of processes.
    const std::vector<std::pair<fs::path, std::string>> cases = {
        {home / "a-file", "file"},
        {home / "a-file" / "below", "create"},
        {"/proc/mvr-root", "create"},
        {"/proc", "write"},
    };
    // Cases: a regular file ("file"), a path below a file ("create"), a folder that cannot be
    // created under /proc ("create"), and /proc, which exists but cannot be written ("write"). The
    // detail is "root_dir <why>: <path>", no config file appears, and the locale is not applied.
    for (const auto& [path, why] : cases) {
        SCOPED_TRACE(path.string());
        json config = {{"root_dir", path.string()}, {"locale", "fr"}};
        const json refusal = {{"kind", "Io"}, {"detail", "root_dir " + why + ": " + path.string()}};
        EXPECT_EQ(call("set_config", {{"config", config}}), "err " + refusal.dump());
        EXPECT_FALSE(fs::exists(data_dir / "config.json"));
        EXPECT_NE(engine.config().locale, "fr");
    }
    // A missing root whose parents can be made is accepted and stored, but the check itself
    // creates no folder.
    json config = {{"root_dir", (home / "new" / "root").string()}};
    EXPECT_EQ(call("set_config", {{"config", config}}), "ok null");
    EXPECT_FALSE(fs::exists(home / "new")) << "the check makes nothing";
    EXPECT_EQ(engine.config().root_dir, (home / "new" / "root").string());
}

// The quoted keys that `pattern` finds in the first block of a web source that `block`
// matches.
std::set<std::string> keys_in_page(const std::string& file, const std::regex& block, const std::regex& pattern) {
    // Reads a page's source from the source tree. found[1] is the first capture of block; if block
    // does not match, the EXPECT fails and the key set is empty.
    const std::string source = read_file(fs::path(MVR_SOURCE_DIR) / file);
    std::smatch found;
    EXPECT_TRUE(std::regex_search(source, found, block)) << file;
    const std::string items = found[1];
    std::set<std::string> out;
    for (auto it = std::sregex_iterator(items.begin(), items.end(), pattern); it != std::sregex_iterator(); ++it)
        out.insert((*it)[1]);
    return out;
}

// Each key of the record is a row of the settings form or one of those the page never sends
// (`NATIVE_SETTINGS`), which a save decides here; a key in neither is a setting that the user
// cannot change.
TEST_F(CommandTest, EveryKeyOfTheSettingsIsOnTheFormOrDecidedBySetConfig) {
    // Builds a record unlike the stored one in every key: booleans flip, unsigned numbers grow by
    // one, strings get a suffix, null becomes "de", and arrays switch between empty and ["stl"].
    const json stored = config_to_value(engine.config());
    json sent = json::object();
    for (const auto& [key, value] : stored.items()) {
        // A value unlike the stored one in every key.
        if (value.is_boolean()) {
            sent[key] = !value.get<bool>();
        } else if (value.is_number_unsigned()) {
            sent[key] = value.get<std::uint64_t>() + 1;
        } else if (value.is_string()) {
            sent[key] = value.get<std::string>() + "-altro";
        } else if (value.is_null()) {
            sent[key] = "de";
        } else if (value.is_array()) {
            sent[key] = value.empty() ? json::array({"stl"}) : json::array();
        } else {
            ADD_FAILURE() << "no other value known for " << key;
        }
    }
    ASSERT_EQ(call("set_config", {{"config", sent}}), "ok null");
    const json saved = config_to_value(load_config(data_dir / "config.json", "unused"));
    std::set<std::string> decided;
    for (const auto& [key, value] : saved.items())
        if (value != sent[key]) decided.insert(key);
    EXPECT_EQ(decided, keys_in_page("web/src/lib/settings.js", std::regex(R"(NATIVE_SETTINGS = \[([^\]]*)\])"),
                                    std::regex(R"('([a-z_]+)')")));

    // The form's keys come from the FIELDS array.
    const std::set<std::string> on_form =
        keys_in_page("web/src/lib/components/SettingsView.svelte", std::regex(R"(const FIELDS = \[([^;]*)\];)"),
                     std::regex(R"(\bkey: '([a-z_]+)')"));
    for (const auto& [key, value] : stored.items())
        EXPECT_EQ(on_form.count(key) + decided.count(key), 1u) << key << " on the form, decided here, or neither";
    // Every form key must exist in the stored record.
    for (const std::string& key : on_form) EXPECT_TRUE(stored.contains(key)) << "the form's " << key;
}

TEST_F(CommandTest, SetConfigRefusesRecordsThatDoNotRead) {
    // Each record fails to read: no root_dir, a numeric root_dir, a negative interval, an unknown
    // download kind, or not an object at all. The bridge rejects each one with a string naming
    // set_config, and no file is written.
    for (const json& config :
         {json{{"poll_interval_min", 5}}, json{{"root_dir", 3}}, json{{"root_dir", "/x"}, {"poll_interval_min", -1}},
          json{{"root_dir", "/x"}, {"download_kinds", {"gif"}}}, json("text")}) {
        auto a = call("set_config", {{"config", config}});
        EXPECT_EQ(a.rfind("err \"", 0), 0u) << config << " " << a;
        EXPECT_NE(a.find("set_config"), std::string::npos) << a;
    }
    EXPECT_FALSE(fs::exists(data_dir / "config.json"));
}

// ---- session and sync ----

TEST_F(CommandTest, SessionCommandsHandOverToTheEngine) {
    // With nobody signed in, restore answers null.
    EXPECT_EQ(call("restore_session"), "ok null");
    // A wrong password answers InvalidCredentials with no detail. engine.logins records every
    // attempt, the failed one included, with " remember" appended when remember is true.
    EXPECT_EQ(call("login", {{"email", "a@b.it"}, {"password", "wrong"}, {"remember", true}}),
              R"(err {"kind":"InvalidCredentials"})");
    EXPECT_EQ(call("login", {{"email", "a@b.it"}, {"password", "secret"}, {"remember", false}}),
              R"(ok {"email":"a@b.it"})");
    EXPECT_EQ(engine.logins(), (std::vector<std::string>{"a@b.it remember", "a@b.it"}));
    // After a login, restore returns the signed-in user.
    EXPECT_EQ(call("restore_session"), R"(ok {"email":"a@b.it"})");
    EXPECT_EQ(call("logout"), "ok null");
    EXPECT_EQ(call("logout"), "ok null");  // nobody signed in
    EXPECT_TRUE(host.events.empty());      // neither tray:logout nor session:restored

    // Sign-out and restore errors pass through unchanged. The string "true" for remember is
    // rejected by the bridge, which names the argument.
    engine.set_sign_out_error(AppError::keychain("voce bloccata"));
    EXPECT_EQ(call("logout"), R"(err {"kind":"Keychain","detail":"voce bloccata"})");
    engine.set_restore_error(AppError::network("rete assente"));
    EXPECT_EQ(call("restore_session"), R"(err {"kind":"Network","detail":"rete assente"})");
    auto a = call("login", {{"email", "a@b.it"}, {"password", "secret"}, {"remember", "true"}});
    EXPECT_NE(a.find("remember"), std::string::npos) << a;
}

TEST_F(CommandTest, PollNowRunsEvenWhenPausedAndReportsClashesBeforeAnswering) {
    // Without a session there is no cycle result and no event.
    EXPECT_EQ(call("poll_now"), R"(err {"kind":"NoSession"})");
    EXPECT_TRUE(host.events.empty());

    EXPECT_EQ(call("set_polling_paused", {{"paused", true}}), "ok null");
    engine.set_cycle_result(json::array({{{"codice", "J1"}}}));
    engine.set_collisions(json::array({{{"file", "a"}}, {{"file", "b"}}}));
    std::string answer;
    // The reply records "answer" into host.events under the host's mutex, so the test can check
    // that the pause event and the collision alert come before the answer.
    invoke_handler(env, "poll_now", json::object(), Reply("poll_now", [&](bool ok, const std::string& t) {
                       std::lock_guard<std::mutex> l(host.m);
                       answer = t;
                       host.events.push_back("answer");
                   }));
    EXPECT_EQ(answer, R"([{"codice":"J1"}])");
    EXPECT_EQ(host.events, (std::vector<std::string>{"polling:changed true",
                                                     R"(alert:collision [{"file":"a"},{"file":"b"}])", "answer"}));
    // Unknown extra keys in the arguments are ignored.
    EXPECT_EQ(call("is_polling_paused", {{"unrelated", 1}, {"keys", "x"}}), "ok true");
    // The count of 2 includes the first call, which answered NoSession.
    EXPECT_EQ(engine.cycles(), 2);

    // With no collisions, the poll emits no alert event.
    engine.set_collisions(json::array());
    host.events.clear();
    EXPECT_EQ(call("poll_now"), R"(ok [{"codice":"J1"}])");
    EXPECT_TRUE(host.events.empty());
}

TEST_F(CommandTest, PartnerOutputsAndHistoryDownload) {
    EXPECT_EQ(call("list_partner_outputs"), "ok []");
    engine.set_partner_outputs(json::array({{{"nome", "out.stl"}}}));
    EXPECT_EQ(call("list_partner_outputs"), R"(ok [{"nome":"out.stl"}])");
    // A Db error from the engine passes through as the answer.
    engine.set_partner_outputs_error(AppError::db("tabella bloccata"));
    EXPECT_EQ(call("list_partner_outputs"), R"(err {"kind":"Db","detail":"tabella bloccata"})");

    EXPECT_EQ(call("download_all_history"), "ok null");
    EXPECT_EQ(call("download_all_history"), "ok null");
    // Each call starts a history download; the engine counts them.
    EXPECT_EQ(engine.history_downloads(), 2);
}

TEST_F(CommandTest, UpdateCommandsWithoutAnUpdateService) {
    EXPECT_EQ(call("check_update"), "ok null");
    // Without an update service, check_update has nothing to report, and apply_update refuses with
    // the detail "none_ready".
    EXPECT_EQ(call("apply_update"), R"(err {"kind":"Update","detail":"none_ready"})");
}

}  // namespace
}  // namespace mvr::shell
