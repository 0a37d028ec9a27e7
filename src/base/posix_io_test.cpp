/*
 * Tests the POSIX helpers against real files, pipes, FIFOs and signals inside a temporary folder.
 * Steps that could block on a FIFO, or that change the umask or a resource limit, run through
 * in_child, so a hang or a changed setting stays in a forked child whose exit status carries the
 * errno-style answer. The table-driven tests empty their folder before each case, build what lies
 * at the name, and then check the folder's names, contents and modes. SignalStorm turns blocking
 * pipe calls into EINTR failures, so that retry_on_eintr, write_all and read_all are shown to
 * carry on through interrupted calls.
 */
#include "base/posix_io.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace {
namespace fs = std::filesystem;
using mvr::posix::FileMode;

// Binary mode hands back the bytes exactly as written, so a newline in the data is compared as it
// is.
std::string text_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The names are sorted so that comparing them with a vector does not depend on directory order; a
// temporary file left beside the target would show up here as an extra name.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Runs `step` in a child process with two seconds to give its errno-style answer: a step
// that opened a FIFO would wait there, and limits set for the step stay in the child.
int in_child(const std::function<int()>& step) {
    // A forked child inherits the test's files but not its later umask or limit changes, and those
    // stay in the child.
    pid_t pid = fork();
    if (pid == 0) {
        // If the step blocks, SIGALRM ends the child after two seconds; WIFEXITED is then false
        // and the parent gets -1.
        alarm(2);
        // Only the low eight bits of the answer reach the parent, which is enough for the errno
        // values compared here.
        _exit(step());
    }
    int status = 0;
    // A -1 from a failed fork, a failed wait or a killed child can never be confused with an exit
    // status, because exit statuses run from 0 to 255.
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A descriptor is closed exactly once: when its last owner goes or takes another, never
// while a moved-to owner still holds it.
TEST(OwnedFd, ClosesOnceWhenItsLastOwnerGoes) {
    // F_GETFD fails on a descriptor that is not open, so this tells closed from open without
    // touching the file.
    auto is_open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
    // Two separate descriptors let the test see which one was closed when the owner switches
    // between them.
    const int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int b = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    {
        mvr::posix::OwnedFd first(a);
        mvr::posix::OwnedFd second(std::move(first));
        // A moved-from owner holds -1, so its destructor closes nothing.
        EXPECT_FALSE(first.valid());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
        EXPECT_TRUE(is_open(a));
        // Move-assignment closes a, then takes b; the temporary is left holding -1, so its own
        // destruction leaves b open.
        second = mvr::posix::OwnedFd(b);
        EXPECT_FALSE(is_open(a));
        EXPECT_EQ(second.get(), b);
    }
    // Leaving the block destroys second, which closes b; first holds nothing, so b is closed once.
    EXPECT_FALSE(is_open(b));
    mvr::posix::OwnedFd none;
    EXPECT_FALSE(none.valid());
}

// Each case builds what lies at the name and then replaces it in a child with the case's umask.
// Worked modes: 0666 less umask 027 gives 0640, and 0666 less 022 gives 0644. exactly(0604) under
// umask 077 stays 0604, where a plain create would give 0600. A replace that opened the FIFO would
// wait for a reader until the child's alarm ended it.
TEST(ReplaceFile, PutsANewFileAtTheNameWithTheModeAndNeverOpensWhatLayThere) {
    mvr::test::TempDir tmp("mvr-posix-io");
    const fs::path dir = tmp / "dir";
    const fs::path name = dir / "settings.json";
    const fs::path aside = tmp / "aside";
    fs::create_directories(aside);
    const std::string data = "{\"new\":true}\n";
    struct Case {
        const char* what;
        std::function<void()> put;
        FileMode mode;
        mode_t umask;
        mode_t expected;
    } cases[] = {
        {"a new file: the mode less the umask", [] {}, FileMode::less_umask(0666), 027, 0640},
        {"an existing file replaced with the mode given exactly, whatever the umask",
         [&] { std::ofstream(name) << "old"; }, FileMode::exactly(0604), 077, 0604},
        {"a FIFO at the name, replaced without waiting for a reader", [&] { ASSERT_EQ(mkfifo(name.c_str(), 0600), 0); },
         FileMode::less_umask(0600), 0, 0600},
        {"a link to a file: the link replaced, its target untouched",
         [&] {
             std::ofstream(aside / "theirs") << "theirs";
             fs::create_symlink(aside / "theirs", name);
         },
         FileMode::less_umask(0666), 022, 0644},
        {"a link to a FIFO", [&] { fs::create_symlink(aside / "fifo", name); }, FileMode::less_umask(0666), 022, 0644},
    };
    // The FIFO is made once, outside dir, so each case's reset of dir leaves it in place and its
    // type can be checked after the loop.
    ASSERT_EQ(mkfifo((aside / "fifo").c_str(), 0600), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // remove_all removes a link at the name, not the file it points to.
        fs::remove_all(dir);
        fs::create_directories(dir);
        // The setup runs in the parent before the fork, so the child finds it in place.
        c.put();
        EXPECT_EQ(in_child([&] {
                      ::umask(c.umask);
                      return mvr::posix::replace_file(name, data, c.mode);
                  }),
                  0);
        // symlink_status looks at the name itself: a link that was only followed would not count
        // as a regular file here.
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(name)));
        EXPECT_EQ(text_of(name), data);
        struct stat st {};
        ASSERT_EQ(::stat(name.c_str(), &st), 0);
        // Masking with 07777 keeps the permission and special bits and drops the file-type bits.
        EXPECT_EQ(st.st_mode & 07777, c.expected);
        // Only the one name is left, so no temporary file remains beside it.
        EXPECT_EQ(names_in(dir), std::vector<std::string>{"settings.json"});
    }
    EXPECT_EQ(text_of(aside / "theirs"), "theirs");
    EXPECT_TRUE(fs::is_fifo(aside / "fifo"));
}

