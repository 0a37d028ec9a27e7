/*
 * Tests the update service against a live release source on 127.0.0.1. Each fixture hook records
 * what the service did: updater builds, announcements, notices, the installed package bytes and
 * program ends. Hooks also return whatever failures the test has set. A case publishes a release,
 * sets fault flags, then drives check, apply, the tray item or the loop and compares the records
 * with the captured update log.
 */
#include "update/update_service.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <mutex>

#include "support/target_log_capture.h"
#include "update/update_testing.h"

namespace mvr::update {
namespace {
using namespace testing;

class UpdateServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skips the test when MVR_TEST_KEYS is unset, since the source's certificate and the
        // minisign key both depend on that folder.
        MVR_NEED_TEST_KEYS();
        source = std::make_unique<ReleaseSource>();
    }

    // Serves `version` with a package signed by the test key (or a signature over other bytes).
    void publish(const std::string& version, const std::optional<std::string>& notes, bool good_signature = true) {
        std::string pkg = "package of " + version;
        // A bad signature is a real signature over different bytes, so it parses as a signature
        // but fails against the served package.
        std::string sig = source->signer.sign(good_signature ? pkg : pkg + " (other)");
        // Absent notes are published as JSON null, which the service must turn back into an empty
        // optional.
        std::string n = notes ? "\"" + *notes + "\"" : "null";
        source->set(R"({"version":")" + version + R"(","notes":)" + n + R"(,"platforms":{"linux-x86_64":{"url":")" +
                        source->package_url() + R"(","signature":")" + sig + R"("}}})",
                    pkg);
    }
    // An empty release text makes the source answer 204, which the updater reads as no update.
    void publish_nothing() { source->set_release(""); }

    UpdateHooks hooks() {
        UpdateHooks h;
        // Counts every build so tests can tell whether a check ran at all. broken_config makes the
        // build fail the way an unusable configuration would.
        h.make_updater = [this]() -> Result<Updater> {
            ++updater_builds;
            if (broken_config) return AppError::io("configurazione inutilizzabile");
            return Updater::build(source->updater_config());
        };
        h.emit_available = [this](const UpdateInfo& i) { emitted.push_back(update_info_json(i)); };
        h.notify = [this](const std::string& t, const std::string& b) -> std::optional<std::string> {
            notices.push_back(t + " | " + b);
            return notice_failure;
        };
        h.ui_lang = [this] { return lang; };
        // Stands in for the real install: it reads the package through its descriptor, which must
        // still be readable at install time, then fails with install_failure if one is set.
        h.install = [this](const PendingUpdate& p) -> Result<void> {
            installed.push_back(read_fd(p.package.fd()));
            if (install_failure) return AppError::io(*install_failure);
            return ok();
        };
        h.end_program = [this] { ++ended; };
        return h;
    }

    std::unique_ptr<ReleaseSource> source;
    std::atomic<int> updater_builds{0};
    bool broken_config = false;
    // Index 1 is the language whose texts are English in these tests; index 0 gives the Italian
    // texts.
    std::size_t lang = 1;
    std::vector<std::string> emitted, notices, installed;
    std::optional<std::string> install_failure, notice_failure;
    int ended = 0;
    test::TargetLogCapture log{logs::kUpdate};
};

TEST_F(UpdateServiceTest, FoundUpdateIsKeptAnnouncedAndNotified) {
    publish("0.3.0", "fixes");
    UpdateService s(hooks());
    EXPECT_EQ(s.check_and_download_update(), "0.3.0");
    EXPECT_TRUE(s.has_pending_update());
    EXPECT_EQ(emitted, std::vector<std::string>{R"({"version":"0.3.0","notes":"fixes"})"});
    EXPECT_EQ(notices, std::vector<std::string>{
                           "Update available | Version 0.3.0 is ready. To apply it just restart the app, not the PC "
                           "(a few seconds): tray menu → \"Update app\"."});
    // The update log target receives the success line at info level.
    EXPECT_NE(log.text().find("info aggiornamento 0.3.0 scaricato, pronto da installare"), std::string::npos);
    auto pending = s.state().take();
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->version, "0.3.0");
    EXPECT_EQ(read_fd(pending->package.fd()), "package of 0.3.0");
    // The package waits in a file of its own that only this user can read, and that has no
    // name another account could take over while it waits.
    struct stat st {};
    // The waiting package is checked by descriptor, because it has no path.
    ASSERT_EQ(::fstat(pending->package.fd(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A link count of 0 means the file has already been removed from every directory while it
    // stays open.
    EXPECT_EQ(st.st_nlink, 0u);
}

TEST_F(UpdateServiceTest, NoticeFollowsTheLanguageAndNotesMayBeMissing) {
    publish("0.3.0", std::nullopt);
    lang = 0;
    UpdateService s(hooks());
    EXPECT_EQ(s.check_and_download_update(), "0.3.0");
    EXPECT_EQ(emitted, std::vector<std::string>{R"({"version":"0.3.0","notes":null})"});
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0],
              "Aggiornamento disponibile | La versione 0.3.0 è pronta. Per applicarla basta riavviare "
              "l'app, non il PC (pochi secondi): menu tray → «Aggiorna app».");
    EXPECT_EQ(update_notice_title(4), "Aktualisierung verfügbar");
    EXPECT_EQ(update_notice_body(3, "1.0.0").rfind("La version 1.0.0 est prête. Pour", 0), 0u);
}

