/*
 * Starts a program with posix_spawn. It builds argv from the program path and its arguments, and
 * builds the environment from this process's environment with the given entries overriding it.
 * Only the handed descriptors reach the child, numbered from 3 in order. The child starts with no
 * blocked signals and default handlers, and can be put in its own session. The result is the
 * child's pid.
 */
#include "platform/program_start.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

extern char** environ;

namespace mvr::platform {

Result<long> start_program(const ProgramStart& start) {
    // argv and envp point into these strings, so the strings must not change until posix_spawn
    // returns.
    std::vector<std::string> owned;
    owned.push_back(start.program.string());
    owned.insert(owned.end(), start.args.begin(), start.args.end());
    std::vector<char*> argv;
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);

    // This environment, less the names that `env` sets, then `env`.
    std::set<std::string> names;
    // An entry's name is the text before its first '='. An entry with no '=' is taken whole as its
    // name.
    for (const auto& e : start.env) names.insert(e.substr(0, e.find('=')));
    std::vector<std::string> env_owned;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        // For example, with env {"LANG=de_DE.UTF-8"}, the inherited LANG is dropped, every other
        // variable is kept, and the new LANG is appended below.
        if (!names.count(std::string(entry.substr(0, entry.find('='))))) env_owned.emplace_back(entry);
    }
    env_owned.insert(env_owned.end(), start.env.begin(), start.env.end());
    std::vector<char*> envp;
    for (auto& e : env_owned) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // The child gets none of this one's descriptors (locks, sockets, log files) but those
    // handed to it. They are copied above the child's numbers first, so that putting one in
    // place never overwrites another still to be placed.
    std::vector<int> high;
    for (int fd : start.handed_fds) {
        // Each copy takes the lowest free number at 64 or above, and is close-on-exec so it cannot
        // reach another child. For example, with handed {4,3}, copies at 64 and 65 become 3 and 4.
        // Placing 4 on 3 directly would destroy 3 before it was moved.
        int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 64);
        if (copy < 0) {
            int err = errno;
            for (int h : high) ::close(h);
            posix_spawn_file_actions_destroy(&actions);
            posix_spawnattr_destroy(&attr);
            return AppError::io("descrittore da passare: " + os_error_text(err));
        }
        high.push_back(copy);
    }
    for (std::size_t i = 0; i < high.size(); ++i)
        posix_spawn_file_actions_adddup2(&actions, high[i], 3 + static_cast<int>(i));
    // Closes everything from the first unused number upward. With two handed descriptors, that is
    // 5 and above, while 0 to 2 stay open.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3 + static_cast<int>(high.size()));
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // SIGKILL and SIGSTOP cannot have their handling changed, so they are left out of the set to
    // reset.
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (start.own_session) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr, flags);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, owned[0].c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The high copies are closed whether or not the spawn worked; the child's copies stay open.
    for (int h : high) ::close(h);
    if (rc != 0) return AppError::io(start.program.string() + ": " + os_error_text(rc));
    return static_cast<long>(pid);
}

}  // namespace mvr::platform
