// The one runner of system commands (reboot, flash_eraseall, mount, cp, mv,
// the update scripts, killkc ...). On the desk head a command runs only when
// its program lies below the root; otherwise it is recorded in
// sim/commands.log and reported as done.
#pragma once

#include <cstdio>

// The exit status as system() gives it; -1 when the command could not run.
int RunCommand(const char* commandLine);

// The command with its standard output readable as it comes (popen); NULL
// when it could not be started. On the desk head a command that is not
// below the root is recorded and reads as an empty output with status 0.
FILE* OpenCommand(const char* commandLine);
// The exit status as pclose gives it.
int CloseCommand(FILE* pOutput);
