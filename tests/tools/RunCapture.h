// Runs an independent peer program (a decoder, a reference encoder) and
// captures what it prints.
#pragma once

#include <string>
#include <vector>

// Runs a program (args[0] is its path) with standard output into `output` and standard
// error dropped; scratchFile holds the output meanwhile. Returns its exit status, -1
// when it could not run or did not exit.
int RunCapture(const std::vector<std::string>& args, const std::string& scratchFile, std::string& output);