// Both cases must fail partway through and leave the name as it was. 64 KiB of data cannot pass a
// 4096-byte file size limit, so the write fails with EFBIG. A folder at the name makes the final
// rename fail with EISDIR.
TEST(ReplaceFile, AFailedReplaceLeavesWhatWasThereAndNoTemporaryFile) {
    mvr::test::TempDir tmp("mvr-posix-io");
    const fs::path dir = tmp / "dir";
    const std::string big(64 * 1024, 'x');
    struct Case {
        const char* what;
        std::function<void()> put;  // what lies at "name" before
        std::function<void()> limit;
        int expected;
    } cases[] = {
        {"a write cut by the file size limit", [&] { std::ofstream(dir / "name") << "old"; },
         [] {
             ::signal(SIGXFSZ, SIG_IGN);
             // SIGXFSZ is ignored so that the write over the limit returns EFBIG; by default the
             // signal would end the child and in_child would give -1.
             rlimit lim{4096, 4096};
             ::setrlimit(RLIMIT_FSIZE, &lim);
         },
         EFBIG},
        {"a folder at the name",
         [&] {
             // The file inside the folder lets the check after the replace show that the folder
             // was left with its contents.
             fs::create_directories(dir / "name");
             std::ofstream(dir / "name" / "inside") << "old";
         },
         [] {}, EISDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir);
        fs::create_directories(dir);
        c.put();
        EXPECT_EQ(in_child([&] {
                      c.limit();
                      // The descriptor is opened in the child, after the limit is set, and it goes
                      // away when the child exits.
                      int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                      return mvr::posix::replace_file_at(dfd, "name", big, FileMode::less_umask(0600));
                  }),
                  c.expected);
        // Only "name" is listed, so the failed replace left no temporary file behind.
        EXPECT_EQ(names_in(dir), std::vector<std::string>{"name"});
        // In the folder case, the file inside is read to show that the contents survived.
        EXPECT_EQ(text_of(fs::is_directory(dir / "name") ? dir / "name" / "inside" : dir / "name"), "old");
    }
}

// The handler only increments this atomic counter; the test resets it and reads it around each
// blocking call.
std::atomic<int> g_signals{0};
void count_signal(int) { g_signals.fetch_add(1); }

// Interrupts the calling thread with SIGUSR1 every few milliseconds, through a handler set
// without SA_RESTART, so that a blocking call there fails with EINTR.
class SignalStorm {
public:
    // target_ is the thread that builds the storm, so the signals interrupt the test thread rather
    // than the sending thread.
    SignalStorm() : target_(pthread_self()) {
        struct sigaction sa {};
        sa.sa_handler = count_signal;
        sigemptyset(&sa.sa_mask);
        // With no SA_RESTART, an interrupted read or write returns -1 with EINTR instead of being
        // restarted by the kernel.
        sa.sa_flags = 0;
        // The previous action is saved so the destructor can put it back.
        sigaction(SIGUSR1, &sa, &old_);
        thread_ = std::thread([this] {
            while (!stop_) {
                pthread_kill(target_, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    // The sender is stopped and joined before the old action is restored, so no signal is sent
    // after the handler is gone.
    ~SignalStorm() {
        stop_ = true;
        thread_.join();
        sigaction(SIGUSR1, &old_, nullptr);
    }

private:
    pthread_t target_;
    struct sigaction old_ {};
    // stop_ is set by the destructor and read by the sending thread, so it must be atomic.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(RetryOnEintr, BlockingReadsAndWritesGoOnThroughSignals) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    SignalStorm storm;

    // The fixture is real: a plain read waiting on the empty pipe is interrupted.
    char c;
    // The pipe is empty, so the read blocks until a signal interrupts it; this shows the storm
    // really causes EINTR.
    const ssize_t plain = ::read(p[0], &c, 1);
    // errno is copied at once because the expectation macros that follow may change it.
    const int plain_err = errno;
    EXPECT_EQ(plain, -1);
    EXPECT_EQ(plain_err, EINTR);

    // A read that waits for a late writer gets its byte.
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_EQ(::write(p[1], "x", 1), 1);
    });
    g_signals = 0;
    EXPECT_EQ(mvr::posix::retry_on_eintr([&] { return ::read(p[0], &c, 1); }), 1);
    EXPECT_EQ(c, 'x');
    late.join();
    EXPECT_GT(g_signals.load(), 1);

    // A write far larger than the pipe holds waits for a slow reader, and every byte arrives.
    std::string sent(1 << 20, '\0');
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 4096);
    std::string got;
    int read_err = -1;
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The signals are aimed at the test thread, so they interrupt the writer, not this reader.
        read_err = mvr::posix::read_all(p[0], got);
    });
    g_signals = 0;
    EXPECT_EQ(mvr::posix::write_all(p[1], sent), 0);
    EXPECT_GT(g_signals.load(), 1);
    ::close(p[1]);
    reader.join();
    EXPECT_EQ(read_err, 0);
    // Comparing with == prints only the size on failure, not a megabyte of data.
    EXPECT_TRUE(got == sent) << got.size();
    ::close(p[0]);
}

