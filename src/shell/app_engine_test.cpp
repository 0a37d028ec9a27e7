// The program's engine through the bridge: a real application state on a temporary home,
// signed in against the HTTPS backend stand-in.
#include "shell/app_engine.h"
#include "shell/call_registry.h"
#include "shell/command_env.h"
#include "shell/deep_link.h"
#include "shell/test_host.h"

#include "config/config.h"
#include "credentials/keychain.h"
#include "support/backend_stub.h"
#include "support/keychain_lock.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace mvr::shell {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// The same address names the stub's user and the keychain entry. SetUp and TearDown both forget
// it, so a saved login from one test cannot leak into the next.
const char* kEmail = "lab@example.com";

class AppEngineTest : public ::testing::Test {
protected:
    // XDG_CONFIG_HOME is set before build_app_state, so the state's settings land in the temporary
    // home.
    void SetUp() override {
        setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        stub.add_user({kEmail, "pw", "Anna", "0f5e4f0c-3a43-4e8f-9c39-1a2b3c4d5e6f", "lab-anna"});
        ASSERT_TRUE(forget_credentials(kEmail).ok());
        AppStateOptions o;
        o.api_base = stub.api_base();
        auto built = build_app_state(home.path(), o);
        ASSERT_TRUE(built.ok()) << app_error_message(built.error());
        engine = std::make_unique<AppEngine>(std::move(built).value(), host);
        env = std::make_unique<CommandEnv>(CommandEnv{host, *engine});
    }
    // The engine is reset first, which stops its runtime before the keychain entry is removed and
    // the environment is restored.
    void TearDown() override {
        engine.reset();
        (void)forget_credentials(kEmail);
        unsetenv("XDG_CONFIG_HOME");
    }

    // The answer lives in a shared string because the Reply's sink can be called from a task
    // thread. host.wait() lets the spawned commands finish first. "unanswered" remains if the sink
    // is never called.
    std::string call(const std::string& command, const json& args = json::object()) {
        auto answer = std::make_shared<std::string>("unanswered");
        invoke_handler(*env, command, args, Reply(command, [answer](bool ok, const std::string& t) {
            *answer = std::string(ok ? "ok " : "err ") + t;
        }));
        host.wait();
        return *answer;
    }
    // poll_now over one job file whose name a different local file already has.
    std::string poll_with_a_clash() {
        stub.host_file("c.stl", "solid c");
        auto item = stub.job_item("00000000-0000-4000-8000-000000000003", "00000001-0000-4000-8000-000000000002", "J-2",
                                  "c.stl", "solid c");
        stub.set_jobs_page(std::nullopt, json::array({item}), std::nullopt);
        fs::path local = fs::path(engine->root_dir()) / item.at("suggested_local_path").get<std::string>();
        fs::create_directories(local.parent_path());
        std::ofstream(local) << "another file of the same name";
        return call("poll_now");
    }
    // Prefix match: rfind at position 0 is true only when the entry starts with prefix.
    bool logged(const std::string& prefix) {
        for (const auto& e : host.entries())
            if (e.rfind(prefix, 0) == 0) return true;
        return false;
    }

    // Declared first and destroyed last, so the keychain stays locked for the whole test,
    // including TearDown. host is declared before engine and env, so it outlives them.
    test::KeychainLock keychain_lock;
    test::TempDir home{"mvr-engine"};
    test::BackendStub stub;
    test::RecordingHost host;
    std::unique_ptr<AppEngine> engine;
    std::unique_ptr<CommandEnv> env;
};

// This covers restore with nothing saved, a poll before sign-in, a wrong password, and then a good
// login.
TEST_F(AppEngineTest, SignInPollAndSignOut) {
    EXPECT_EQ(call("restore_session"), "ok null");
    EXPECT_EQ(call("poll_now"), R"(err {"kind":"NoSession"})");
    EXPECT_EQ(call("login", {{"email", kEmail}, {"password", "no"}, {"remember", false}}),
              R"(err {"kind":"InvalidCredentials"})");

    auto user = call("login", {{"email", kEmail}, {"password", "pw"}, {"remember", false}});
    ASSERT_EQ(user.rfind("ok ", 0), 0u) << user;
    EXPECT_EQ(json::parse(user.substr(3)).at("email"), kEmail);
    EXPECT_EQ(engine->signed_in_tenant(), "lab-anna");

    stub.host_file("a.stl", "solid a");
    stub.host_file("b.stl", "solid b");
    stub.set_jobs_page(std::nullopt,
                       json::array({stub.job_item("00000000-0000-4000-8000-000000000001",
                                                  "00000001-0000-4000-8000-000000000001", "J-1", "a.stl", "solid a"),
                                    stub.job_item("00000000-0000-4000-8000-000000000002",
                                                  "00000001-0000-4000-8000-000000000001", "J-1", "b.stl", "solid b")}),
                       std::nullopt);
    // The two items share one job, so the poll returns a single job row whose folder holds the
    // downloaded file.
    auto first = call("poll_now");
    ASSERT_EQ(first.rfind("ok ", 0), 0u) << first;
    auto jobs = json::parse(first.substr(3));
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].at("codice"), "J-1");
    fs::path folder = jobs[0].at("folder").get<std::string>();
    EXPECT_TRUE(fs::exists(folder / "a.stl"));
    EXPECT_FALSE(logged("emit alert:collision"));

    EXPECT_EQ(call("list_partner_outputs"), "ok []");
    // After logout the tenant is gone and polling fails again with NoSession.
    EXPECT_EQ(call("logout"), "ok null");
    EXPECT_EQ(engine->signed_in_tenant(), std::nullopt);
    EXPECT_EQ(call("poll_now"), R"(err {"kind":"NoSession"})");
}

