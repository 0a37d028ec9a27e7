// A download whose file system takes neither a no-replace rename nor a hard link takes its
// real name by a fallback. A real child process runs it under a preloaded library that refuses
// the two calls and stops the child at a chosen step, where the test kills it (SIGKILL); the
// user may then write their own file under the name. The real name must never have held a
// partial file of ours, and the next start must fetch our file again or keep the user's.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <string>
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
pid_t start_child(const std::vector<std::string>& args, const std::string& copy_name, const std::string& halt) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        const std::string v = *e;
        if (!v.starts_with("LD_PRELOAD=") && !v.starts_with("ASAN_OPTIONS=")) env_text.push_back(v);
    }
    env_text.push_back(std::string("LD_PRELOAD=") + MVR_COPY_SHIM);
    env_text.push_back("MVR_SHIM_COPY_NAME=" + copy_name);
    env_text.push_back("MVR_SHIM_HALT=" + halt);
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

void write_file(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

std::string random_bytes(std::size_t n, unsigned seed) {
    std::string out(n, '\0');
    std::mt19937 rng(seed);
    for (auto& c : out) c = static_cast<char>(rng());
    return out;
}

// A scan that the stand-in hosts, and the user's own file of another size.
struct HostedScan {
    HostedScan(std::size_t size, unsigned seed, std::size_t own_size, unsigned own_seed)
        : content(random_bytes(size, seed)),
          own(random_bytes(own_size, own_seed)),
          url(stub.host_file("scan.stl", content)),
          sha(test::BackendStub::sha256_hex(content)) {}

    // A child's download of `rel` as `file_id`, stopped at `halt`; -1 when it ended before.
    pid_t download_stopped_at(const std::string& rel, const std::string& file_id, const char* halt) const {
        const pid_t child = start_child({home.path().string(), url, std::to_string(content.size()), sha, rel, file_id},
                                        "scan.stl", halt);
        int status = 0;
        if (child <= 0 || ::waitpid(child, &status, WUNTRACED) != child || !WIFSTOPPED(status)) return -1;
        return child;
    }

    test::BackendStub stub;
    test::TempDir home;
    const std::string content, own, url, sha;
};

}  // namespace

TEST(CopyFallback, AKilledDownloadLeavesOurFileToFetchAgainOrTheUsersToKeep) {
    enum class User { Nothing, CopiesOver, SavesAnew };
    const struct {
        const char* why;
        const char* halt;
        User user;
    } cases[] = {
        {"killed while the body is written, nothing done since", "body", User::Nothing},
        {"killed while the body is written, the user copies their file there", "body", User::CopiesOver},
        {"killed half way into the real name, nothing done since", "partial", User::Nothing},
        {"killed half way into the real name, `cp own.stl scan.stl` over it", "partial", User::CopiesOver},
        {"killed before the first byte under the real name, nothing done since", "empty", User::Nothing},
        {"killed before the first byte, the user deletes the empty file and saves their own", "empty", User::SavesAnew},
    };
    const HostedScan scan(8u << 20, 29, 300'039, 31);
    const std::string &content = scan.content, &own = scan.own, &url = scan.url, &sha = scan.sha;
    const auto& home = scan.home;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        test::LogCapture logs;
        const std::string rel = "Lab/2026/12/J-" + std::to_string(++n) + "/scan.stl";
        const std::string file_id = "0a0a0a0a-0000-4000-8000-00000000000" + std::to_string(n);
        const fs::path local = home.path() / "Mevrano" / rel;

        const pid_t child = scan.download_stopped_at(rel, file_id, c.halt);
        ASSERT_GT(child, 0) << "the child ended before it reached its stop";
        int status = 0;
        // Whatever step the download stood at, the real name holds no partial file of ours.
        std::error_code ec;
        const auto size_there = fs::file_size(local, ec);
        EXPECT_TRUE(ec || size_there == 0) << size_there << " bytes under the real name";
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

        if (c.user == User::CopiesOver) write_file(local, own);  // keeps the inode of a file there
        if (c.user == User::SavesAnew) {
            struct stat before {};
            ASSERT_EQ(::stat(local.c_str(), &before), 0);
            ASSERT_EQ(before.st_size, 0);
            fs::remove(local);
            write_file(local, own);
            struct stat after {};
            ASSERT_EQ(::stat(local.c_str(), &after), 0);
            if (after.st_ino != before.st_ino) std::cerr << "(the new file got another inode)\n";
        }

        // The next start, on a file system that takes the rename again.
        auto state = build_app_state(home.path());
        ASSERT_TRUE(state.ok()) << app_error_message(state.error());
        DownloadRequest req{file_id, rel,         "scan.stl", url, static_cast<std::int64_t>(content.size()),
                            sha,     std::nullopt};
        auto r = download_mirror_file(download_state(**state), home.path() / "Mevrano", req);
        ASSERT_TRUE(r.ok()) << app_error_message(r.error());
        auto row = lookup_synced_file((*state)->store.lock()->db, req.file_id);
        ASSERT_TRUE(row.ok() && row->has_value());
        if (c.user == User::Nothing) {
            EXPECT_EQ(r->outcome, SyncOutcome::Downloaded);
            EXPECT_FALSE(r->collision.has_value());
            EXPECT_TRUE(read_file(local) == content);
            EXPECT_FALSE((*row)->conflict);
            EXPECT_EQ(logs.count("filename_collision_with_content_mismatch"), 0u);
        } else {
            EXPECT_EQ(r->outcome, SyncOutcome::Conflict);
            EXPECT_TRUE(r->collision.has_value());
            EXPECT_TRUE(read_file(local) == own) << "the user's file is gone";
            EXPECT_TRUE((*row)->conflict);
            EXPECT_EQ(logs.count("copia interrotta"), 0u);
        }
        auto left = lookup_unfinished_copy((*state)->store.lock()->db, local.string());
        ASSERT_TRUE(left.ok());
        EXPECT_FALSE(left->has_value());
        for (const auto& e : fs::directory_iterator(local.parent_path()))
            EXPECT_EQ(e.path().filename(), "scan.stl") << "left behind: " << e.path();
    }
}

