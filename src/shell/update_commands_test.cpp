// The update commands and the tray item through the shell's bridge, against a real HTTPS
// update source and packages signed at test time.
#include <gtest/gtest.h>

#include <mutex>

#include "shell/actions.h"
#include "shell/call_registry.h"
#include "shell/command_env.h"
#include "shell/self_update.h"
#include "shell/test_host.h"
#include "support/memory_engine.h"
#include "support/temp_dir.h"
#include "update/update_testing.h"

namespace mvr::update {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using namespace testing;

// Uses the shell's own hooks, but the updater points at the test ReleaseSource. The install step
// records the package bytes and then fails when install_failure is set. The service is installed
// globally and removed in TearDown, so no test sees another's.
class UpdateCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        MVR_NEED_TEST_KEYS();
        source = std::make_unique<ReleaseSource>();

        auto hooks = shell::self_update_hooks(host, engine);
        hooks.make_updater = [this] { return Updater::build(source->updater_config()); };
        hooks.install = [this](const PendingUpdate& p) -> Result<void> {
            installed.push_back(read_fd(p.package.fd()));
            if (install_failure) return AppError::io(*install_failure);
            return ok();
        };
        shell::install_self_update(std::make_shared<UpdateService>(hooks));
    }
    void TearDown() override { shell::install_self_update(nullptr); }

    // The package text "package of <version>" is signed by the source's signer. The manifest
    // points at the source's package URL.
    void publish(const std::string& version) {
        std::string pkg = "package of " + version;
        std::string sig = source->signer.sign(pkg);
        source->set(R"({"version":")" + version + R"(","notes":"fixes","url":")" + source->package_url() +
                        R"(","signature":")" + sig + R"("})",
                    pkg);
    }

    // InlineHost runs spawned work at once, so the answer is set by the time invoke_handler
    // returns. If the handler drops the Reply, its destructor still rejects, and "unanswered"
    // never survives.
    std::string call(const std::string& command) {
        std::string answer = "unanswered";
        shell::invoke_handler(env, command, json::object(), shell::Reply(command, [&](bool ok, const std::string& t) {
                                  answer = std::string(ok ? "ok " : "err ") + t;
                              }));
        return answer;
    }

    // Members are built in declaration order. home must precede engine, and host and engine must
    // precede env, which binds both.
    test::TempDir home{"mvr-upd-cmd"};
    test::InlineHost host;
    MemoryEngine engine{home.path(), (home / "Mevrano").string()};
    shell::CommandEnv env{host, engine};
    std::unique_ptr<ReleaseSource> source;
    std::vector<std::string> installed;
    std::optional<std::string> install_failure;
};

TEST_F(UpdateCommandsTest, CheckUpdateDownloadsAnnouncesAndAnswersTheVersion) {
    // With nothing published, the check answers null and emits no event.
    EXPECT_EQ(call("check_update"), "ok null");
    EXPECT_TRUE(host.events.empty());

    publish("0.3.0");
    engine.set_locale("it");
    EXPECT_EQ(call("check_update"), R"(ok "0.3.0")");
    EXPECT_EQ(call("check_update"), R"(ok "0.3.0")");  // again while one waits: downloaded and announced again
    EXPECT_EQ(host.events, (std::vector<std::string>(2, R"(update:available {"version":"0.3.0","notes":"fixes"})")));
    ASSERT_EQ(host.notices.size(), 2u);
    // rfind(..., 0) == 0 checks only the prefix of the Italian notice.
    EXPECT_EQ(host.notices[0].rfind("Aggiornamento disponibile | La versione 0.3.0 è pronta.", 0), 0u);
}

TEST_F(UpdateCommandsTest, ApplyUpdateInstallsAndEndsTheProgramWithCodeZero) {
    // Before any check finds a release, nothing waits to be installed.
    EXPECT_EQ(call("apply_update"), R"(err {"kind":"Update","detail":"none_ready"})");
    publish("0.3.0");
    ASSERT_EQ(call("check_update"), R"(ok "0.3.0")");
    try {
        // A successful install runs end_program, host.quit(0), which throws. Reaching ADD_FAILURE
        // means the program did not end.
        call("apply_update");
        ADD_FAILURE() << "the program did not end";
    } catch (const test::QuitCalled& q) {
        EXPECT_EQ(q.code, 0);
    }
    EXPECT_EQ(installed, std::vector<std::string>{"package of 0.3.0"});
}

TEST_F(UpdateCommandsTest, FailedInstallAnswersIoAndNothingWaitsAfterwards) {
    publish("0.3.0");
    ASSERT_EQ(call("check_update"), R"(ok "0.3.0")");
    // Set after the check, so download succeeds and only the install hook fails, after recording.
    install_failure = "archivio danneggiato";
    EXPECT_EQ(call("apply_update"), R"(err {"kind":"Io","detail":"archivio danneggiato"})");
    // The failed install leaves nothing waiting, so a second apply finds none.
    EXPECT_EQ(call("apply_update"), R"(err {"kind":"Update","detail":"none_ready"})");
}

TEST_F(UpdateCommandsTest, TrayItemSaysNoUpdateInTheUsersLanguage) {
    engine.set_locale("en");
    shell::on_tray_menu_event(host, engine, "update_app");
    // The notice comes through show_notification into notify, recorded as "title | body".
    EXPECT_EQ(host.notices, std::vector<std::string>{"Mevrano Fetchwell | No update available."});

    publish("0.3.0");
    shell::on_tray_menu_event(host, engine, "update_app");  // found and announced, not installed
    EXPECT_TRUE(installed.empty());
    EXPECT_EQ(host.events.size(), 1u);
    // The second click finds the downloaded update waiting, installs it and quits.
    EXPECT_THROW(shell::on_tray_menu_event(host, engine, "update_app"), test::QuitCalled);  // now it installs
    EXPECT_EQ(installed.size(), 1u);
}

}  // namespace
}  // namespace mvr::update
