#pragma once
// What a command body gets besides its arguments.

#include "shell/engine.h"
#include "shell/shell_host.h"

namespace mvr::shell {

struct CommandEnv {
    ShellHost& host;
    Engine& engine;
};

}  // namespace mvr::shell
