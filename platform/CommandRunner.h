// The one runner of system commands (reboot, flash_eraseall, mount, cp, mv,
// the update scripts, killkc ...). On the desk head a command runs only when
// its program lies below the root; otherwise it is recorded in
// sim/commands.log and reported as done. Every program started begins with
// an empty signal mask and default dispositions (ChildProcess.h); a line
// that ends in '&' runs in the background and is not waited for.
#pragma once

#include <cstdio>
#include <string>

// One word for the shell, every character taken literally: single quotes,
// a quote inside as '\''. A desk root may be named with blanks, quotes or "$(...)".
std::string ShellWord(const std::string& text);

// The exit status as system() gives it; -1 when the command could not run.
int RunCommand(const char* commandLine);
// Only appends the line to sim/commands.log (desk head); nothing runs.
void RecordCommand(const char* commandLine);

// The argument-vector form: fork and exec of argv[0], no shell, so names
// from a package never reach one. On the desk head every argument that is an
// absolute path is mapped below the root, and argv[0] runs only when it lies
// there; otherwise the command is recorded and reported as done.
// The child's id; 0 when the command was only recorded; -1 when it could not start.
int StartProgram(const char* const* argv);
// Waits for a child of StartProgram; bNoHang makes it return 0 at once while
// the child runs. 1 when the child ended, its exit status in *pStatus (0 success).
int WaitProgram(int pid, bool bNoHang, int* pStatus);
// Starts and waits: the exit status, -1 when it could not run.
int RunProgram(const char* const* argv);

// The command with its standard output readable as it comes (popen); NULL
// when it could not be started. On the desk head a command that is not
// below the root is recorded and reads as an empty output with status 0.
FILE* OpenCommand(const char* commandLine);
// The exit status as pclose gives it.
int CloseCommand(FILE* pOutput);