TEST_F(AppEngineTest, PollNowReportsClashes) {
    ASSERT_EQ(call("login", {{"email", kEmail}, {"password", "pw"}, {"remember", false}}).rfind("ok ", 0), 0u);
    auto answer = poll_with_a_clash();
    ASSERT_EQ(answer.rfind("ok ", 0), 0u) << answer;
    EXPECT_TRUE(logged("emit alert:collision [{")) << testing::PrintToString(host.entries());
}

// The member names of the first record in a JSON text, in the order the text has them.
std::vector<std::string> members(const std::string& text) {
    // Nested arrays are walked through their first element, so "[[{...}]]" yields the members of
    // the inner record. Any other value yields an empty list.
    json v = json::parse(text);
    while (v.is_array() && !v.empty()) v = json(v.front());
    std::vector<std::string> out;
    if (v.is_object())
        for (const auto& [k, _] : v.items()) out.push_back(k);
    return out;
}

// Every result and event with more than one member reaches the page with its members in
// the order its record gives them.
TEST_F(AppEngineTest, RecordsReachThePageInDeclarationOrder) {
    using Names = std::vector<std::string>;
    // The expected order of a job row. The poll result and the jobs:updated event must both match
    // it.
    const Names job_row{"codice", "job_id", "form_nome", "stato", "file_count", "updated_at", "folder"};
    // Returns the payload text of the first entry with the prefix, or "null" when there is none.
    // The members of "null" are an empty list, so a missing event fails the comparison.
    auto payload = [&](const std::string& prefix) -> std::string {
        for (const auto& e : host.entries())
            if (e.rfind(prefix, 0) == 0) return e.substr(prefix.size());
        return "null";
    };

    auto user = call("login", {{"email", kEmail}, {"password", "pw"}, {"remember", false}});
    ASSERT_EQ(user.rfind("ok ", 0), 0u) << user;
    EXPECT_EQ(members(user.substr(3)), (Names{"email", "nome", "tenant_id", "tenant_slug"}));
    EXPECT_EQ(members(call("get_config").substr(3)), members(config_to_json(default_config("/r"))));

    auto jobs = poll_with_a_clash();
    ASSERT_EQ(jobs.rfind("ok ", 0), 0u) << jobs;
    EXPECT_EQ(members(jobs.substr(3)), job_row);
    EXPECT_EQ(members(payload("emit alert:collision ")), (Names{"filename", "path"}));

    // The force-sync link is what emits jobs:updated with a job row.
    handle_deep_link_url(host, *engine, "mvr://force-sync/J-2");
    EXPECT_EQ(members(payload("emit jobs:updated ")), job_row);

    stub.host_file("report.pdf", "partner report");
    stub.set_outputs_page(std::nullopt,
                          json::array({{{"job_output_file_id", "00000005-0000-4000-8000-000000000001"},
                                        {"job_id", "00000001-0000-4000-8000-000000000002"},
                                        {"job_item_codice", "J-2"},
                                        {"filename", "report.pdf"},
                                        {"suggested_local_path", "Lab/_da-partner/report.pdf"},
                                        {"tipo", "report"},
                                        {"partner_nome", "Partner Lab"},
                                        {"url", stub.base_url() + "/files/report.pdf"},
                                        {"size_bytes", 14},
                                        {"sha256", test::BackendStub::sha256_hex("partner report")},
                                        {"caricato_at", "2026-12-01T08:00:00+00:00"}}}),
                          std::nullopt);
    // The poll fetches the partner output before the listing reads it.
    ASSERT_EQ(call("poll_now").rfind("ok ", 0), 0u);
    EXPECT_EQ(members(call("list_partner_outputs").substr(3)),
              (Names{"job_output_file_id", "job_id", "codice", "partner_nome", "tipo", "filename", "local_path",
                     "caricato_at", "scaricato_at"}));

    // The command answers at once. The loop then waits up to 500 × 20 ms = 10 s for either final
    // event before it reads the progress event.
    EXPECT_EQ(call("download_all_history"), "ok null");
    for (int i = 0; i < 500 && !logged("emit mirror:history-done") && !logged("emit mirror:history-error"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // This one's text has its own order: "downloaded" first.
    EXPECT_EQ(members(payload("emit mirror:progress ")), (Names{"downloaded", "processed"}));
}

TEST_F(AppEngineTest, HistoryDownloadAnswersAtOnceAndReportsByEvents) {
    EXPECT_EQ(call("download_all_history"), "ok null");
    // Nobody is signed in: the task ends with its error event.
    for (int i = 0; i < 500 && !logged("emit mirror:history-error"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(logged("emit mirror:history-error")) << testing::PrintToString(host.entries());
}

TEST_F(AppEngineTest, SettingsAreSavedAndInstalled) {
    auto got = json::parse(call("get_config").substr(3));
    EXPECT_EQ(got.at("root_dir"), (home / "Mevrano").string());
    EXPECT_TRUE(got.at("locale").is_null());

    // Only the first take returns true.
    EXPECT_TRUE(engine->take_tray_hint());
    EXPECT_FALSE(engine->take_tray_hint());
    json config = got;
    config["locale"] = "es";
    // The page asks to clear the hint flag, but the saved settings still hold true, so set_config
    // does not undo a hint already taken.
    config["tray_hint_shown"] = false;
    EXPECT_EQ(call("set_config", {{"config", config}}), "ok null");
    EXPECT_EQ(engine->locale(), "es");
    auto saved = load_config(engine->data_dir() / "config.json", "unused");
    EXPECT_EQ(saved.locale, "es");
    EXPECT_TRUE(saved.tray_hint_shown);
}

}  // namespace
}  // namespace mvr::shell
