/*
 * Process entry point: passes the command-line arguments to the shell's program entry and returns
 * its exit code.
 */
#include "shell/gtk/app.h"

int main(int argc, char** argv) { return mvr::shell::program_entry(argc, argv); }
