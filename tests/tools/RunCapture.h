// Runs an independent peer program (a decoder, a reference encoder) and
// captures what it prints.
#pragma once

#include <string>
#include <vector>

// Runs a program (args[0] is its path) with standard output into `output` and standard
// error dropped; scratchFile holds the output meanwhile. Returns its exit status, -1
// when it could not run or did not exit.
int RunCapture(const std::vector<std::string>& args, const std::string& scratchFile, std::string& output);

// Runs a shell command line (a test's own, never outside input) with standard
// error folded into the output; *pStatus is its exit status, -1 when it did not exit.
std::string RunTool(const std::string& command, int* pStatus);
// Whether a program of that name is on the PATH.
bool HaveTool(const char* name);
// The lines a shell command line prints on standard output, without their line feeds.
std::vector<std::string> RunLines(const std::string& command);
