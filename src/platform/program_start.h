#pragma once
// Starting another program of this one's: a new version on trial and the watcher that stands
// by it during an update. No shell; the child gets none of this process's descriptors but
// the one it is handed, and the default handling of every signal.

#include <filesystem>
#include <string>
#include <vector>

#include "errors/app_error.h"

namespace mvr::platform {

struct ProgramStart {
    std::filesystem::path program;
    std::vector<std::string> args;  // after the program's own path
    std::vector<std::string> env;   // "NAME=value" set on top of this process's environment
    std::vector<int> handed_fds;    // become descriptors 3, 4, ... of the child
    bool own_session = false;       // the child leads a session of its own (setsid)
};

// Starts the program; its process id, or Io with the system's reason.
Result<long> start_program(const ProgramStart& start);

}  // namespace mvr::platform
