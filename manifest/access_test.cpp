/*
 * Tests the access rules resolved from the real catalogue and the main capability. A fixture
 * builds one AccessAuthority for the whole suite and checks the resolved table's size, its
 * per-service counts and its one service scope. It then runs calls that vary the command, the
 * window and the page address. Standalone tests build their own capabilities and rules to cover
 * deny entries, remote grants, resolution errors and glob matching.
 */
#include "manifest/access.h"

#include <gtest/gtest.h>

#include <set>

namespace mvr::manifest {
namespace {

// An address of the program's own content, which classify_origin marks local.
const char* const kOwnPage = "fetchwell://localhost/index.html";

class AccessTest : public testing::Test {
protected:
    // Runs once before the suite. The authority sits behind a static raw pointer that
    // TearDownTestSuite frees, and tests only read it.
    static void SetUpTestSuite() {
        PermissionCatalogue cat = build_permission_catalogue();
        AccessRules rules = resolve_capability(cat, main_window_capability());
        authority_ = new AccessAuthority(std::move(cat), std::move(rules));
    }
    static void TearDownTestSuite() { delete authority_; }
    static const AccessAuthority& auth() { return *authority_; }
    static const AccessRules& rules() { return authority_->rules(); }

private:
    static AccessAuthority* authority_;
};
AccessAuthority* AccessTest::authority_ = nullptr;

TEST_F(AccessTest, ResolvedTableHasTheGrantedCommands) {
    const auto& allowed = rules().allowed_commands;
    // 114 keys, the sum of the per-service counts below.
    EXPECT_EQ(allowed.size(), 114u);
    std::map<std::string, size_t> per_service;
    for (const auto& [key, grants] : allowed) {
        ASSERT_EQ(key.rfind("plugin:", 0), 0u) << key;
        // The service name lies between "plugin:" (7 characters) and "|".
        per_service[key.substr(7, key.find('|') - 7)]++;
        // One grant per key, except dialog|save, which the capability reaches twice.
        EXPECT_EQ(grants.size(), key == "plugin:dialog|save" ? 2u : 1u) << key;
        for (const auto& g : grants) {
            // Each grant is a copy of the capability's single grant: window "main", no web view
            // patterns, local content.
            EXPECT_FALSE(g.scope_id);
            ASSERT_EQ(g.windows.size(), 1u);
            EXPECT_EQ(g.windows[0].text(), "main");
            EXPECT_TRUE(g.webviews.empty());
            EXPECT_TRUE(g.origin.local);
        }
    }
    EXPECT_EQ(per_service, (std::map<std::string, size_t>{{"app", 8},
                                                          {"deep-link", 1},
                                                          {"dialog", 3},
                                                          {"event", 4},
                                                          {"image", 5},
                                                          {"menu", 22},
                                                          {"notification", 16},
                                                          {"opener", 2},
                                                          {"path", 8},
                                                          {"resources", 1},
                                                          {"tray", 12},
                                                          {"webview", 4},
                                                          {"window", 28}}));
    EXPECT_TRUE(rules().denied_commands.empty());
    EXPECT_TRUE(rules().command_scopes.empty());
    EXPECT_FALSE(rules().has_own_manifest);

    // Only opener gains a service-wide scope, with these four URL patterns.
    ASSERT_EQ(rules().global_scopes.size(), 1u);
    const AccessScope& opener = rules().global_scopes.at("opener");
    EXPECT_EQ(nlohmann::json(opener.allow),
              nlohmann::json::parse(R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])"));
    EXPECT_TRUE(opener.deny.empty());
}

TEST_F(AccessTest, EveryKeyOfTheTablePassesFromTheMainWindow) {
    // check passes "main" as both the window and the web view label.
    for (const auto& [key, grants] : rules().allowed_commands)
        EXPECT_EQ(auth().check(key, "main", kOwnPage), std::nullopt) << key;
}

TEST_F(AccessTest, CallsAllowedAndRefused) {
    struct Case {
        const char* command;
        const char* window;
        const char* page;
        bool allowed;
    };
    // Own commands pass from own content in any window, whatever the letter case of scheme and
    // host. "plugin:core:app|version" is refused because keys use the service name without
    // "core:". Another scheme, a port, user info or a longer host makes the page remote, where
    // even own commands are refused.
    const Case cases[] = {
        // the page's own uses of built-in services
        {"plugin:event|listen", "main", kOwnPage, true},
        {"plugin:event|unlisten", "main", kOwnPage, true},
        {"plugin:dialog|open", "main", kOwnPage, true},
        {"plugin:dialog|save", "main", kOwnPage, true},
        {"plugin:dialog|message", "main", kOwnPage, true},
        {"plugin:app|version", "main", kOwnPage, true},
        {"plugin:opener|open_url", "main", kOwnPage, true},
        {"plugin:deep-link|get_current", "main", kOwnPage, true},
        // own commands from own content go unchecked, known or not
        {"poll_now", "main", kOwnPage, true},
        {"no_such_command", "main", kOwnPage, true},
        {"poll_now", "other", "fetchwell://localhost/", true},
        {"get_config", "main", "FETCHWELL://LocalHost/index.html?x#y", true},
        // services and commands outside the rules
        {"plugin:updater|check", "main", kOwnPage, false},
        {"plugin:autostart|enable", "main", kOwnPage, false},
        {"plugin:opener|open_path", "main", kOwnPage, false},
        {"plugin:deep-link|register", "main", kOwnPage, false},
        {"plugin:window|set_title", "main", kOwnPage, false},
        {"plugin:Dialog|open", "main", kOwnPage, false},
        {"plugin:dialog|open|x", "main", kOwnPage, false},
        {"plugin:dialog", "main", kOwnPage, false},
        {"plugin:", "main", kOwnPage, false},
        {"plugin:core:app|version", "main", kOwnPage, false},
        // another window
        {"plugin:dialog|open", "settings", kOwnPage, false},
        {"plugin:dialog|open", "", kOwnPage, false},
        {"plugin:dialog|open", "Main", kOwnPage, false},
        // a page of another origin: everything refused, own commands included
        {"plugin:dialog|open", "main", "https://evil.example/index.html", false},
        {"poll_now", "main", "https://evil.example/index.html", false},
        {"poll_now", "main", "http://localhost/index.html", false},
        {"poll_now", "main", "fetchwell://localhost.evil.example/", false},
        {"poll_now", "main", "fetchwell://evil@example/", false},
        {"poll_now", "main", "fetchwell://localhost:8080/", false},
        {"poll_now", "main", "http://localhost:1420/", false},
        {"poll_now", "main", "about:blank", false},
        {"poll_now", "main", "", false},
        {"plugin:app|version", "main", "not a url", false},
    };
    // A refusal must carry the exact text built from the command.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.command << " from " << c.window << " at " << c.page);
        auto refusal = auth().check(c.command, c.window, c.page);
        if (c.allowed)
            EXPECT_EQ(refusal, std::nullopt);
        else
            EXPECT_EQ(refusal, "Command " + std::string(c.command) + " not allowed by ACL");
    }
}

TEST_F(AccessTest, PassingGrantsGoWithTheCall) {
    PageCallCheck save = auth().check_page_call("plugin:dialog|save", "main", "main", kOwnPage);
    EXPECT_FALSE(save.refusal);
    EXPECT_FALSE(save.own_command);
    // Two grants for save, in stored order.
    EXPECT_EQ(save.grants.size(), 2u);

    PageCallCheck own = auth().check_page_call("poll_now", "main", "main", kOwnPage);
    EXPECT_FALSE(own.refusal);
    EXPECT_TRUE(own.own_command);
    EXPECT_TRUE(own.grants.empty());

    // A web view label alone may carry a grant only through a web view pattern; there is none.
    EXPECT_TRUE(auth().check_page_call("plugin:dialog|open", "other", "main", kOwnPage).refusal);
    EXPECT_FALSE(auth().check_page_call("plugin:dialog|open", "main", "other", kOwnPage).refusal);
}

TEST(AccessRules, DenyEntriesWinAndRemoteGrantsMatchTheirPattern) {
    PermissionCatalogue cat = build_permission_catalogue();
    Capability deny;
    deny.windows = {"main"};
    deny.permissions = {"dialog:default", "dialog:deny-open"};
    // dialog:deny-open adds a deny grant that outweighs the allow from dialog:default.
    AccessAuthority denied(cat, resolve_capability(cat, deny));
    EXPECT_EQ(denied.check("plugin:dialog|open", "main", kOwnPage), "Command plugin:dialog|open not allowed by ACL");
    EXPECT_EQ(denied.check("plugin:dialog|save", "main", kOwnPage), std::nullopt);

    // Rules built directly to get a grant that carries a remote address pattern.
    AccessRules remote;
    CommandGrant g;
    // "ma?n" matches "main".
    g.windows = {*GlobPattern::compile("ma?n")};
    g.origin.local = false;
    g.origin.remote_url = GlobPattern::compile("https://*.example/*");
    remote.allowed_commands["plugin:app|version"].push_back(g);
    AccessAuthority auth(cat, std::move(remote));
    EXPECT_EQ(auth.check("plugin:app|version", "main", "https://app.example/x"), std::nullopt);
    EXPECT_TRUE(auth.check("plugin:app|version", "main", "https://app.other/x"));
    EXPECT_TRUE(auth.check("plugin:app|version", "main", kOwnPage));  // a remote grant serves no local page

    Capability unknown;
    unknown.windows = {"main"};
    unknown.permissions = {"dialog:allow-nothing"};
    EXPECT_THROW(resolve_capability(cat, unknown), std::runtime_error);
    // "default" has no colon, so split throws.
    unknown.permissions = {"default"};
    EXPECT_THROW(resolve_capability(cat, unknown), std::runtime_error);
    Capability bad_pattern;
    // The unclosed class makes compile_all throw.
    bad_pattern.windows = {"ma[in"};
    EXPECT_THROW(resolve_capability(cat, bad_pattern), std::runtime_error);
}

TEST(GlobPattern, MatchesLabels) {
    // "[]]x" makes the first "]" a member, and "*a*b" exercises backtracking over the second star.
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"main", "main", true}, {"main", "mainx", false},  {"main", "Main", false},    {"*", "", true},
        {"*", "any", true},     {"m*n", "main", true},     {"m*n", "mai", false},      {"?ain", "main", true},
        {"?ain", "ain", false}, {"[mn]ain", "nain", true}, {"[!m]ain", "main", false}, {"[a-c]x", "bx", true},
        {"[]]x", "]x", true},   {"*a*b", "xaxxb", true},   {"*a*b", "xaxxbc", false},  {"", "", true},
    };
    for (const auto& [pattern, text, want] : cases) {
        auto g = GlobPattern::compile(pattern);
        ASSERT_TRUE(g) << pattern;
        EXPECT_EQ(g->matches(text), want) << pattern << " ~ " << text;
    }
    // "[!]" fails because the "]" after "!" is a member, leaving the class unclosed.
    for (const char* bad : {"[", "ma[in", "[!]", "[!"}) EXPECT_FALSE(GlobPattern::compile(bad)) << bad;
}

}  // namespace
}  // namespace mvr::manifest
