// The update's watcher for the installer's tests: the real watcher, with the single-instance
// guard taken in the folder MVR_TEST_GUARD_DIR (by the new-version helper), or seen as the
// file "up" in the new version's folder, which the tests' script programs write with their
// process id once they "run" (a guard held that way never answers that it works). It also
// leaves its own process id beside the record ("watcher.pid"), so that a test can end every
// process of an update.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

#include "platform/single_instance.h"
#include "update/swap.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    if (argc != 3 || std::string_view(argv[1]) != mvr::update::kWatchArgument) return 2;
    const fs::path record = argv[2];
    std::ofstream(record.parent_path() / "watcher.pid") << ::getpid() << "\n";
    std::ifstream in(record);
    std::stringstream text;
    text << in.rdbuf();
    auto rec = mvr::update::decode_swap_record(text.str());
    if (!rec) return 2;
    mvr::platform::SingleInstanceOptions options;
    if (const char* dir = std::getenv("MVR_TEST_GUARD_DIR")) options.runtime_dir = dir;
    const fs::path up = record.parent_path() / rec->staging / "up";
    mvr::update::WatchHooks hooks;
    hooks.guard_holder = [up, options]() -> std::optional<long> {
        if (!options.runtime_dir.empty())
            if (auto pid = mvr::platform::SingleInstance::holder("mvr-update-test", options)) return pid;
        std::ifstream f(up);
        long pid = 0;
        if (f >> pid && pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0) return pid;
        return std::nullopt;
    };
    hooks.ask_working = [options](long pid) -> std::optional<bool> {
        if (options.runtime_dir.empty()) return std::nullopt;
        return mvr::platform::SingleInstance::ask_working("mvr-update-test", pid, std::chrono::seconds(3), options);
    };
    return mvr::update::run_update_watch(record, 3, 4, hooks);
}
