// A new version for the installer's tests: it takes the real single-instance guard (in the
// folder MVR_TEST_GUARD_DIR), runs a main loop that answers the watcher, and behaves as its
// mode says. Started by the package's program script as `<helper> <folder> <mode> <args...>`:
// it writes its arguments to "started.txt" and its process id to "up" in <folder>.
//   works: says it works at once and lives a few seconds (finishing its trial itself when its
//          watcher is gone)
//   stays: the same, but lives until it is ended
//   hangs: says it works, then every thread stops (SIGSTOP) a moment later
//   quits: ends with 0 a second after taking the guard, having shown nothing
// Started directly as `<helper> <installed folder> <mode>`, it is the program's start after
// the swap, which settles the record first (and, once it works, keeps the old copy for the
// probation before it lets it go, as the program does):
//   confirms: works at once and lets the old copy go
//   next-start-crashes: works at once, then is killed (SIGKILL) 300 ms later
//   next-start-quits: works at once, then ends normally 300 ms later
//   next-start-lives: works at once and lives through the probation
#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "platform/single_instance.h"
#include "update/installer.h"
#include "update/swap.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const fs::path folder = argv[1];
    const std::string_view mode = argv[2];
    if (mode == "confirms" || mode.rfind("next-start-", 0) == 0) {
        const mvr::update::InstallTarget target{folder, "mvr-fetchwell", {}};
        if (mvr::update::settle_swap(target).kind != mvr::update::SwapSettled::Kind::Proving) return 4;
        if (mode == "confirms") {
            mvr::update::confirm_swap(target);
            return 0;
        }
        mvr::update::begin_proving_start(target);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (mode == "next-start-crashes") ::kill(::getpid(), SIGKILL);
        if (mode == "next-start-quits") {
            mvr::update::end_proving_start();
            return 0;
        }
        // Lives on until the old copy has gone at the probation's end (a minute at most: the
        // test then fails instead of hanging).
        const fs::path record = folder.parent_path() / mvr::update::swap_record_name(folder.filename().string());
        for (int i = 0; fs::exists(record); ++i) {
            if (i == 1200) return 5;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return 0;
    }
    {
        std::ofstream out(folder / "started.txt");
        for (int i = 3; i < argc; ++i) out << argv[i] << "\n";
    }
    const char* dir = std::getenv("MVR_TEST_GUARD_DIR");
    if (!dir) return 2;
    mvr::platform::SingleInstanceOptions options;
    options.runtime_dir = dir;
    mvr::platform::SingleInstance::Outcome outcome{};
    auto guard = mvr::platform::SingleInstance::acquire("mvr-update-test", {"/", {argv[0]}}, outcome, options);
    if (!guard) return 3;
    guard->listen([](const mvr::platform::Launch&) {});
    std::ofstream(folder / "up") << ::getpid() << "\n";
    if (mode == "quits") {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::_Exit(0);
    }

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    guard->mark_working();
    if (mode == "hangs") {
        g_timeout_add(
            300,
            [](gpointer) -> gboolean {
                ::kill(::getpid(), SIGSTOP);
                return G_SOURCE_REMOVE;
            },
            nullptr);
    } else {
        if (mode == "works")
            g_timeout_add(
                6000,
                [](gpointer l) -> gboolean {
                    g_main_loop_quit(static_cast<GMainLoop*>(l));
                    return G_SOURCE_REMOVE;
                },
                loop);
        // As the program does once it works: with no watcher left, it finishes its own trial.
        if (const char* installed = std::getenv("MVR_INSTALLED_PROGRAM")) {
            if (auto target = mvr::update::install_target_of(installed, {}))
                std::thread([t = *target, folder] {
                    while (!mvr::update::finish_trial_alone(t, folder))
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }).detach();
        }
    }
    g_main_loop_run(loop);
    return 0;
}
