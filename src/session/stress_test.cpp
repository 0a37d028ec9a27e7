// Every trigger that meets on the state's locks, all at once against the HTTPS stand-in:
// polling cycles, deep-link force-syncs (a cycle of their own), settings saves, log-outs and
// sign-ins. Nothing may deadlock, and no row or file of a session may follow its log-out.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <ostream>
#include <thread>

#include "config/config.h"
#include "session/mirror_cycle.h"
#include "session/partner_outputs.h"
#include "session/polling.h"
#include "session/session.h"
#include "session/test_sync_fixture.h"
#include "support/keychain_lock.h"
#include "support/tree_walk.h"

namespace fs = std::filesystem;
using namespace mvr;

namespace {

// What a log-out leaves behind: the rows of the store and the files below the root (the
// data folder and the downloads' temporary files aside).
struct Recorded {
    std::size_t file_rows = 0;
    std::size_t output_rows = 0;
    std::set<std::string> files;
    bool operator==(const Recorded&) const = default;
    friend std::ostream& operator<<(std::ostream& o, const Recorded& r) {
        o << r.file_rows << " file rows, " << r.output_rows << " output rows, files:";
        for (const auto& f : r.files) o << " " << f;
        return o;
    }
};

}  // namespace

class Stress : public mvr::test::SyncFixture {
protected:
    // The pages of one sign-in: new files, the last of each page slow, so that downloads are under way
    // at every log-out, and a partner output.
    void pages_for_round(int round) {
        nlohmann::json first = nlohmann::json::array(), second = nlohmann::json::array();
        for (int n = 0; n < 6; ++n) {
            const std::string name = "r" + std::to_string(round) + "-" + std::to_string(n) + ".stl";
            const std::string content = "body " + name;
            stub.host_file(name, content, n >= 4 ? mvr::test::FileFault::Slow : mvr::test::FileFault::None);
            auto item = stub.job_item(uuid(round, n), uuid(1, round), "J-" + std::to_string(round), name, content);
            (n % 2 == 0 ? first : second).push_back(item);
            ids.push_back(uuid(round, n));
        }
        stub.set_jobs_page(std::nullopt, first, std::string("p2"));
        stub.set_jobs_page(std::string("p2"), second, std::nullopt);
        const std::string out = "o" + std::to_string(round) + ".pdf";
        stub.host_file(out, "partner " + out);
        stub.set_outputs_page(
            std::nullopt,
            nlohmann::json::array({{{"job_output_file_id", uuid(5, round)},
                                    {"job_id", uuid(1, round)},
                                    {"job_item_codice", "J-" + std::to_string(round)},
                                    {"filename", out},
                                    {"suggested_local_path", "Lab/J-" + std::to_string(round) + "/_da-partner/" + out},
                                    {"tipo", "report"},
                                    {"partner_nome", "Partner"},
                                    {"url", stub.base_url() + "/files/" + out},
                                    {"size_bytes", 8 + out.size()},
                                    {"sha256", mvr::test::BackendStub::sha256_hex("partner " + out)},
                                    {"caricato_at", "2026-12-01T08:00:00+00:00"}}}),
            std::nullopt);
    }

    Recorded recorded() {
        Recorded r;
        {
            auto store = state->store.lock();
            auto rows = lookup_synced_files(store->db, ids);
            EXPECT_TRUE(rows.ok());
            if (rows.ok())
                for (const auto& row : *rows) r.file_rows += row.has_value();
        }
        auto outputs = list_partner_output_rows(*state);
        EXPECT_TRUE(outputs.ok());
        if (outputs.ok()) r.output_rows = outputs->size();
        // Walked with walk_tree: the stand-in's threads still serve, and close connections.
        for (const auto& e : mvr::test::walk_tree(root, ".mvr")) {
            const std::string name = e.path.filename().string();
            if (e.regular && !name.starts_with(".mvr-")) r.files.insert(e.path.string());
        }
        return r;
    }

    std::vector<std::string> ids;
};

TEST_F(Stress, ConcurrentTriggersNeitherDeadlockNorOutliveALogOut) {
    mvr::test::KeychainLock keychain_lock;
    stub.add_user({"other@example.com", "pw2", std::nullopt, std::nullopt, std::nullopt});
    ASSERT_TRUE(end_session(*state).ok());  // the fixture's session: sign-ins come from the test
    edit_config([&](Config& c) { c.root_dir = root.string(); });

    std::atomic<bool> stop{false};
    std::atomic<int> cycles{0}, saves{0};
    auto poll = std::async(std::launch::async, [&] {
        const PollOps ops = default_poll_ops();
        while (!stop) {
            poll_once(*app, ops);
            ++cycles;
        }
    });
    auto force = std::async(std::launch::async, [&] {
        while (!stop) {
            (void)run_mirror_cycle(*state);
            ++cycles;
        }
    });
    auto settings = std::async(std::launch::async, [&] {
        for (int i = 0; !stop; ++i) {
            Config c = *state->config.lock();
            c.poll_interval_min = static_cast<std::uint64_t>(i % 5);
            c.notifications = i % 2 == 0;
            c.sync_window_days = i % 2 == 0 ? 30 : 7;
            *state->config.lock() = c;
            (void)save_config(state->data_dir / "config.json", c);
            ++saves;
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });

    // Sign-ins and log-outs on this thread. While nobody is signed in, nothing may change. The
    // rounds go on until every trigger has done its share (six seconds at least, and the counts
    // checked below), which a loaded machine takes longer for; a run that gets nowhere in two
    // minutes ends, and the checks say which share is missing.
    int rounds = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto shares_done = [&] {
        return std::chrono::steady_clock::now() - start >= std::chrono::seconds(6) && rounds > 5 &&
               cycles.load() > rounds && saves.load() > 100;
    };
    for (int round = 10; !shares_done() && std::chrono::steady_clock::now() - start < std::chrono::minutes(2);
         ++round, ++rounds) {
        pages_for_round(round);
        const bool a = round % 2 == 0;
        auto in = login_with_password(*state, a ? "lab@example.com" : "other@example.com", a ? "pw" : "pw2", false);
        // No ASSERT here: the triggers must be stopped before the test ends.
        if (!in.ok()) {
            ADD_FAILURE() << app_error_message(in.error());
            break;
        }
        if (rounds == 0) {
            // The first sign-in lasts until the cycles have settled a file of it, so that files
            // are seen settled between the log-outs however slow the machine; the later ones
            // end at moments spread over a download.
            while (recorded().file_rows == 0 && std::chrono::steady_clock::now() - start < std::chrono::minutes(2))
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(40 + 37 * (round % 5)));
        if (!end_session(*state).ok()) {
            ADD_FAILURE() << "log-out failed";
            break;
        }
        const Recorded after_logout = recorded();
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        EXPECT_EQ(recorded(), after_logout)
            << "something of the session of round " << round << " came after its log-out";
    }
    stop = true;
    stub.release_stalled();

    // A deadlock shows as a trigger that does not end: the test stops there, since the threads
    // still use the fixture.
    for (auto* f : {&poll, &force, &settings}) {
        if (f->wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            std::fprintf(stderr, "a trigger did not end within 60 s: deadlock\n");
            std::abort();
        }
    }
    EXPECT_GT(rounds, 5);
    EXPECT_GT(cycles.load(), rounds);
    EXPECT_GT(saves.load(), 100);
    EXPECT_GT(recorded().file_rows, 0u);  // the cycles did settle files between the log-outs
}
