/*
 * Tests building the application state in a fresh temporary home. They cover the defaults on a
 * first start, the fallback on unreadable settings, and the errors when the data folder or the
 * HTTP client cannot be made. A final test checks that cancel_transfers_on_shutdown ends a stalled
 * download quickly and leaves the client refusing further requests.
 */
#include "session/app_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "http/http_client.h"
#include "session/runtime.h"
#include "support/backend_stub.h"
#include "support/temp_dir.h"

using mvr::build_app_state;

TEST(AppState, FirstStartCreatesTheDataFolderWithDefaults) {
    mvr::test::TempDir home;
    auto state = build_app_state(home.path());
    ASSERT_TRUE(state.ok()) << state.error().text();
    auto& s = **state;
    EXPECT_EQ(s.data_dir, home.path() / "Mevrano" / ".mvr");
    EXPECT_TRUE(std::filesystem::exists(s.data_dir / "synced.db"));
    // A first start keeps the defaults in memory only; no settings file is written.
    EXPECT_FALSE(std::filesystem::exists(s.data_dir / "config.json"));
    EXPECT_EQ(*s.config.lock(), mvr::default_config((home.path() / "Mevrano").string()));
    EXPECT_FALSE(s.signin.lock()->session.has_value());
    EXPECT_EQ(s.last_full_sync_at.load(), 0);
    EXPECT_FALSE(s.paused.load());
    EXPECT_TRUE(s.jobs.lock()->empty());
    EXPECT_EQ(s.api_base, mvr::default_api_base());
    EXPECT_TRUE(s.api_base.ends_with("/api/v1"));
    ASSERT_NE(s.client, nullptr);
}

TEST(AppState, UnreadableSettingsStillBuild) {
    mvr::test::TempDir home;
    std::filesystem::create_directories(home.path() / "Mevrano" / ".mvr");
    // Malformed JSON must not stop the build; the defaults are used instead.
    std::ofstream(home.path() / "Mevrano" / ".mvr" / "config.json") << "{not json";
    auto state = build_app_state(home.path());
    ASSERT_TRUE(state.ok());
    EXPECT_EQ((*state)->config.lock()->poll_interval_min, 5u);
}

TEST(AppState, DataFolderThatCannotBeMadeStopsTheBuild) {
    mvr::test::TempDir home;
    // "Mevrano" is a file, so the data folder beneath it cannot be created.
    std::ofstream(home.path() / "Mevrano") << "x";
    auto state = build_app_state(home.path());
    ASSERT_FALSE(state.ok());
    EXPECT_EQ(state.error().kind(), mvr::AppError::Kind::Io);
}

TEST(AppState, ClientThatCannotBeBuiltStopsTheBuildSayingSo) {
    mvr::test::TempDir home;
    mvr::AppStateOptions options;
    // The CR LF pair makes the user agent an invalid header value, so the client builder fails.
    options.http.user_agent = "MVR-Fetchwell/0.2.9\r\nX-Extra: 1";  // not a header value
    auto state = build_app_state(home.path(), options);
    ASSERT_FALSE(state.ok());
    EXPECT_EQ(mvr::app_error_message(state.error()),
              "errore di rete: impossibile creare il client HTTP: builder error");
}

TEST(HttpClient, ShutdownEndsATransferInFlight) {
    mvr::test::BackendStub stub;
    mvr::test::TempDir home;
    auto state = std::move(mvr::build_app_state(home.path())).value();
    mvr::Runtime runtime;
    mvr::cancel_transfers_on_shutdown(runtime, *state);
    auto url = stub.host_file("stall.bin", std::string(100000, 's'), mvr::test::FileFault::Stall);
    mvr::StreamHandlers h;
    h.on_response = [](int, std::optional<std::int64_t>) { return true; };
    h.on_chunk = [](std::string_view) { return true; };
    std::optional<mvr::Result<mvr::StreamOutcome>> out;
    runtime.spawn("download", [&] { out.emplace(state->client->stream_get(url, h)); });
    while (stub.count("/files/stall.bin") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto start = std::chrono::steady_clock::now();
    runtime.shutdown();
    // The bound shows shutdown did not wait for the stalled transfer to end by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    ASSERT_TRUE(out.has_value());
    ASSERT_FALSE(out->ok());
    EXPECT_EQ(out->error().kind(), mvr::AppError::Kind::Network);
    // After cancel_all, the client also refuses new requests.
    EXPECT_FALSE(state->client->send({mvr::HttpMethod::Get, stub.base_url() + "/x", {}, {}}).ok());
    // Releasing the stalled response lets the stub shut down.
    stub.release_stalled();
}
