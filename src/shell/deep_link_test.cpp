/*
 * Drives the deep-link code through its public functions. It checks the URL and launch parsers
 * against tables of cases and the job-folder search against real folders with set modification
 * times. It also runs the link actions through a recording host and an in-memory engine, then
 * checks the host's entries, the cycle count and the captured log lines. The action and launch
 * tests build a fresh Links fixture each time, with new temporary folders, log capture, host and
 * engine.
 */
#include "shell/deep_link.h"

#include "api/interface_records.h"

#include "platform/single_instance.h"
#include "shell/test_host.h"
#include "shell/texts.h"
#include "support/memory_engine.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>

namespace mvr::shell {
namespace {
namespace fs = std::filesystem;
using Entries = std::vector<std::string>;

TEST(DeepLinkParse, PartsAsAUrlParserReadsThem) {
    struct Case {
        const char* url;
        bool parsed;
        const char* action;
        const char* codice;
        std::optional<std::string> tenant;
    };
    const Case cases[] = {
        {"mvr://open-folder/AB12C?tenant=lab1", true, "open-folder", "AB12C", "lab1"},
        {"MVR://force-sync/AB12C", true, "force-sync", "AB12C", std::nullopt},  // scheme lower-cased
        {"mvr://Force-Sync/x", true, "Force-Sync", "x", std::nullopt},          // host keeps its case
        {"mvr://open-folder/AB12C/more/parts", true, "open-folder", "AB12C", std::nullopt},
        {"mvr://open-folder", true, "open-folder", "", std::nullopt},
        {"mvr://open-folder/", true, "open-folder", "", std::nullopt},
        {"mvr:open-folder/AB12C", true, "", "", std::nullopt},  // no authority, no slash
        {"mvr:/AB12C", true, "", "AB12C", std::nullopt},
        {"mvr:///AB12C", true, "", "AB12C", std::nullopt},
        {"mvr://a/A%20B?tenant=", true, "a", "A%20B", ""},  // escapes kept; empty tenant
        {"mvr://a/A B", true, "a", "A%20B", std::nullopt},
        {"mvr://a/./x/../AB12C", true, "a", "AB12C", std::nullopt},
        {"mvr://a/x?x=1&tenant=lab+%C3%A8&tenant=two", true, "a", "x", "lab è"},
        {"mvr://a/x?tenant", true, "a", "x", ""},
        {"mvr://a/x#tenant=frag", true, "a", "x", std::nullopt},
        {"  mvr://a/x\t \n", true, "a", "x", std::nullopt},
        {"mvr://user@a:80/x", true, "a", "x", std::nullopt},
        {"mvr://a:port/x", false, "", "", std::nullopt},
        {"mvr://a b/x", false, "", "", std::nullopt},
        {"mvr://a|b/x", false, "", "", std::nullopt},
        {"https://open-folder/AB12C", false, "", "", std::nullopt},  // another scheme
        {"open-folder/AB12C", false, "", "", std::nullopt},
        {"", false, "", "", std::nullopt},
    };
    for (const auto& c : cases) {
        auto l = parse_deep_link(c.url);
        // ASSERT rather than EXPECT: a row whose parse outcome is wrong ends the test before its
        // fields are read.
        ASSERT_EQ(l.has_value(), c.parsed) << c.url;
        if (!l) continue;
        EXPECT_EQ(l->action, c.action) << c.url;
        EXPECT_EQ(l->codice, c.codice) << c.url;
        EXPECT_EQ(l->tenant, c.tenant) << c.url;
    }
}

// Only a launch of exactly two arguments carries a link: the program path and a URL whose scheme
// matches a listed one regardless of case. The link comes back as written.
TEST(DeepLinkParse, SecondLaunchCarriesALinkOnlyAsTheOneArgument) {
    const std::vector<std::string> schemes{"mvr"};
    EXPECT_EQ(link_of_launch({"/p", "mvr://force-sync/X"}, schemes), "mvr://force-sync/X");
    EXPECT_EQ(link_of_launch({"/p", "MVR://force-sync/X"}, schemes), "MVR://force-sync/X");
    EXPECT_FALSE(link_of_launch({"/p"}, schemes));
    EXPECT_FALSE(link_of_launch({"/p", "mvr://a/b", "mvr://c/d"}, schemes));
    EXPECT_FALSE(link_of_launch({"/p", "https://x/y"}, schemes));
    EXPECT_FALSE(link_of_launch({"/p", "--flag"}, schemes));
}

// Root is only a path under the temporary folder until a test creates it. The act method runs the
// handler and then host.wait(), and the checks read the host and the log after that.
struct Links {
    test::TempDir dir;
    test::TempDir logdir;
    test::LogCapture cap{logdir.path()};
    test::RecordingHost host;
    fs::path root = dir.path() / "root";
    MemoryEngine engine{dir.path() / "data", root.string()};

