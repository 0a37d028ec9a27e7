/*
 * Tests the catalogue against fixed facts: the service keys in byte order, the permission counts
 * per service, the naming rule for every permission and its two exceptions, and the default sets
 * in their stored order. Each test gets its own freshly built catalogue from the fixture.
 */
#include "manifest/catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace mvr::manifest {
namespace {

using Strings = std::vector<std::string>;

class CatalogueTest : public testing::Test {
protected:
    PermissionCatalogue cat = build_permission_catalogue();
    // at() makes an unknown key fail the test with std::out_of_range instead of inserting an empty
    // manifest.
    const ServiceManifest& m(const std::string& key) { return cat.at(key); }
    // Dereferences default_set without a check; every manifest has one, as the naming-rule test
    // asserts.
    Strings members(const std::string& key) { return m(key).default_set->set_members; }
};

// std::map yields its keys in byte-wise order, so "core" precedes "core:app" and "deep-link"
// precedes "dialog".
TEST_F(CatalogueTest, SixteenManifestsInByteOrder) {
    Strings keys;
    for (const auto& [k, v] : cat) keys.push_back(k);
    EXPECT_EQ(keys, (Strings{"autostart", "core", "core:app", "core:event", "core:image", "core:menu", "core:path",
                             "core:resources", "core:tray", "core:webview", "core:window", "deep-link", "dialog",
                             "notification", "opener", "updater"}));
}

TEST_F(CatalogueTest, PermissionCountsPerService) {
    const std::pair<const char*, size_t> counts[] = {
        {"autostart", 6},   {"core", 0},          {"core:app", 30},     {"core:event", 8},
        {"core:image", 10}, {"core:menu", 44},    {"core:path", 16},    {"core:resources", 2},
        {"core:tray", 24},  {"core:webview", 36}, {"core:window", 156}, {"deep-link", 8},
        {"dialog", 10},     {"notification", 32}, {"opener", 7},        {"updater", 8},
    };
    size_t total = 0, commands = 0;
    for (const auto& [key, n] : counts) {
        EXPECT_EQ(m(key).permission_map.size(), n) << key;
        total += m(key).permission_map.size();
    }
    // Counts the allow- permissions whose single allowed command, hyphenated, matches their id.
    // allow-ask (command message) and allow-default-urls (no command) fail this match and are not
    // counted.
    for (const auto& [key, manifest] : cat)
        for (const auto& [id, p] : manifest.permission_map)
            if (id.rfind("allow-", 0) == 0 && p.commands_allow.size() == 1 && id == "allow-" + [&] {
                    std::string s = p.commands_allow[0];
                    std::replace(s.begin(), s.end(), '_', '-');
                    return s;
                }())
                ++commands;
    // 2 × 196 command permissions, plus the 4 dialog ask/confirm permissions, plus opener's URL
    // permission, gives 397.
    EXPECT_EQ(total, 397u);
    EXPECT_EQ(commands, 196u);  // one allow- named after each command
}

TEST_F(CatalogueTest, EveryPermissionFollowsTheNamingRuleOrIsAKnownException) {
    for (const auto& [key, manifest] : cat) {
        bool seen_deny = false;
        for (const auto& [id, p] : manifest.permission_map) {
            SCOPED_TRACE(key + " " + id);
            EXPECT_EQ(p.permission_id, id);
            EXPECT_FALSE(p.permission_description || p.scope_deny || p.target_platforms || p.permission_version);
            // A permission names at most one command, and the URL permission names none.
            EXPECT_LE(p.commands_allow.size() + p.commands_deny.size(), 1u);
            bool allow = id.rfind("allow-", 0) == 0;
            EXPECT_TRUE(allow || id.rfind("deny-", 0) == 0);
            // Because "a" sorts before "d", the map places every allow- entry before any deny-
            // entry; seen_deny catches any break in that order.
            EXPECT_FALSE(allow && seen_deny);  // every allow- before every deny-
            seen_deny = seen_deny || !allow;
            EXPECT_TRUE(allow ? p.commands_deny.empty() : p.commands_allow.empty());
            // Only the opener's URL permission has an allow scope.
            EXPECT_EQ(p.scope_allow.has_value(), id == "allow-default-urls");
        }
        EXPECT_TRUE(manifest.set_map.empty()) << key;
        EXPECT_FALSE(manifest.global_scope_schema) << key;
        ASSERT_TRUE(manifest.default_set) << key;
        EXPECT_EQ(manifest.default_set->set_id, "default");
        EXPECT_EQ(manifest.default_set->set_description, "");
    }
    // Byte order: a name sorts before its own continuations, "-" before letters.
    const auto& tray = m("core:tray").permission_map;
    Strings ids;
    // Walks forward from allow-set-icon for four entries to show the byte order among names that
    // share a prefix.
    for (auto it = tray.find("allow-set-icon"); it != tray.end() && ids.size() < 4; ++it)
        ids.push_back(it->first + "=" + (it->second.commands_allow.empty() ? "" : it->second.commands_allow[0]));
    EXPECT_EQ(ids, (Strings{"allow-set-icon=set_icon", "allow-set-icon-as-template=set_icon_as_template",
                            "allow-set-icon-with-as-template=set_icon_with_as_template", "allow-set-menu=set_menu"}));
}

TEST_F(CatalogueTest, ExceptionsOfDialogAndOpener) {
    const auto& dialog = m("dialog").permission_map;
    // ask and confirm map onto the message command, just as message itself does.
    for (const char* id : {"allow-ask", "allow-confirm", "allow-message"})
        EXPECT_EQ(dialog.at(id).commands_allow, Strings{"message"}) << id;
    for (const char* id : {"deny-ask", "deny-confirm", "deny-message"})
        EXPECT_EQ(dialog.at(id).commands_deny, Strings{"message"}) << id;

    const Permission& urls = m("opener").permission_map.at("allow-default-urls");
    EXPECT_TRUE(urls.commands_allow.empty());
    EXPECT_TRUE(urls.commands_deny.empty());
    ASSERT_TRUE(urls.scope_allow);
    // The vector of scope objects is converted to a JSON array so that order and content are
    // compared in one step.
    EXPECT_EQ(nlohmann::json(*urls.scope_allow),
              nlohmann::json::parse(R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])"));
    EXPECT_FALSE(urls.scope_deny);
}

TEST_F(CatalogueTest, DefaultSetsKeepTheirStoredOrder) {
    EXPECT_EQ(members("core"), (Strings{"core:path:default", "core:event:default", "core:window:default",
                                        "core:webview:default", "core:app:default", "core:image:default",
                                        "core:resources:default", "core:menu:default", "core:tray:default"}));
    EXPECT_EQ(members("dialog"), (Strings{"allow-message", "allow-save", "allow-open"}));
    EXPECT_EQ(members("opener"), (Strings{"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}));
    EXPECT_EQ(members("deep-link"), Strings{"allow-get-current"});
    EXPECT_EQ(members("core:event"), (Strings{"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}));
    EXPECT_EQ(members("autostart"), (Strings{"allow-enable", "allow-disable", "allow-is-enabled"}));
    EXPECT_EQ(members("updater"),
              (Strings{"allow-check", "allow-download", "allow-install", "allow-download-and-install"}));
    Strings app = members("core:app");
    ASSERT_EQ(app.size(), 8u);
    EXPECT_EQ(app[0], "allow-version");
    EXPECT_EQ(app[1], "allow-name");
    EXPECT_EQ(app[3], "allow-identifier");
    EXPECT_EQ(app[7], "allow-supports-multiple-windows");

    // Set sizes, and how much of each service they cover.
    const std::tuple<const char*, size_t, size_t> sizes[] = {
        {"core:webview", 4, 18}, {"core:window", 28, 78},  {"core:app", 8, 15},      {"deep-link", 1, 4},
        {"core:menu", 22, 22},   {"core:tray", 12, 12},    {"notification", 16, 16}, {"core:path", 8, 8},
        {"core:image", 5, 5},    {"core:resources", 1, 1},
    };
    for (const auto& [key, in_set, commands] : sizes) {
        EXPECT_EQ(members(key).size(), in_set) << key;
        // Holds only for services with no permissions beyond the command pairs; dialog and opener
        // have extras.
        EXPECT_EQ(m(key).permission_map.size(), 2 * commands) << key;
        // Here the members are plain permission ids of the same manifest, unlike core's members,
        // which name other manifests' sets.
        for (const auto& id : members(key))  // members are allow- permissions of the same manifest
            EXPECT_EQ(m(key).permission_map.count(id), 1u) << key << " " << id;
    }
    Strings opener = members("opener");
    // The opener's default set leaves out the path-opening permission, even though that permission
    // exists.
    EXPECT_EQ(std::count(opener.begin(), opener.end(), "allow-open-path"), 0);
}

}  // namespace
}  // namespace mvr::manifest
