/*
 * Checks the assembled context against the build constants and against fixed expectations for the
 * window, the services, the security defaults, the icon, the files and the access rules. It also
 * checks that run_on_big_stack runs work on another thread, passes results and exceptions back,
 * and can build the context. The context tests share one context, built once per suite and read
 * only through a const reference.
 */
#include "manifest/app_context.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>
#include <stdexcept>

#include "build_settings.h"
#include "icons/window_icon.h"
#include "manifest/big_stack.h"

namespace mvr::manifest {
namespace {

class AppContextTest : public testing::Test {
protected:
    // Built once for the whole suite and freed in TearDownTestSuite; the tests reach it only
    // through the const ctx(), so none of them can change what another sees.
    static void SetUpTestSuite() { ctx_ = new AppContext(build_app_context(embedded_files())); }
    static void TearDownTestSuite() { delete ctx_; }
    static const AppContext& ctx() { return *ctx_; }

private:
    static AppContext* ctx_;
};
AppContext* AppContextTest::ctx_ = nullptr;

TEST_F(AppContextTest, IdentityAndPackageFacts) {
    EXPECT_EQ(ctx().config.product_name, "Mevrano Fetchwell");
    EXPECT_EQ(ctx().config.identifier, build::kAppIdentifier);
    const auto& p = ctx().package;
    EXPECT_EQ(p.name, "Mevrano Fetchwell");
    // The version constant must parse to 0.2.9 with both string parts empty.
    EXPECT_EQ(p.version, (SemVer{0, 2, 9, "", ""}));
    EXPECT_EQ(p.version.to_string(), "0.2.9");
    EXPECT_EQ(p.authors, build::kAuthors);
    EXPECT_EQ(p.description, "Mevrano Fetchwell \xE2\x80\x94 desktop app for auto-downloading 3D job files");
    EXPECT_EQ(p.package_name, "mvr-fetchwell");
}

TEST_F(AppContextTest, OneMainWindowWithItsSizes) {
    ASSERT_EQ(ctx().config.windows.size(), 1u);
    const WindowConfig* w = ctx().window("main");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->url, "index.html");
    EXPECT_EQ(w->title, "Mevrano Fetchwell");
    EXPECT_EQ(w->width, 960);
    EXPECT_EQ(w->height, 640);
    EXPECT_EQ(w->min_width, 720);
    EXPECT_EQ(w->min_height, 480);
    EXPECT_TRUE(w->visible && w->focus && w->resizable && w->maximizable && w->decorations);
    EXPECT_FALSE(w->skip_taskbar || w->center || w->fullscreen || w->maximized || w->always_on_top);
    // Lookup is case-sensitive, so a differently cased label finds nothing.
    EXPECT_EQ(ctx().window("Main"), nullptr);
}

TEST_F(AppContextTest, ServiceSettingsHoldDeepLinkAndUpdaterOnly) {
    const auto& s = ctx().config.services;
    ASSERT_TRUE(s.is_object());
    // Exactly two services; the updater object holds just its endpoints and its key.
    EXPECT_EQ(s.size(), 2u);
    EXPECT_EQ(s.at("deep-link"), nlohmann::json::parse(R"({"desktop":{"schemes":["mvr"]}})"));
    const auto& updater = s.at("updater");
    EXPECT_EQ(updater.size(), 2u);
    EXPECT_EQ(ctx().deep_link_schemes(), std::vector<std::string>{"mvr"});
    EXPECT_EQ(ctx().updater_endpoints(),
              std::vector<std::string>{std::string(build::kPlatformUrl) + "/desktop/latest.json"});
    EXPECT_EQ(ctx().updater_pubkey(), build::kUpdatePubkey);
}

TEST_F(AppContextTest, SecurityBuildAndPackagingSections) {
    const auto& c = ctx().config;
    EXPECT_FALSE(c.security.csp || c.security.dev_csp);
    EXPECT_TRUE(c.security.headers.empty());
    EXPECT_FALSE(c.security.freeze_prototype || c.security.asset_protocol_enabled || c.security.isolation);
    EXPECT_FALSE(c.with_global_script_object);
    EXPECT_EQ(c.build.dev_url.scheme, "http");
    EXPECT_EQ(c.build.dev_url.host, "localhost");
    EXPECT_EQ(c.build.dev_url.port, 1420);
    EXPECT_EQ(c.build.dev_url.path, "/");
    EXPECT_EQ(c.build.frontend_dist, "../build");
    EXPECT_EQ(c.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                        "icons/icon.icns", "icons/icon.ico"}));
}

TEST_F(AppContextTest, WindowIconReferencesTheConstantPixels) {
    const WindowIcon& icon = ctx().default_window_icon;
    EXPECT_EQ(icon.width, 32u);
    EXPECT_EQ(icon.height, 32u);
    // 32 × 32 pixels × 4 bytes each = 4096.
    EXPECT_EQ(icon.size(), 4096u);
    // Pointer equality shows that the icon refers to the constant array rather than to a copy.
    EXPECT_EQ(icon.rgba, icons::kWindowIconRgba);  // not a copy
}

TEST_F(AppContextTest, OwnsTheEmbeddedFilesAndTheAccessRules) {
    // The context's files list the same keys as a freshly obtained set, so moving them in lost
    // nothing.
    EXPECT_EQ(ctx().files.keys(), embedded_files().keys());
    EXPECT_TRUE(ctx().files.read("/index.html").has_value());
    EXPECT_EQ(ctx().authority.catalogue().size(), 16u);
    EXPECT_EQ(ctx().authority.rules().allowed_commands.size(), 114u);
    // check is expected to return no value for an app version call from the main window's page.
    EXPECT_EQ(ctx().authority.check("plugin:app|version", "main", "fetchwell://localhost/index.html"), std::nullopt);
}

TEST(BigStack, RunsOnAThreadWithTheAskedStackAndCarriesResultsAndErrors) {
    pthread_t caller = pthread_self();
    // The body reports its own stack size and whether it ran on a thread other than the caller's.
    auto [stack, other_thread] = run_on_big_stack([&] {
        pthread_attr_t attr;
        size_t size = 0;
        // pthread_getattr_np is a GNU extension that reads the running thread's attributes,
        // including its stack size.
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
        return std::pair{size, !pthread_equal(caller, pthread_self())};
    });
    // GE rather than EQ: the test requires only that the stack is at least the default 8 << 20 =
    // 8,388,608 bytes.
    EXPECT_GE(stack, kContextStackBytes);
    EXPECT_TRUE(other_thread);

    // An exception thrown on the other thread must come back out of run_on_big_stack on this one.
    EXPECT_THROW(run_on_big_stack([]() -> int { throw std::runtime_error("record not built"); }), std::runtime_error);

    // The non-void path moves the built context out of the thread's optional result.
    AppContext built = run_on_big_stack([] { return build_app_context(embedded_files()); });
    EXPECT_EQ(built.package.version.to_string(), "0.2.9");
}

}  // namespace
}  // namespace mvr::manifest