    fs::path mkdir(const std::string& rel) {
        fs::create_directories(root / rel);
        return root / rel;
    }
    void act(const char* url) {
        handle_deep_link_url(host, engine, url);
        host.wait();
    }
};

// Backdates the modification time by seconds_ago on the file clock, so a larger value makes the
// folder older.
void set_mtime(const fs::path& p, int seconds_ago) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
}

// Other/AB12C is set 100 seconds old and the month folder 50, so the month folder wins. Moving
// Other/AB12C to 10 seconds old makes it the newer one and the answer.
TEST(FindJobFolder, OneOrThreeLevelsDownLatestWins) {
    Links t;
    EXPECT_FALSE(find_job_folder(t.root, "AB12C"));  // no root at all
    auto month = t.mkdir("Lab/2025/03/AB12C");
    EXPECT_EQ(find_job_folder(t.root, "AB12C"), month);
    t.mkdir("AB12C");               // directly in the root: never
    t.mkdir("Lab/2025/AB12C");      // two levels down: never
    t.mkdir(".mvr/2025/03/AB12C");  // hidden folders are not searched
    EXPECT_EQ(find_job_folder(t.root, "AB12C"), month);
    auto one = t.mkdir("Other/AB12C");
    set_mtime(one, 100);
    set_mtime(month, 50);
    EXPECT_EQ(find_job_folder(t.root, "AB12C"), month);
    set_mtime(one, 10);
    EXPECT_EQ(find_job_folder(t.root, "AB12C"), one);
    for (const char* bad : {"AB12", "AB12CD", "AB-2C", "../xx", "", "AB12\xc3"})
        EXPECT_FALSE(find_job_folder(t.root, bad)) << bad;
}

// Both folders get the same time, so neither is newer. The expected answer is the last of them in
// the order the directory listing gives, rebuilt below by listing N and each of its subfolders.
TEST(FindJobFolder, EqualTimesTheLaterCandidateWins) {
    Links t;
    auto a = t.mkdir("N/2024/12/QQ111");
    auto b = t.mkdir("N/2025/01/QQ111");
    auto now = fs::file_time_type::clock::now();
    fs::last_write_time(a, now);
    fs::last_write_time(b, now);
    auto found = find_job_folder(t.root, "QQ111");
    ASSERT_TRUE(found);
    // Listing order decides which is later; either way the answer is one of the two and
    // stable with respect to the candidate order.
    std::vector<fs::path> order;
    for (const auto& y : fs::directory_iterator(t.root / "N"))
        for (const auto& m : fs::directory_iterator(y.path())) order.push_back(m.path() / "QQ111");
    EXPECT_EQ(*found, order.back());
}

// A found folder is opened. A code without a folder notifies in the engine's locale, Italian here,
// and then opens the root. A link without a code opens the root, creating it first, and logs no
// not-found line.
TEST(DeepLinkAction, OpenFolderFoundMissingAndWithoutCode) {
    Links t;
    t.engine.set_tenant(std::string("lab1"));
    auto job = t.mkdir("N/2025/03/AB12C");
    t.act("mvr://open-folder/AB12C?tenant=lab1");
    EXPECT_EQ(t.host.entries(), (Entries{"open " + job.string()}));
    EXPECT_TRUE(t.cap.contains(R"(INFO mvr_fetchwell_lib: deep link: open-folder codice=AB12C tenant=Some("lab1"))"));

    // Clears the host's record so the next expectations see only the second link.
    t.host.log.clear();
    t.engine.set_locale(std::string("it"));
    t.act("mvr://open-folder/AB12");
    EXPECT_EQ(t.host.entries(), (Entries{"notify Mevrano Fetchwell: " + job_folder_missing_body(Lang::It, "AB12"),
                                         "open " + t.root.string()}));
    EXPECT_TRUE(t.cap.contains("deep link open-folder: cartella di AB12 non trovata\n"));
    EXPECT_TRUE(t.cap.contains("deep link: open-folder codice=AB12 tenant=None\n"));

    Links u;
    u.act("mvr://open-folder");
    EXPECT_EQ(u.host.entries(), (Entries{"open " + u.root.string()}));
    EXPECT_TRUE(fs::is_directory(u.root));  // created before opening
    EXPECT_FALSE(u.cap.contains("non trovata"));
}

// A link whose tenant differs from the signed-in one notifies, logs both tenants and runs no
// mirror cycle.
TEST(DeepLinkAction, TenantMismatchStopsEverything) {
    Links t;
    t.engine.set_tenant(std::string("lab1"));
    t.engine.set_cycle_result(nlohmann::ordered_json::array());
    t.act("mvr://force-sync/AB12C?tenant=lab2");
    EXPECT_EQ(t.host.entries(), (Entries{"notify Mevrano Fetchwell: " + tenant_mismatch_body(lang_of(std::nullopt))}));
    EXPECT_EQ(t.engine.cycles(), 0);
    EXPECT_TRUE(t.cap.contains("WARN mvr_fetchwell_lib: deep link di altro tenant: link=lab2 utente=lab1\n"));
}

// With nobody signed in, the link's tenant is not compared and the cycle still runs; its failure
// is logged and nothing reaches the host. A forced sync runs even while paused, and only a
// successful cycle emits jobs:updated with the stored rows.
TEST(DeepLinkAction, ForceSyncRunsEvenWhenPausedAndOnlyEmitsOnSuccess) {
    Links t;
    t.act("mvr://force-sync/AB12C?tenant=lab9");  // nobody signed in: no tenant check, the cycle fails
    EXPECT_TRUE(t.host.entries().empty());
    EXPECT_EQ(t.engine.cycles(), 1);
    EXPECT_TRUE(t.cap.contains("WARN mvr_fetchwell_lib: deep link force-sync fallito: "));

    t.engine.set_paused(true);
    // A whole row: its members reach the page in declaration order, not sorted.
    std::vector<JobRow> rows{{"AB12C", "00000001-0000-4000-8000-000000000001", "Corona", "in lavorazione", 2,
                              "2025-03-04T10:00:00+00:00", std::string("/r/Lab/2025/03/AB12C")}};
    t.engine.set_cycle_result(nlohmann::ordered_json::parse(write_json(rows)));
    t.act("mvr://force-sync/AB12C");
    EXPECT_EQ(t.host.entries(), (Entries{"emit jobs:updated " + write_json(rows)}));
    // The serialised row must begin with codice and then job_id, the declaration order of JobRow.
    EXPECT_EQ(write_json(rows).rfind(R"([{"codice":"AB12C","job_id":)", 0), 0u);
}

// Action names match case-sensitively, so Force-Sync is logged as unknown, as is the empty action
// of mvr:nothing. A link of another scheme is dropped with no log line naming it.
TEST(DeepLinkAction, UnknownActionsAndOtherSchemes) {
    Links t;
    t.act("mvr://Force-Sync/AB12C");
    t.act("mvr:nothing");
    t.act("https://force-sync/AB12C");
    EXPECT_TRUE(t.host.entries().empty());
    EXPECT_EQ(t.engine.cycles(), 0);
    EXPECT_TRUE(t.cap.contains("WARN mvr_fetchwell_lib: deep link non riconosciuto: Force-Sync\n"));
    EXPECT_TRUE(t.cap.contains("WARN mvr_fetchwell_lib: deep link non riconosciuto: \n"));
    EXPECT_FALSE(t.cap.contains("https"));
}

// The main window is shown for every second launch, even when it carries no usable link: no link,
// two links, or a handed-over link split in two.
TEST(SecondLaunch, ShowsTheWindowWhateverTheArguments) {
    Links t;
    on_second_launch(t.host, t.engine, {"/p"});
    on_second_launch(t.host, t.engine, {"/p", "mvr://a/b", "mvr://c/d"});
    // A bar in a handed-over link splits it into two arguments.
    auto launch =
        platform::decode_hand_over(platform::encode_hand_over({"/w", {"/p", "mvr://open-folder/AB12C?x=|y"}}));
    on_second_launch(t.host, t.engine, launch.args);
    EXPECT_EQ(t.host.entries(), (Entries{"show", "show", "show"}));
}

}  // namespace
}  // namespace mvr::shell
