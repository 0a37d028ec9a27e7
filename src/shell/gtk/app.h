#pragma once
// The program's start: logging, the application context, the single-instance guard, the
// window and the setup step, then the event loop.

namespace mvr::shell {

// Runs the program; answers the exit code when it ends before the event loop (a handed-over
// second launch answers 0). Fatal start-up errors go to the standard error stream.
int program_entry(int argc, char** argv);

}  // namespace mvr::shell
