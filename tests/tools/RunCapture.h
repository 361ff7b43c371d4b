// Runs an independent peer program (a decoder, a reference encoder) and
// captures what it prints.
#pragma once

#include <string>
#include <vector>

// Runs a program (args[0] is its path, or a name looked up on the PATH) with standard
// output into `output` and standard error dropped; no shell sees the arguments, so
// paths of any spelling pass as they are. scratchFile holds the output meanwhile.
// Returns its exit status, -1 when it could not run or did not exit.
int RunCapture(const std::vector<std::string>& args, const std::string& scratchFile, std::string& output);

// Runs a shell command line (a test's own, never outside input) with standard
// error folded into the output; *pStatus is its exit status, -1 when it did not exit.
std::string RunTool(const std::string& command, int* pStatus);
// Whether a program of that name is on the PATH.
bool HaveTool(const char* name);
// The lines a program prints on standard output, without their line feeds, run as
// RunCapture runs it.
std::vector<std::string> RunLines(const std::vector<std::string>& args, const std::string& scratchFile);
