#include "platform/program.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

namespace mvr::platform {
namespace {
namespace fs = std::filesystem;

// Set once at start, before any thread, and only read afterwards.
std::optional<fs::path>& installed_path() {
    static std::optional<fs::path> path;
    return path;
}

// The name of the link that a version folder ".<name>.v-<suffix>" stands behind, when this
// user's link of that name beside it names a version folder of it; none otherwise.
std::optional<fs::path> link_to_version_folder(const fs::path& folder) {
    const std::string n = folder.filename().string();
    const auto tag = n.rfind(kVersionFolderTag);
    if (n.size() < 2 || n.front() != '.' || tag == std::string::npos || tag < 2 ||
        tag + std::string_view(kVersionFolderTag).size() == n.size())
        return std::nullopt;
    const fs::path link = folder.parent_path() / n.substr(1, tag - 1);
    struct stat st {};
    if (::lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || st.st_uid != ::getuid()) return std::nullopt;
    std::array<char, 4096> buf{};
    const ssize_t got = ::readlink(link.c_str(), buf.data(), buf.size());
    if (got <= 0 || static_cast<std::size_t>(got) >= buf.size()) return std::nullopt;
    const std::string target(buf.data(), static_cast<std::size_t>(got));
    const std::string head = "." + link.filename().string() + kVersionFolderTag;
    if (target.find('/') != std::string::npos || target.rfind(head, 0) != 0 || target.size() == head.size())
        return std::nullopt;
    return link;
}

}  // namespace

void adopt_installed_program_path() {
    if (const char* v = std::getenv(kInstalledProgramEnv); v && *v == '/') installed_path() = fs::path(v);
    ::unsetenv(kInstalledProgramEnv);
}

// A program file that is there: the system names a program whose file was removed with
// " (deleted)" after its old path, and no entry may name either.
bool program_file_there(const fs::path& p) {
    constexpr std::string_view kDeleted = " (deleted)";
    const std::string& s = p.native();
    if (s.size() >= kDeleted.size() && s.compare(s.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
        return false;
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<fs::path> program_path() {
    if (installed_path()) return program_file_there(*installed_path()) ? installed_path() : std::nullopt;
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty() || !program_file_there(p)) return std::nullopt;
    // The system names the file with every link resolved; the launcher and the session's
    // entries name it through the installed folder's link, whichever version that names now.
    // It runs from the version folder itself, or from its "bin".
    fs::path folder = p.parent_path();
    fs::path rest = p.filename();
    for (int up = 0; up < 2 && folder.has_filename(); ++up) {
        if (auto link = link_to_version_folder(folder)) return *link / rest;
        rest = folder.filename() / rest;
        folder = folder.parent_path();
    }
    return p;
}

}  // namespace mvr::platform