// Held (not killed) at the last steps of the fallback while the test plays the user, then let
// go: the user's bytes are never lost. Saved anew as editors do (a new file renamed over the
// name) right after our empty file took the name, they stay under it and the file is a clash;
// written into our empty file right before the rename (after the last check), they are what the
// rename replaces, and they are saved beside the name.
TEST(CopyFallback, TheUserActingInTheLastStepsKeepsTheirBytes) {
    enum class User { SavesAnew, WritesIntoIt };
    const struct {
        const char* why;
        const char* halt;
        User user;
    } cases[] = {
        {"held right after the empty file took the name, the user saves anew", "placeholder", User::SavesAnew},
        {"held right before the rename, the user writes into the empty file", "empty", User::WritesIntoIt},
    };
    const HostedScan scan(2u << 20, 37, 300'040, 41);
    const std::string &content = scan.content, &own = scan.own;
    const auto& home = scan.home;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string rel = "Lab/2026/12/K-" + std::to_string(++n) + "/scan.stl";
        const std::string file_id = "0b0b0b0b-0000-4000-8000-00000000000" + std::to_string(n);
        const fs::path local = home.path() / "Mevrano" / rel;

        const pid_t child = scan.download_stopped_at(rel, file_id, c.halt);
        ASSERT_GT(child, 0) << "the child ended before it reached its stop";
        int status = 0;
        struct stat held {};
        ASSERT_EQ(::stat(local.c_str(), &held), 0);
        ASSERT_EQ(held.st_size, 0);
        if (c.user == User::SavesAnew) {
            write_file(local.string() + ".new", own);
            fs::rename(local.string() + ".new", local);
        } else {
            write_file(local, own);  // the same inode
            struct stat after {};
            ASSERT_EQ(::stat(local.c_str(), &after), 0);
            ASSERT_EQ(after.st_ino, held.st_ino);
        }
        ASSERT_EQ(::kill(child, SIGCONT), 0);
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));

        auto state = build_app_state(home.path());
        ASSERT_TRUE(state.ok()) << app_error_message(state.error());
        auto row = lookup_synced_file((*state)->store.lock()->db, file_id);
        ASSERT_TRUE(row.ok() && row->has_value());
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(local.parent_path())) names.insert(e.path().filename().string());
        if (c.user == User::SavesAnew) {
            EXPECT_EQ(WEXITSTATUS(status), 1);  // settled as a clash
            EXPECT_TRUE(read_file(local) == own) << "the user's file is gone";
            EXPECT_TRUE((*row)->conflict);
            EXPECT_EQ(names, std::set<std::string>{"scan.stl"});
        } else {
            EXPECT_EQ(WEXITSTATUS(status), 3);  // downloaded, and the clash is reported
            EXPECT_TRUE(read_file(local) == content);
            EXPECT_FALSE((*row)->conflict);
            EXPECT_EQ(names, (std::set<std::string>{"scan.stl", "scan (copia locale).stl"}));
            EXPECT_TRUE(read_file(local.parent_path() / "scan (copia locale).stl") == own)
                << "the user's bytes are gone";
        }
        auto left = lookup_unfinished_copy((*state)->store.lock()->db, local.string());
        ASSERT_TRUE(left.ok());
        EXPECT_FALSE(left->has_value());
    }
}