TEST_F(UpdateServiceTest, ANoticeThatFailsIsLoggedAndTheUpdateWaits) {
    publish("0.3.0", "fixes");
    // The control characters are logged escaped, as the expected text with literal backslashes
    // shows.
    notice_failure = "nessun servizio di notifica\r\n";
    UpdateService s(hooks());
    EXPECT_EQ(s.check_and_download_update(), "0.3.0");
    EXPECT_TRUE(s.has_pending_update());
    EXPECT_NE(log.text().find("warning notifica aggiornamento fallita: nessun servizio di notifica\\r\\n"),
              std::string::npos)
        << log.text();
}

TEST_F(UpdateServiceTest, BadSignatureIsDroppedAndTheWaitingUpdateStays) {
    publish("0.3.0", "fixes");
    UpdateService s(hooks());
    ASSERT_EQ(s.check_and_download_update(), "0.3.0");
    // The second release fails its signature check, so nothing new is announced and the already
    // verified 0.3.0 is not replaced.
    publish("0.3.1", "more", false);
    EXPECT_EQ(s.check_and_download_update(), std::nullopt);
    EXPECT_EQ(emitted.size(), 1u);
    EXPECT_EQ(notices.size(), 1u);
    EXPECT_NE(log.text().find("warning download aggiornamento 0.3.1 fallito: firma non valida"), std::string::npos)
        << log.text();
    auto pending = s.state().take();
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->version, "0.3.0");
}

TEST_F(UpdateServiceTest, LaterCheckReplacesTheWaitingUpdate) {
    UpdateService s(hooks());
    publish("0.3.0", "a");
    EXPECT_EQ(s.check_and_download_update(), "0.3.0");
    publish("0.3.1", "b");
    EXPECT_EQ(s.check_and_download_update(), "0.3.1");
    EXPECT_EQ(emitted.size(), 2u);
    EXPECT_EQ(notices.size(), 2u);
    EXPECT_EQ(s.state().take()->version, "0.3.1");
}

// Covers four ways to find nothing: a 204 answer, a version equal to the running 0.2.9, unreadable
// JSON, and a failing updater build. Each logs one debug line and leaves no trace elsewhere.
TEST_F(UpdateServiceTest, NothingFoundOnlyLogsAtDebugLevel) {
    UpdateService s(hooks());
    publish_nothing();
    EXPECT_EQ(s.check_and_download_update(), std::nullopt);
    publish("0.2.9", "same");
    EXPECT_EQ(s.check_and_download_update(), std::nullopt);
    source->set_release("{");
    EXPECT_EQ(s.check_and_download_update(), std::nullopt);
    broken_config = true;
    EXPECT_EQ(s.check_and_download_update(), std::nullopt);
    EXPECT_EQ(log.text(),
              "debug nessun aggiornamento disponibile\n"
              "debug nessun aggiornamento disponibile\n"
              "debug check aggiornamenti fallito: descrizione della release non valida: JSON illeggibile\n"
              "debug updater non disponibile: configurazione inutilizzabile\n");
    EXPECT_TRUE(emitted.empty());
    EXPECT_TRUE(notices.empty());
    EXPECT_FALSE(s.has_pending_update());
}

