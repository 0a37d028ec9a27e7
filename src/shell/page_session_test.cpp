// What each page of the window gets back and what outlives it, without a window: a page is a
// number, its listeners are ids, and the deliveries are what the shell would run in it.
#include "shell/page_session.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "api/interface_records.h"
#include "session/events.h"
#include "session/notifications.h"

namespace mvr::shell {
namespace {

using Deliveries = std::vector<PageSession::Delivery>;

// The events a delivery list carries, each as "event=payload".
std::vector<std::string> seen(const Deliveries& d) {
    std::vector<std::string> out;
    for (const auto& x : d) out.push_back(x.event + "=" + x.payload);
    return out;
}

// A page that starts as the program's does: listens to an event and answers what came back.
std::vector<std::string> listen(PageSession& s, const std::string& event, uint64_t handler = 1) {
    Deliveries back;
    s.listen(event, handler, back);
    return seen(back);
}

using V = std::vector<std::string>;
const std::string kClashA = R"([{"filename":"a.stl","path":"/r/a.stl"}])";
const std::string kClashAB = R"([{"filename":"a.stl","path":"/r/a.stl"},{"filename":"b.stl","path":"/r/b.stl"}])";
// What the engine tells after a cycle of the clashes that still stand.
std::string standing(const std::vector<std::string>& names, const std::string& remote = "remote") {
    std::vector<StandingClash> items;
    for (const auto& n : names) items.push_back({{n, "/r/" + n}, "local of " + n, remote + " of " + n});
    return standing_clashes_json(items);
}
const std::string kStandingA = standing({"a.stl"});
const std::string kStandingAB = standing({"a.stl", "b.stl"});
const std::string kStandingNone = standing({});

TEST(PageSession, BannersAndProgressGoToEveryNewListenerRowsOncePerPage) {
    PageSession s;
    s.new_page();
    // Told with nobody listening: nothing to run, all kept.
    EXPECT_TRUE(s.told("update:available", R"({"version":"9.9.9"})").empty());
    EXPECT_TRUE(s.told("alert:collision", kClashA).empty());
    EXPECT_TRUE(s.told("mirror:progress", R"({"processed":3})").empty());
    EXPECT_TRUE(s.told("sync:unfetched", R"({"count":1,"reason":null})").empty());
    EXPECT_TRUE(s.told("jobs:updated", R"([{"id":"j1"}])").empty());
    EXPECT_TRUE(s.told("polling:changed", "true").empty());

    // The main view, then the settings and the main view again: each view's listener gets
    // the banners; the rows, which outlive the views, come once in the page.
    for (int view = 0; view < 2; ++view) {
        EXPECT_EQ(listen(s, "update:available"), V{R"(update:available={"version":"9.9.9"})"}) << view;
        EXPECT_EQ(listen(s, "alert:collision"), V{"alert:collision=" + kClashA}) << view;
        EXPECT_EQ(listen(s, "jobs:updated"), view == 0 ? V{R"(jobs:updated=[{"id":"j1"}])"} : V{}) << view;
        EXPECT_EQ(listen(s, "mirror:progress"), V{R"(mirror:progress={"processed":3})"}) << view;
        EXPECT_EQ(listen(s, "sync:unfetched"), V{R"(sync:unfetched={"count":1,"reason":null})"}) << view;
        EXPECT_EQ(listen(s, "polling:changed"), V{}) << view;  // not kept: the page asks for it
    }
    // A new page gets the rows again; the history's end forgets its progress.
    s.new_page();
    EXPECT_EQ(listen(s, "jobs:updated"), V{R"(jobs:updated=[{"id":"j1"}])"});
    s.told("mirror:history-done", "null");
    EXPECT_EQ(listen(s, "mirror:progress"), V{});
}

TEST(PageSession, ASignInOrSignOutForgetsTheAccountsRowsAndClashesButNotTheUpdate) {
    for (const std::string how : {"login", "logout", "tray:logout"}) {
        PageSession s;
        s.new_page();
        s.told("update:available", R"({"version":"9.9.9"})");
        s.told("alert:collision", kClashA);
        s.told("jobs:updated", "[1]");
        s.told("mirror:progress", "{}");
        s.told("sync:unfetched", R"({"count":2,"reason":null})");
        if (how == "tray:logout")
            s.told(how, "null");
        else
            s.sent(how);
        s.new_page();
        EXPECT_EQ(listen(s, "update:available"), V{R"(update:available={"version":"9.9.9"})"}) << how;
        EXPECT_EQ(listen(s, "alert:collision"), V{}) << how;
        EXPECT_EQ(listen(s, "jobs:updated"), V{}) << how;
        EXPECT_EQ(listen(s, "mirror:progress"), V{}) << how;
        EXPECT_EQ(listen(s, "sync:unfetched"), V{}) << how;
    }
}

TEST(PageSession, TheClashBannerFollowsTheClashesThatStand) {
    PageSession s;
    s.new_page();
    s.told("alert:collision", kClashA);
    s.sent("logout");
    s.sent("login");
    Deliveries back;
    s.listen("alert:collision", 7, back);
    EXPECT_TRUE(back.empty());
    // The first cycle of the new session finds the same clash known: the banner comes back,
    // live to the view that listens.
    EXPECT_EQ(seen(s.told(events::kStandingClashes, kStandingA)), V{"alert:collision=" + kStandingA});
    // The same clashes again: nothing new to tell.
    EXPECT_TRUE(s.told(events::kStandingClashes, kStandingA).empty());
    // One more: the new summary.
    EXPECT_EQ(seen(s.told(events::kStandingClashes, kStandingAB)), V{"alert:collision=" + kStandingAB});
    // All resolved: a new view shows no banner.
    EXPECT_TRUE(s.told(events::kStandingClashes, kStandingNone).empty());
    EXPECT_EQ(listen(s, "alert:collision"), V{});
    // The clashes a cycle has just reported are the ones that stand: not told twice.
    EXPECT_EQ(seen(s.told("alert:collision", kClashAB)), V(2, "alert:collision=" + kClashAB));  // two listeners
    EXPECT_TRUE(s.told(events::kStandingClashes, kStandingAB).empty());
}

// Thousands of clashes that stand: the engine's summary holds their count and the first names,
// not every path, and a summary the page dismissed stays dismissed while the same clashes stand.
TEST(PageSession, ManyStandingClashesTravelAsTheirSummary) {
    std::vector<std::string> names;
    for (int i = 0; i < 5000; ++i) names.push_back("clash-" + std::to_string(i) + "-of-a-long-file-name.stl");
    const std::string many = standing(names);
    EXPECT_LT(many.size(), 1024u);
    EXPECT_NE(many.find(R"("count":5000)"), std::string::npos);
    names.pop_back();
    const std::string fewer = standing(names);
    EXPECT_NE(fewer, many);

    PageSession s;
    s.new_page();
    Deliveries back;
    s.listen("alert:collision", 7, back);
    EXPECT_EQ(seen(s.told(events::kStandingClashes, many)), V{"alert:collision=" + many});
    const std::string key = nlohmann::json::parse(many).at("key").get<std::string>();
    s.emitted(kPlaceEvent, R"({"tab":"coda","dismissed":[")" + key + R"("]})");
    s.new_page();
    EXPECT_EQ(listen(s, "alert:collision"), V{});
    EXPECT_TRUE(s.told(events::kStandingClashes, many).empty());
    // Other clashes: shown again.
    EXPECT_EQ(seen(s.told(events::kStandingClashes, fewer)), V{"alert:collision=" + fewer});
}

TEST(PageSession, ADismissedClashListStaysDismissedWhileItStands) {
    PageSession s;
    s.new_page();
    s.told("alert:collision", kClashAB);
    s.emitted(kPlaceEvent, R"({"tab":"log","dismissed":["/r/a.stl","/r/b.stl"]})");
    // A new page (after a hide), or a new view: not shown again, not by a later cycle either.
    s.new_page();
    EXPECT_EQ(listen(s, "alert:collision"), V{});
    EXPECT_TRUE(s.told(events::kStandingClashes, kStandingAB).empty());
    EXPECT_TRUE(s.told(events::kStandingClashes, kStandingA).empty());
    // A clash the user has not dismissed brings the banner back.
    const std::string c = R"([{"filename":"c.stl","path":"/r/c.stl"}])";
    EXPECT_EQ(seen(s.told("alert:collision", c)), V{"alert:collision=" + c});
    // Once none stands, the dismissal is forgotten: the same path clashing anew shows again.
    s.told(events::kStandingClashes, kStandingNone);
    EXPECT_EQ(seen(s.told("alert:collision", kClashA)), V{"alert:collision=" + kClashA});
}

// A dismissal holds for the clash the user saw: that path with those digests on both sides. The
// platform then lists another file (another id, other content) at the same path: the new clash
// brings the banner back, as its list and as the summary after it, and so does the user's file
// changed while it still clashes.
TEST(PageSession, ADismissalHoldsForTheClashTheUserSawNotALaterOneAtItsPath) {
    PageSession s;
    s.new_page();
    Deliveries back;
    s.listen("alert:collision", 7, back);
    // A cycle finds the clash: its list, then the summary of the same clashes, held quietly.
    EXPECT_EQ(seen(s.told("alert:collision", kClashA)), V{"alert:collision=" + kClashA});
    EXPECT_TRUE(s.told(events::kStandingClashes, kStandingA).empty());
    s.emitted(kPlaceEvent, R"({"tab":"coda","dismissed":["/r/a.stl"]})");
    // Dismissed: not on a new page, not after the next cycle, not once the page moves on.
    s.new_page();
    EXPECT_EQ(listen(s, "alert:collision"), V{});
    EXPECT_TRUE(s.told(events::kStandingClashes, kStandingA).empty());
    s.emitted(kPlaceEvent, R"({"tab":"log","dismissed":[]})");
    s.new_page();
    EXPECT_EQ(listen(s, "alert:collision"), V{});

    // Another file at the same path: a new clash, shown live; the summary after it is what a new
    // page shows.
    s.new_page();
    s.listen("alert:collision", 8, back);
    EXPECT_EQ(seen(s.told("alert:collision", kClashA)), V{"alert:collision=" + kClashA});
    const std::string other = standing({"a.stl"}, "another remote");
    EXPECT_TRUE(s.told(events::kStandingClashes, other).empty());
    s.new_page();
    EXPECT_EQ(listen(s, "alert:collision"), V{"alert:collision=" + other});

    // Dismissed in turn; then the user's file changes and still clashes: shown again.
    const std::string other_key = nlohmann::json::parse(other).at("key").get<std::string>();
    s.emitted(kPlaceEvent, R"({"tab":"coda","dismissed":[")" + other_key + R"(","/r/a.stl"]})");
    EXPECT_TRUE(s.told(events::kStandingClashes, other).empty());
    std::vector<StandingClash> changed{{{"a.stl", "/r/a.stl"}, "the user's new edit", "another remote of a.stl"}};
    const std::string edited = standing_clashes_json(changed);
    s.new_page();
    EXPECT_EQ(listen(s, "alert:collision"), V{});
    s.listen("alert:collision", 9, back);
    EXPECT_EQ(seen(s.told(events::kStandingClashes, edited)), V(2, "alert:collision=" + edited));
}

TEST(PageSession, ThePlaceGoesToTheNextPageWithoutAPassword) {
    PageSession s;
    s.new_page();
    EXPECT_EQ(listen(s, kPlaceEvent), V{});
    s.emitted(kPlaceEvent, R"({"view":"login","email":"a@b.c","password":"secret"})");
    s.emitted("something:else", R"({"view":"main"})");
    s.emitted(kPlaceEvent, "not json");  // ignored: the last good place stays
    EXPECT_EQ(s.place(), R"({"email":"a@b.c","view":"login"})");
    s.new_page();
    EXPECT_EQ(listen(s, kPlaceEvent), V{std::string(kPlaceEvent) + "=" + s.place()});
    // Kept through a sign-out too: the typed e-mail belongs to the sign-in page.
    s.sent("logout");
    s.new_page();
    EXPECT_EQ(listen(s, kPlaceEvent).size(), 1u);
}

TEST(PageSession, TheTraysOpenSettingsWaitsForAPageThatListensAndHasItsSession) {
    PageSession s;
    s.new_page();
    EXPECT_TRUE(s.told("tray:open-settings", "null").empty());  // no page listens
    s.new_page();
    Deliveries back;
    s.listen("tray:open-settings", 3, back);
    EXPECT_TRUE(back.empty());  // the session is not answered yet
    Deliveries after;
    ASSERT_TRUE(s.answered(s.page(), "restore_session", true, "null", after));
    EXPECT_EQ(seen(after), V{"tray:open-settings=null"});
    // Given once.
    after.clear();
    s.answered(s.page(), "restore_session", true, "null", after);
    EXPECT_TRUE(after.empty());
}

TEST(PageSession, AnAnswerForAPageThatIsGoneIsDroppedButItsRowsAreKept) {
    PageSession s;
    s.new_page();
    const uint64_t old = s.page();
    s.new_page();
    Deliveries after;
    EXPECT_FALSE(s.answered(old, "poll_now", true, R"([{"id":"j2"}])", after));
    EXPECT_TRUE(s.answered(s.page(), "get_config", true, "{}", after));
    EXPECT_EQ(listen(s, "jobs:updated"), V{R"(jobs:updated=[{"id":"j2"}])"});
    // Rows the current page had in an answer are not given to it again.
    s.new_page();
    s.answered(s.page(), "poll_now", true, "[3]", after);
    EXPECT_EQ(listen(s, "jobs:updated"), V{});
}

// Both ways: an event the page listens to under a name the program never sends, and a row of
// the program's events that no page hears, each fail here.
TEST(PageEvents, ThePageListensToExactlyTheProgramsEvents) {
    std::ifstream in(std::string(MVR_SOURCE_DIR) + "/web/src/lib/bridge/index.js");
    ASSERT_TRUE(in) << "the page's bridge module";
    std::stringstream text;
    text << in.rdbuf();
    const std::string source = text.str();
    std::vector<std::string> heard;
    const std::regex subscription(R"(\b(?:on|listen)\('([a-z-]+:[a-z-]+)')");
    for (auto it = std::sregex_iterator(source.begin(), source.end(), subscription); it != std::sregex_iterator(); ++it)
        heard.push_back((*it)[1]);
    // The place the page hands itself through the shell is the one event of no engine.
    std::vector<std::string> sent{kPlaceEvent};
    for (const ProgramEvent& e : kProgramEvents) sent.emplace_back(e.name);
    std::sort(heard.begin(), heard.end());
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(heard, sent);
}

}  // namespace
}  // namespace mvr::shell
