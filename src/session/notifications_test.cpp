/*
 * Checks the localized notice texts, the clash keys, and how notices and the collision event
 * follow the settings, including when showing or emitting fails.
 */
#include "session/notifications.h"

#include <gtest/gtest.h>

using mvr::UiLang;

// Only a count of exactly 1 takes the singular text. Both 0 and the largest 64-bit count take the
// plural, with every digit printed.
TEST(NotificationTexts, NewFilesSingularAndPlural) {
    EXPECT_EQ(mvr::new_files_text(UiLang::De, 1), "✓ 1 neue Datei heruntergeladen");
    EXPECT_EQ(mvr::new_files_text(UiLang::Fr, 12), "✓ 12 nouveaux fichiers téléchargés");
    EXPECT_EQ(mvr::new_files_text(UiLang::It, 0), "✓ 0 nuovi file scaricati");
    EXPECT_EQ(mvr::new_files_text(UiLang::En, 18446744073709551615ull), "✓ 18446744073709551615 new files downloaded");
    EXPECT_EQ(mvr::new_files_text(UiLang::Es, 1), "✓ 1 archivo nuevo descargado");
}

TEST(NotificationTexts, CollisionsHaveNoSingular) {
    EXPECT_EQ(mvr::collisions_text(UiLang::En, 1),
              "1 files in conflict (same name, different content). Open the MVR job.");
    EXPECT_EQ(mvr::collisions_text(UiLang::It, 3),
              "3 file in conflitto (stesso nome, contenuto diverso). Apri la scheda MVR.");
}

#include <mutex>

#include "session/app_state.h"
#include "support/log_capture.h"
#include "support/recording_events.h"
#include "support/sha256_hex.h"
#include "support/temp_dir.h"

namespace {
// Each harness has its own temporary home and app state. set() writes both settings under the
// config lock, and the notify functions read them on each call, so a change applies from the next
// call on.
struct Harness {
    mvr::test::TempDir home;
    std::unique_ptr<mvr::AppState> state = std::move(mvr::build_app_state(home.path()).value());
    mvr::test::RecordingEventSink events;
    mvr::test::RecordingNotifier notifier;
    mvr::Runtime runtime;
    mvr::AppHandle app{*state, events, notifier, runtime};
    void set(bool notifications, std::optional<std::string> locale) {
        auto config = state->config.lock();
        config->notifications = notifications;
        config->locale = std::move(locale);
    }
};
}  // namespace

TEST(StandingClashes, TheKeyIsTheHashOfTheDistinctPathsInOrderEachEndedByANul) {
    // Each path with its NUL is nine bytes, so two make 18. The length is passed because a string
    // built from the bare literal would stop at the first NUL. The duplicate b path counts once,
    // and a sorts before b.
    const std::string joined("/r/a.stl\0/r/b.stl\0", 18);
    EXPECT_EQ(mvr::clash_paths_key({"/r/b.stl", "/r/a.stl", "/r/b.stl"}), mvr::test::sha256_hex(joined));
}

TEST(SyncNotifications, NewFilesFollowTheLocaleAtOnce) {
    Harness h;
    h.set(true, "de-CH");
    mvr::notify_new_files(h.app, 1);
    // A locale with no texts of its own gives the English body, as the second notice shows.
    h.set(true, "qaa-BR");
    mvr::notify_new_files(h.app, 4);
    auto shown = h.notifier.shown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].title, "Mevrano Fetchwell");
    EXPECT_EQ(shown[0].body, "✓ 1 neue Datei heruntergeladen");
    EXPECT_EQ(shown[1].body, "✓ 4 new files downloaded");

    mvr::test::LogCapture logs;
    h.notifier.fail_with("no daemon\n");
    mvr::notify_new_files(h.app, 2);
    // The notifier's error is escaped before it is logged, so its newline appears as a backslash
    // and n.
    EXPECT_TRUE(logs.has("warning mvr_fetchwell_lib: notifica fallita: no daemon\\n"));
}

TEST(SyncNotifications, ClashReport) {
    Harness h;
    h.set(true, "en");
    mvr::report_collisions(h.app, {});
    EXPECT_TRUE(h.events.events().empty());
    EXPECT_TRUE(h.notifier.shown().empty());

    const std::vector<mvr::CollisionItem> one = {{"a.stl", "/r/a.stl"}};
    mvr::report_collisions(h.app, one);
    ASSERT_EQ(h.events.named("alert:collision").size(), 1u);
    EXPECT_EQ(h.events.named("alert:collision")[0].payload, R"([{"filename":"a.stl","path":"/r/a.stl"}])");
    ASSERT_EQ(h.notifier.shown().size(), 1u);
    EXPECT_EQ(h.notifier.shown()[0].body, "1 files in conflict (same name, different content). Open the MVR job.");

    // Notifications off: the page still learns of it.
    h.set(false, "en");
    mvr::report_collisions(h.app, one);
    EXPECT_EQ(h.events.named("alert:collision").size(), 2u);
    EXPECT_EQ(h.notifier.shown().size(), 1u);

    mvr::test::LogCapture logs;
    h.set(true, "it");
    h.notifier.fail_with("busy");
    // A failing event sink is not logged, because the emit result is discarded; the notifier's
    // failure still gets a warning.
    h.events.fail_with("no page");
    mvr::report_collisions(h.app, one);
    EXPECT_TRUE(logs.has("warning mvr_fetchwell_lib: notifica conflitto fallita: busy"));
    EXPECT_EQ(logs.count("no page"), 0u);
}
