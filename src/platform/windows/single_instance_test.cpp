// Two real processes: this test program starts itself again as the second launch.
#include "platform/single_instance.h"

#include <windows.h>
#include <gtest/gtest.h>
#include <shellapi.h>

#include <cstring>

#include "platform/windows/test_process.h"
#include "platform/windows/wide_text.h"

namespace mvr::platform {
namespace {

using win::testing::spawn_self;
using win::testing::Spawned;
using win::testing::wait_pumping;

// Exit codes the child uses to report its outcome; kBadUsage comes only from an outcome that none
// of the switch cases matched.
enum ChildExit : DWORD { kHandedOver = 0, kUnguarded = 3, kFirst = 4, kBadUsage = 9 };

// The second launch: its working folder and its own command line, as the program builds them.
int second_launch(const std::string& identifier) {
    // Rebuilds the launch from the child's own command line and current folder, so the parent can
    // compare what arrives with what it spawned.
    int argc = 0;
    // CommandLineToArgvW returns one allocated block, which LocalFree releases once the arguments
    // are copied out.
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    Launch launch;
    for (int i = 0; i < argc; ++i) launch.args.push_back(win::narrow(argv[i]));
    LocalFree(argv);
    wchar_t cwd[MAX_PATH];
    // n is the length written without the terminator, so it is used directly as the view's length.
    DWORD n = GetCurrentDirectoryW(MAX_PATH, cwd);
    launch.working_dir = win::narrow(std::wstring_view(cwd, n));
    SingleInstance::Outcome outcome;
    auto guard = SingleInstance::acquire(identifier, launch, outcome);
    switch (outcome) {
        case SingleInstance::Outcome::HandedOver: return kHandedOver;
        case SingleInstance::Outcome::Unguarded: return kUnguarded;
        case SingleInstance::Outcome::First: return kFirst;
    }
    return kBadUsage;
}

// The process id keeps names apart between test runs at the same time; the tag keeps the tests of
// one run apart.
std::string identifier(const char* tag) {
    return std::string("com.mevrano.fetchwell.test.") + tag + "." + std::to_string(GetCurrentProcessId());
}

std::wstring temp_folder() {
    wchar_t buffer[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
    std::wstring path(buffer, n);
    while (!path.empty() && path.back() == L'\\') path.pop_back();
    return path;
}

TEST(WindowsSingleInstance, SecondLaunchHandsItsCommandLineToTheFirst) {
    const std::string id = identifier("handover");
    SingleInstance::Outcome outcome;
    auto guard = SingleInstance::acquire(id, Launch{"C:\\", {"first.exe"}}, outcome);
    ASSERT_EQ(outcome, SingleInstance::Outcome::First);
    ASSERT_NE(guard, nullptr);
    // The window answers under its documented class and name.
    EXPECT_NE(FindWindowW(win::widen(id + "-sic").c_str(), win::widen(id + "-siw").c_str()), nullptr);

    std::vector<Launch> received;
    std::vector<DWORD> threads;
    // Records each delivery together with the thread it ran on.
    guard->listen([&](Launch l) {
        received.push_back(std::move(l));
        threads.push_back(GetCurrentThreadId());
    });

    const std::wstring cwd = temp_folder();
    {
        Spawned child;
        ASSERT_TRUE(
            spawn_self({L"--second-launch", win::widen(id), L"mvr://open-folder/AB12C?tenant=lab1"}, child, {}, cwd));
        // The child's SendMessageW blocks until this thread's window procedure handles
        // WM_COPYDATA. wait_pumping dispatches sent messages while it waits, so the hand-over
        // arrives here; a plain wait would leave both processes waiting on each other until the
        // time-out.
        EXPECT_EQ(wait_pumping(child.info.hProcess, 60000), std::optional<DWORD>(kHandedOver));
    }
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(threads[0], GetCurrentThreadId());  // the thread that made the window
    EXPECT_EQ(received[0].working_dir, win::narrow(cwd));
    // Four arguments: the program path, "--second-launch", the identifier and the URL.
    ASSERT_EQ(received[0].args.size(), 4u);
    EXPECT_EQ(received[0].args[0], win::narrow(win::testing::own_program()));
    EXPECT_EQ(received[0].args[3], "mvr://open-folder/AB12C?tenant=lab1");

    // A vertical bar inside an argument splits it; text outside ASCII arrives as UTF-8.
    {
        Spawned child;
        ASSERT_TRUE(
            spawn_self({L"--second-launch", win::widen(id), L"mvr://force-sync/a|b", L"\u00e8\U0001F511"}, child));
        EXPECT_EQ(wait_pumping(child.info.hProcess, 60000), std::optional<DWORD>(kHandedOver));
    }
    ASSERT_EQ(received.size(), 2u);
    // The split URL gives two arguments, so the six are the program, the flag, the identifier, the
    // two URL pieces and the last argument.
    ASSERT_EQ(received[1].args.size(), 6u);
    EXPECT_EQ(received[1].args[3], "mvr://force-sync/a");
    EXPECT_EQ(received[1].args[4], "b");
    EXPECT_EQ(received[1].args[5], "\xc3\xa8\xf0\x9f\x94\x91");

    // Once the first instance lets go, a new launch is the first again.
    guard.reset();
    Spawned child;
    ASSERT_TRUE(spawn_self({L"--second-launch", win::widen(id)}, child));
    EXPECT_EQ(wait_pumping(child.info.hProcess, 60000), std::optional<DWORD>(kFirst));
}

TEST(WindowsSingleInstance, MutexWithoutWindowStartsAFullInstance) {
    const std::string id = identifier("nowindow");
    // The mutex exists but no window does, so the child has nothing to hand over to and reports
    // kUnguarded.
    HANDLE foreign = CreateMutexW(nullptr, TRUE, win::widen(id + "-sim").c_str());
    ASSERT_NE(foreign, nullptr);
    Spawned child;
    ASSERT_TRUE(spawn_self({L"--second-launch", win::widen(id)}, child));
    EXPECT_EQ(wait_pumping(child.info.hProcess, 60000), std::optional<DWORD>(kUnguarded));
    CloseHandle(foreign);
}

TEST(WindowsSingleInstance, WindowTakesOnlyItsDataKindAndKeepsEarlyLaunches) {
    const std::string id = identifier("kinds");
    SingleInstance::Outcome outcome;
    auto guard = SingleInstance::acquire(id, Launch{"C:\\", {"first.exe"}}, outcome);
    ASSERT_EQ(outcome, SingleInstance::Outcome::First);
    HWND window = FindWindowW(win::widen(id + "-sic").c_str(), win::widen(id + "-siw").c_str());
    ASSERT_NE(window, nullptr);

    // Sent from the thread that owns the window, so the window procedure runs at once and its
    // return value comes back here.
    auto send = [&](ULONG_PTR kind, std::string text) {
        COPYDATASTRUCT data{kind, static_cast<DWORD>(text.size()), text.data()};
        return SendMessageW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data));
    };
    // A kind other than kHandOverKind is refused with FALSE and nothing is kept, as the single
    // delivery after listen() shows. The explicit length keeps the NUL bytes in the text.
    EXPECT_EQ(send(7, std::string("C:\\w|x.exe|mvr://force-sync\0", 29)), FALSE);
    // Before listen(): kept and delivered once a listener is there. Invalid UTF-8 is
    // replaced, and the text ends at the NUL.
    EXPECT_EQ(send(kHandOverKind, std::string("C:\\w|x.exe|mvr://\xff\0tail", 23)), TRUE);

    std::vector<Launch> received;
    // listen() delivers the launch kept earlier synchronously inside this call, so received is
    // already filled when it returns.
    guard->listen([&](Launch l) { received.push_back(std::move(l)); });
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].working_dir, "C:\\w");
    EXPECT_EQ(received[0].args, (std::vector<std::string>{"x.exe", "mvr://\xef\xbf\xbd"}));
}

}  // namespace
}  // namespace mvr::platform

// The same program serves as the child: with --second-launch and an identifier it only runs
// acquire and exits with the outcome code, without running the tests.
int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--second-launch") == 0) return mvr::platform::second_launch(argv[2]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
