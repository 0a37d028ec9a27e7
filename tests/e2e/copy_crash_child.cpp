// Settles one file as a pass does, in a process of its own that a test can kill:
//   mvr-e2e-copy-child <home> <url> <size> <sha256> <relative path> <file id>
// The store is the one of <home>, the destination below <home>/Mevrano. Exits 0 once the
// file is downloaded, 3 when it is downloaded with a clash to report, 1 otherwise.
#include <cstdio>
#include <string>

#include "download/downloader.h"
#include "session/app_state.h"

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s <home> <url> <size> <sha256> <relative path> <file id>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path home = argv[1];
    auto state = mvr::build_app_state(home);
    if (!state.ok()) {
        std::fprintf(stderr, "%s\n", mvr::app_error_message(state.error()).c_str());
        return 1;
    }
    const std::string rel = argv[5];
    mvr::DownloadRequest req{argv[6],
                             rel,
                             std::filesystem::path(rel).filename().string(),
                             argv[2],
                             std::stoll(argv[3]),
                             std::string(argv[4]),
                             std::nullopt};
    auto r = mvr::download_mirror_file(mvr::download_state(**state), home / "Mevrano", req);
    if (!r.ok()) std::fprintf(stderr, "%s\n", mvr::app_error_message(r.error()).c_str());
    if (!r.ok() || r->outcome != mvr::SyncOutcome::Downloaded) return 1;
    return r->collision ? 3 : 0;
}
