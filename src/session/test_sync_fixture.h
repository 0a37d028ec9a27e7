#pragma once
// For tests of the sync passes: an application state on a temporary home, signed in against
// the HTTPS backend stand-in, with a clock the test sets.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "db/database.h"
#include "session/app_state.h"
#include "session/events.h"
#include "support/backend_stub.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/recording_events.h"
#include "support/temp_dir.h"

namespace mvr::test {

class SyncFixture : public ::testing::Test {
protected:
    void SetUp() override {
        stub.add_user({"lab@example.com", "pw", std::nullopt, std::nullopt, std::nullopt});
        AppStateOptions opts;
        opts.api_base = stub.api_base();
        opts.clock = clock;
        auto built = build_app_state(home.path(), opts);
        ASSERT_TRUE(built.ok()) << app_error_message(built.error());
        state = std::move(built).value();
        // SetUp does not create this folder; write_file makes parent folders when a test places
        // files under it.
        root = home / "Mevrano";
        sign_in();
        // Built last, once the state exists, since it is handed *state.
        app = std::make_unique<AppHandle>(AppHandle{*state, events, notifier, runtime});
    }
    void sign_in() {
        Session s;
        s.access_token = stub.issue_access_token("lab@example.com");
        s.me.email = "lab@example.com";
        // 100000000 seconds is about three years past the clock's time, so the session stays valid
        // however far a test moves the manual clock.
        s.expires_at = clock->now_unix() + 100000000;
        state->signin.lock()->session = s;
    }
    template <typename F>
    void edit_config(F f) {
        // The config lock is held for the whole call of f, and the change stays in memory; nothing
        // is written to config.json.
        f(*state->config.lock());
    }
    static std::string uuid(int prefix, int n) {
        char id[40];
        // uuid(0, 7) gives "00000000-0000-4000-8000-000000000007".
        std::snprintf(id, sizeof id, "%08d-0000-4000-8000-%012d", prefix, n);
        return id;
    }
    // A job file hosted by the stand-in, as the jobs mirror lists it (file id uuid(0, n)).
    nlohmann::json job_file(int n, const std::string& codice, int job = 1, std::string content = "") {
        const std::string name = "f" + std::to_string(n) + ".stl";
        // Defaulting to text built from the name gives every file distinct bytes and so distinct
        // digests.
        if (content.empty()) content = "body of " + name;
        stub.host_file(name, content);
        return stub.job_item(uuid(0, n), uuid(1, job), codice, name, content);
    }
    std::optional<SyncedFileLookup> synced(const std::string& id) {
        auto store = state->store.lock();
        auto r = lookup_synced_file(store->db, id);
        // A failed lookup and a missing row both come back as nullopt.
        return r.ok() ? *r : std::nullopt;
    }
    static std::string read_file(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        // A missing file reads as an empty string.
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
    static void write_file(const std::filesystem::path& p, const std::string& s) {
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << s;
    }
    std::vector<JobRow> stored_jobs() { return *state->jobs.lock(); }

    TempDir home;
    BackendStub stub;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::unique_ptr<AppState> state;
    std::filesystem::path root;
    RecordingEventSink events;
    RecordingNotifier notifier;
    Runtime runtime;
    std::unique_ptr<AppHandle> app;
    LogCapture logs;
};

}  // namespace mvr::test
