#include "update/swap.h"

#include "base/concat.h"
#include "base/log.h"
#include "base/posix_io.h"
#include "platform/program.h"
#include "platform/program_start.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <ctime>
#include <thread>

namespace mvr::update {
namespace fs = std::filesystem;
namespace {

// A record is a few hundred bytes; more is not one of ours.
constexpr std::size_t kRecordLimit = 256 * 1024;

using Fd = posix::OwnedFd;

const char* phase_text(SwapPhase p) {
    switch (p) {
        case SwapPhase::Trial: return "trial";
        case SwapPhase::Proven: return "proven";
        case SwapPhase::Failed: return "failed";
    }
    return "trial";
}

std::optional<FolderId> id_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return FolderId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// The folder `name` in `parent_fd` when it is the one `id` names; never through a link.
Fd open_if(int parent_fd, const std::string& name, const FolderId& id) {
    if (name.empty()) return Fd();
    Fd fd(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return Fd();
    auto got = id_of(fd.get());
    return got && *got == id ? std::move(fd) : Fd();
}

// Removes the folder `name` of `parent` when it is the one `id` names.
void remove_if(const fs::path& parent, int parent_fd, const std::string& name, const FolderId& id) {
    if (!open_if(parent_fd, name, id).valid()) return;
    std::error_code ec;
    fs::remove_all(parent / name, ec);
    if (ec)
        logs::get(logs::kUpdate)
            ->warn("copia dell'aggiornamento non rimossa ({}): {}", log_escape(name), log_escape(ec.message()));
}

void remove_record(int parent_fd, const SwapRecord& r) { ::unlinkat(parent_fd, swap_record_name(r.folder).c_str(), 0); }

std::optional<SwapRecord> read_record_file(int parent_fd, const std::string& file) {
    Fd fd(::openat(parent_fd, file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) return std::nullopt;
    std::string text;
    if (posix::read_all(fd.get(), text, kRecordLimit) != 0) return std::nullopt;
    return decode_swap_record(text);
}

bool plain_name(const std::string& n) {
    return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos;
}

// Puts the proven new version in place of the old one (the two folders found by what they
// are); true once the installed folder holds it.
bool put_new_in_place(const fs::path& parent, int parent_fd, const SwapRecord& r) {
    if (open_if(parent_fd, r.folder, r.new_folder).valid()) return true;
    if (!open_if(parent_fd, r.staging, r.new_folder).valid()) return false;
    const bool old_there = open_if(parent_fd, r.folder, r.old_folder).valid();
    if (old_there) {
        if (::renameat2(parent_fd, r.staging.c_str(), parent_fd, r.folder.c_str(), RENAME_EXCHANGE) == 0) return true;
        if (errno != EINVAL && errno != ENOSYS) return false;
        // A file system without atomic exchange: the old one goes to a name of the clean-up's.
        std::string tmpl = (parent / concat(".", r.folder, ".old-XXXXXX")).string();
        if (!::mkdtemp(tmpl.data())) return false;
        if (::rename((parent / r.folder).c_str(), tmpl.c_str()) != 0) {
            ::rmdir(tmpl.c_str());
            return false;
        }
    } else {
        struct stat st {};
        if (::fstatat(parent_fd, r.folder.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return false;  // not ours
    }
    if (::renameat(parent_fd, r.staging.c_str(), parent_fd, r.folder.c_str()) == 0) return true;
    return false;
}

std::string how_it_ended(int status) {
    return WIFEXITED(status) ? "con codice " + std::to_string(WEXITSTATUS(status))
                             : "per il segnale " + std::to_string(WTERMSIG(status));
}

bool tell(int control_fd, const std::string& line) {
    std::string l = line + "\n";
    return posix::retry_on_eintr([&] { return ::send(control_fd, l.data(), l.size(), MSG_NOSIGNAL); }) ==
           static_cast<ssize_t>(l.size());
}

}  // namespace

std::string swap_record_name(const std::string& folder) { return concat(".", folder, ".update-swap"); }

std::string encode_swap_record(const SwapRecord& r) {
    nlohmann::ordered_json j;
    j["phase"] = phase_text(r.phase);
    j["folder"] = r.folder;
    j["staging"] = r.staging;
    j["program"] = r.program;
    j["args"] = r.args;
    j["old"] = {r.old_folder.dev, r.old_folder.ino};
    j["new"] = {r.new_folder.dev, r.new_folder.ino};
    j["since"] = r.since;
    j["start_bound_ms"] = r.start_bound_ms;
    j["probation_ms"] = r.probation_ms;
    j["reason"] = r.reason;
    return j.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<SwapRecord> decode_swap_record(std::string_view text) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    try {
        SwapRecord r;
        const std::string phase = j.at("phase").get<std::string>();
        if (phase == "trial")
            r.phase = SwapPhase::Trial;
        else if (phase == "proven")
            r.phase = SwapPhase::Proven;
        else if (phase == "failed")
            r.phase = SwapPhase::Failed;
        else
            return std::nullopt;
        r.folder = j.at("folder").get<std::string>();
        r.staging = j.at("staging").get<std::string>();
        r.program = j.at("program").get<std::string>();
        r.args = j.at("args").get<std::vector<std::string>>();
        auto pair = [&](const char* k) {
            auto v = j.at(k).get<std::vector<std::uint64_t>>();
            if (v.size() != 2) throw std::out_of_range(k);
            return FolderId{v[0], v[1]};
        };
        r.old_folder = pair("old");
        r.new_folder = pair("new");
        r.since = j.at("since").get<std::int64_t>();
        r.start_bound_ms = j.at("start_bound_ms").get<std::int64_t>();
        r.probation_ms = j.at("probation_ms").get<std::int64_t>();
        r.reason = j.at("reason").get<std::string>();
        // Names inside the parent folder only, never a path elsewhere.
        if (!plain_name(r.folder) || !plain_name(r.staging) || r.program.empty() || r.program.front() == '/' ||
            r.program.find("..") != std::string::npos || r.start_bound_ms < 0 || r.probation_ms < 0)
            return std::nullopt;
        return r;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Result<void> write_swap_record(int parent_fd, const SwapRecord& r) {
    if (int err = posix::replace_file_at(parent_fd, swap_record_name(r.folder), encode_swap_record(r),
                                         posix::FileMode::exactly(0600));
        err != 0)
        return AppError::io("registro dell'aggiornamento: " + os_error_text(err));
    return ok();
}

std::optional<SwapRecord> read_swap_record(int parent_fd, const std::string& folder) {
    return read_record_file(parent_fd, swap_record_name(folder));
}

SwapSettled settle_swap(const InstallTarget& target) {
    const fs::path parent = target.folder.parent_path();
    Fd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent_fd.valid()) return {};
    auto rec = read_swap_record(parent_fd.get(), target.folder.filename().string());
    if (!rec) return {};
    auto log = logs::get(logs::kUpdate);
    // The watcher holds the new version's folder locked while it works.
    Fd new_fd = open_if(parent_fd.get(), rec->staging, rec->new_folder);
    bool new_in_place = false;
    if (!new_fd.valid()) {
        new_fd = open_if(parent_fd.get(), rec->folder, rec->new_folder);
        new_in_place = new_fd.valid();
    }
    if (new_fd.valid() && ::flock(new_fd.get(), LOCK_EX | LOCK_NB) != 0)
        return {SwapSettled::Kind::Busy, "", false, {}};

    if (rec->phase == SwapPhase::Proven || new_in_place) {
        const bool was_old = !new_in_place;
        if (!put_new_in_place(parent, parent_fd.get(), *rec)) {
            if (!new_fd.valid()) remove_record(parent_fd.get(), *rec);  // nothing left to put in place
            log->warn("aggiornamento non completato: la nuova versione non va al suo posto");
            return {};
        }
        remove_if(parent, parent_fd.get(), rec->staging, rec->old_folder);
        remove_record(parent_fd.get(), *rec);
        log->info("aggiornamento completato: la nuova versione è al suo posto");
        return {SwapSettled::Kind::Completed, "", was_old, target.folder / target.program};
    }
    std::string reason = rec->phase == SwapPhase::Failed
                             ? rec->reason
                             : "l'aggiornamento si è interrotto prima che la nuova versione finisse la prova";
    remove_if(parent, parent_fd.get(), rec->staging, rec->new_folder);
    remove_record(parent_fd.get(), *rec);
    log->warn("aggiornamento annullato, resta questa versione: {}", log_escape(reason));
    return {SwapSettled::Kind::RolledBack, reason, false, target.folder / target.program};
}

std::vector<std::string> names_in_swap_record(const InstallTarget& target) {
    Fd parent_fd(::open(target.folder.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent_fd.valid()) return {};
    auto rec = read_swap_record(parent_fd.get(), target.folder.filename().string());
    if (!rec) return {};
    return {rec->staging};
}

int run_update_watch(const fs::path& record_path, int control_fd, int staging_fd, const WatchHooks& hooks) {
    struct stat st {};
    if (::fstat(control_fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return 2;
    const fs::path parent = record_path.parent_path();
    Fd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent_fd.valid()) return 2;
    auto read = read_record_file(parent_fd.get(), record_path.filename().string());
    auto staging_id = id_of(staging_fd);
    if (!read || !staging_id || !(*staging_id == read->new_folder) || read->phase != SwapPhase::Trial) return 2;
    SwapRecord rec = *read;
    auto log = logs::get(logs::kUpdate);
    const fs::path installed = parent / rec.folder / rec.program;

    // The old version again, when the agent that installed is gone: it finds the record
    // failed and tells the user why. Unless another agent runs meanwhile: that one stays.
    auto give_up = [&](const std::string& reason, bool agent_may_listen) {
        log->warn("nuova versione non tenuta: {}", log_escape(reason));
        rec.phase = SwapPhase::Failed;
        rec.reason = reason;
        (void)write_swap_record(parent_fd.get(), rec);
        remove_if(parent, parent_fd.get(), rec.staging, rec.new_folder);
        if (agent_may_listen && tell(control_fd, "failed " + reason)) {
            remove_record(parent_fd.get(), rec);  // the agent takes the guard back and says so
            return 0;
        }
        ::close(staging_fd);  // the lock goes, so that the old version's start settles the record
        if (hooks.guard_holder && hooks.guard_holder()) {
            remove_record(parent_fd.get(), rec);
            return 0;
        }
        platform::ProgramStart old{installed, rec.args, {}, {}, true};
        if (auto started = platform::start_program(old); !started)
            log->warn("versione precedente non riavviata: {}", log_escape(started.error().text()));
        return 0;
    };

    platform::ProgramStart next{parent / rec.staging / rec.program,
                                rec.args,
                                {std::string(platform::kInstalledProgramEnv) + "=" + installed.string()},
                                {},
                                false};
    auto spawned = platform::start_program(next);
    if (!spawned) return give_up("avvio della nuova versione: " + spawned.error().text(), true);
    const auto pid = static_cast<pid_t>(*spawned);

    using clock = std::chrono::steady_clock;
    const auto start_deadline = clock::now() + std::chrono::milliseconds(rec.start_bound_ms);
    int status = 0;
    while (true) {
        if (posix::retry_on_eintr([&] { return ::waitpid(pid, &status, WNOHANG); }) == pid)
            return give_up("la nuova versione si è chiusa subito " + how_it_ended(status), true);
        if (hooks.guard_holder && hooks.guard_holder() == static_cast<long>(pid)) break;
        if (clock::now() >= start_deadline) {
            ::kill(pid, SIGKILL);
            posix::retry_on_eintr([&] { return ::waitpid(pid, &status, 0); });
            return give_up(
                "la nuova versione non si è avviata entro " + std::to_string(rec.start_bound_ms / 1000) + " s", true);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    (void)tell(control_fd, "started");
    const auto started_at = clock::now();

    // The probation: a new version that ends abnormally within it is not kept. One that the
    // user (or the session's end) quits within it ran as it should.
    const auto probation_end = started_at + std::chrono::milliseconds(rec.probation_ms);
    while (clock::now() < probation_end) {
        if (posix::retry_on_eintr([&] { return ::waitpid(pid, &status, WNOHANG); }) == pid) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) break;
            auto after = std::chrono::duration_cast<std::chrono::seconds>(clock::now() - started_at).count();
            return give_up("la nuova versione si è chiusa dopo " + std::to_string(after) + " s " + how_it_ended(status),
                           false);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    rec.phase = SwapPhase::Proven;
    if (auto w = write_swap_record(parent_fd.get(), rec); !w) {
        log->warn("{}", log_escape(w.error().text()));
        return 1;  // the next start finds the trial and undoes it
    }
    if (!put_new_in_place(parent, parent_fd.get(), rec)) {
        log->warn("nuova versione non messa al suo posto; la prossima partenza riprova");
        return 1;
    }
    remove_if(parent, parent_fd.get(), rec.staging, rec.old_folder);
    remove_record(parent_fd.get(), rec);
    log->info("nuova versione al suo posto dopo la prova");
    return 0;
}

}  // namespace mvr::update
