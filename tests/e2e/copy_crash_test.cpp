// A download whose file system takes neither a no-replace rename nor a hard link is copied
// into a new file under its real name. A real child process does that copy under a preloaded
// library that refuses the two calls and slows the copy, and is killed (SIGKILL) half way;
// the next start must fetch the real file instead of taking the partial one for the user's.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "download/downloader.h"
#include "session/app_state.h"
#include "support/backend_stub.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace mvr;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Starts the child with the shim preloaded; its environment is built before the fork, since
// the stand-in's threads run in this process.
pid_t start_child(const std::vector<std::string>& args, const std::string& copy_name) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        const std::string v = *e;
        if (!v.starts_with("LD_PRELOAD=") && !v.starts_with("ASAN_OPTIONS=")) env_text.push_back(v);
    }
    env_text.push_back(std::string("LD_PRELOAD=") + MVR_COPY_SHIM);
    env_text.push_back("MVR_SHIM_COPY_NAME=" + copy_name);
    // A sanitized child loads its runtime after the shim, which the runtime allows when told.
    env_text.push_back("ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0");
    std::vector<char*> env, argv;
    for (auto& v : env_text) env.push_back(v.data());
    env.push_back(nullptr);
    std::vector<std::string> all = {MVR_COPY_CHILD};
    all.insert(all.end(), args.begin(), args.end());
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execve(MVR_COPY_CHILD, argv.data(), env.data());
        ::_exit(127);
    }
    return pid;
}

}  // namespace

TEST(CopyFallback, AKillDuringTheCopyLeavesNoPartialFileTakenForTheUsers) {
    test::BackendStub stub;
    test::TempDir home;
    test::LogCapture logs;
    std::string content(8u << 20, '\0');
    std::mt19937 rng(29);
    for (auto& c : content) c = static_cast<char>(rng());
    const std::string url = stub.host_file("big.stl", content);
    const std::string sha = test::BackendStub::sha256_hex(content);
    const std::string rel = "Lab/2026/12/J-1/big.stl";
    const fs::path local = home.path() / "Mevrano" / rel;

    const pid_t child = start_child({home.path().string(), url, std::to_string(content.size()), sha, rel}, "big.stl");
    ASSERT_GT(child, 0);
    bool killed = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!killed && std::chrono::steady_clock::now() < until) {
        struct stat st {};
        if (::stat(local.c_str(), &st) == 0 && st.st_size >= (1 << 20) &&
            static_cast<std::size_t>(st.st_size) < content.size()) {
            ASSERT_EQ(::kill(child, SIGKILL), 0);
            killed = true;
            break;
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the child ended before its copy was stopped";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(killed);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    ASSERT_LT(fs::file_size(local), content.size());  // a partial file under the real name

    // The next start, on a file system that takes the rename again.
    auto state = build_app_state(home.path());
    ASSERT_TRUE(state.ok()) << app_error_message(state.error());
    DownloadRequest req{"0a0a0a0a-0000-4000-8000-000000000001",    rel, "big.stl",   url,
                        static_cast<std::int64_t>(content.size()), sha, std::nullopt};
    auto r = download_mirror_file(download_state(**state), home.path() / "Mevrano", req);
    ASSERT_TRUE(r.ok()) << app_error_message(r.error());
    EXPECT_EQ(r->outcome, SyncOutcome::Downloaded);
    EXPECT_FALSE(r->collision.has_value());
    EXPECT_TRUE(read_file(local) == content);
    auto row = lookup_synced_file((*state)->store.lock()->db, req.file_id);
    ASSERT_TRUE(row.ok() && row->has_value());
    EXPECT_FALSE((*row)->conflict);
    EXPECT_EQ(logs.count("filename_collision_with_content_mismatch"), 0u);
    EXPECT_TRUE(logs.has("copia interrotta in " + local.string() + " rimossa, il file viene riscaricato"));
    for (const auto& e : fs::directory_iterator(local.parent_path()))
        EXPECT_EQ(e.path().filename(), "big.stl") << "left behind: " << e.path();
}