// Each limit gives min(limit, 200 KiB) bytes. A limit of 0 gives none, 70 KiB gives 71680 bytes,
// and 300 KiB gives the whole 204800-byte file.
TEST(ReadAll, StopsAtTheLimitOrTheEnd) {
    mvr::test::TempDir tmp("mvr-posix-io");
    const fs::path file = tmp / "f";
    std::ofstream(file) << std::string(200 * 1024, 'a');
    for (size_t limit : {size_t{0}, size_t{70 * 1024}, size_t{200 * 1024}, size_t{300 * 1024}}) {
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::string out;
        EXPECT_EQ(mvr::posix::read_all(fd, out, limit), 0);
        EXPECT_EQ(out.size(), std::min(limit, size_t{200 * 1024})) << limit;
        ::close(fd);
    }
    std::string out;
    // Reading from -1 fails at once with EBADF and leaves out untouched.
    EXPECT_EQ(mvr::posix::read_all(-1, out), EBADF);
    EXPECT_TRUE(out.empty());
}

}  // namespace

// Made with mode 0700, the folder shows owner_all only if the umask clears no owner bits.
TEST(OwnFolder, OnlyAFolderOfTheUsersOwnClosedToOthersOpens) {
    mvr::test::TempDir dir;
    const fs::path made = dir.path() / "made";
    ASSERT_EQ(mvr::posix::make_folder(made, 0700), 0);
    EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all);
    // A second make on the same name gives EEXIST rather than success.
    EXPECT_EQ(mvr::posix::make_folder(made, 0700), EEXIST);
    mvr::posix::OwnedFd fd = mvr::posix::open_own_folder(made);
    ASSERT_TRUE(fd.valid());
    // The descriptor is that folder's: a file made below it lies in the folder.
    ASSERT_EQ(mvr::posix::replace_file_at(fd.get(), "x", "y", FileMode::less_umask(0600)), 0);
    EXPECT_EQ(text_of(made / "x"), "y");

    struct Case {
        const char* what;
        std::function<fs::path()> make;
        int err;
    };
    // These are the refusals with the errno each one sets: a group or others write bit gives
    // EPERM, a link or a plain file gives ENOTDIR, and a missing name gives ENOENT.
    const Case refused[] = {
        {"open to the group's writes",
         [&] {
             fs::create_directory(dir.path() / "group");
             fs::permissions(dir.path() / "group", fs::perms::owner_all | fs::perms::group_all);
             return dir.path() / "group";
         },
         EPERM},
        {"open to everyone's writes",
         [&] {
             fs::create_directory(dir.path() / "all");
             fs::permissions(dir.path() / "all", fs::perms::owner_all | fs::perms::others_all);
             return dir.path() / "all";
         },
         EPERM},
        {"a link to the user's own folder",
         [&] {
             fs::create_directory_symlink(made, dir.path() / "link");
             return dir.path() / "link";
         },
         ENOTDIR},
        {"a file", [&] { return made / "x"; }, ENOTDIR},
        {"nothing", [&] { return dir.path() / "missing"; }, ENOENT},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        const fs::path p = c.make();
        // errno is cleared first so that a value left over from an earlier call cannot pass the
        // check.
        errno = 0;
        EXPECT_FALSE(mvr::posix::open_own_folder(p).valid());
        EXPECT_EQ(errno, c.err);
    }
    // A folder of another user: the root folder, unless the test runs as its owner.
    if (::geteuid() != 0) {
        errno = 0;
        EXPECT_FALSE(mvr::posix::open_own_folder("/").valid());
        EXPECT_EQ(errno, EPERM);
    }
}
