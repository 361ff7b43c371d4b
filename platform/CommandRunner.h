// The one runner of system commands (reboot, flash_eraseall, mount, cp, mv,
// the update scripts, killkc ...). On the desk head a command runs only when
// its program lies below the root; otherwise it is recorded in
// sim/commands.log and reported as done.
#pragma once

// The exit status as system() gives it; -1 when the command could not run.
int RunCommand(const char* commandLine);