TEST_F(UpdateServiceTest, ApplyInstallsTheWaitingUpdateAndEndsTheProgram) {
    UpdateService s(hooks());
    auto none = s.apply_pending_update();
    ASSERT_FALSE(none);
    // Without a waiting update the error has kind Update and carries the none_ready code, not Io.
    EXPECT_EQ(serialize_app_error(none.error()), R"({"kind":"Update","detail":"none_ready"})");

    publish("0.3.0", "fixes");
    ASSERT_TRUE(s.check_and_download_update());
    EXPECT_TRUE(s.apply_pending_update());
    EXPECT_EQ(installed, std::vector<std::string>{"package of 0.3.0"});
    EXPECT_EQ(ended, 1);
    EXPECT_FALSE(s.has_pending_update());
    EXPECT_NE(log.text().find("info aggiornamento 0.3.0 installato, riavvio l'app"), std::string::npos);
}

TEST_F(UpdateServiceTest, FailedInstallDiscardsTheUpdateAndKeepsRunning) {
    UpdateService s(hooks());
    publish("0.3.0", "fixes");
    ASSERT_TRUE(s.check_and_download_update());
    install_failure = "disco pieno";
    auto r = s.apply_pending_update();
    ASSERT_FALSE(r);
    // An install failure comes back as Io with the hook's text unchanged, and the program is not
    // ended.
    EXPECT_EQ(r.error(), AppError::io("disco pieno"));
    EXPECT_EQ(ended, 0);
    EXPECT_FALSE(s.has_pending_update());
    // The failed update was taken before installing, so a second apply finds nothing.
    EXPECT_EQ(s.apply_pending_update().error(), AppError::update(kNoneReadyCode));
}

TEST_F(UpdateServiceTest, TrayItemChecksInstallsOrSaysNothingWasFound) {
    // The tray item's failure warning goes to the shell's log target, not the update target.
    test::TargetLogCapture shell_log(logs::kLib);
    UpdateService s(hooks());
    publish_nothing();
    s.tray_update_app();
    EXPECT_EQ(notices, std::vector<std::string>{"Mevrano Fetchwell | No update available."});

    publish("0.3.0", "fixes");
    s.tray_update_app();  // finds and announces, installs nothing
    EXPECT_EQ(notices.size(), 2u);
    EXPECT_TRUE(installed.empty());
    EXPECT_TRUE(s.has_pending_update());

    install_failure = "archivio rovinato";
    // The install fails, so there is one installed attempt but no new notice.
    s.tray_update_app();  // installs the waiting one, which fails: a warning, no notice
    EXPECT_EQ(installed.size(), 1u);
    EXPECT_EQ(notices.size(), 2u);
    EXPECT_EQ(shell_log.text(), "warning apply update fallito: archivio rovinato\n");

    install_failure.reset();
    s.tray_update_app();  // nothing waits: it checks again and announces
    ASSERT_TRUE(s.has_pending_update());
    s.tray_update_app();
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(no_update_body(0), "Nessun aggiornamento disponibile.");
    EXPECT_EQ(no_update_body(2), "No hay actualizaciones disponibles.");
}

TEST_F(UpdateServiceTest, LoopWaitsThenChecksAndSkipsWhileAnUpdateWaits) {
    UpdateService s(hooks());
    publish("0.3.0", "fixes");
    std::vector<long> waits;
    std::vector<int> builds_at_wait;
    run_update_loop(s, [&](std::chrono::seconds d) {
        waits.push_back(static_cast<long>(d.count()));
        builds_at_wait.push_back(updater_builds.load());
        // The sleeper says go on three times and stop at the fourth wait, so the loop runs one
        // first delay plus three intervals.
        return waits.size() < 4;
    });
    EXPECT_EQ(waits, (std::vector<long>{15, 21600, 21600, 21600}));
    // The first check finds the update; while it waits, the later passes do not check.
    EXPECT_EQ(builds_at_wait, (std::vector<int>{0, 1, 1, 1}));
    EXPECT_EQ(emitted.size(), 1u);
}

TEST_F(UpdateServiceTest, LoopChecksAgainWhenNothingWaits) {
    UpdateService s(hooks());
    publish_nothing();
    int passes = 0;
    // Sleeps answer go, go, stop. So the loop does 15 s, a check, 21600 s, a check, then a final
    // wait that stops it: two builds.
    run_update_loop(s, [&](std::chrono::seconds) { return ++passes < 3; });
    EXPECT_EQ(updater_builds.load(), 2);
}

TEST_F(UpdateServiceTest, BackgroundLoopStopsDuringItsFirstWait) {
    UpdateService s(hooks());
    auto start = std::chrono::steady_clock::now();
    {
        // With no sleeper, the loop waits the real 15 s. Destroying it must cut that wait short
        // well within the 10 s bound, before any check runs.
        UpdateLoop loop(s);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(updater_builds.load(), 0);
}

}  // namespace
}  // namespace mvr::update
