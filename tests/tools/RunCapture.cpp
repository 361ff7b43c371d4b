/*
 * Runs external programs for tests and hands back their output and exit code. RunCapture() starts
 * a program directly from an argument list and collects its standard output through a scratch
 * file; RunLines() splits that into lines. RunTool() and HaveTool() go through the shell instead,
 * so their strings are subject to its quoting rules.
 */
#include "RunCapture.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

int RunCapture(const std::vector<std::string>& args, const std::string& scratchFile, std::string& output) {
    output.clear();
    if (args.empty()) return -1;
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    // argv needs writable strings, so it points into the copy, which must outlive the spawn call.
    for (auto& a : copy) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // These take effect in the child only; error output is discarded so that it cannot mix with
    // the result.
    posix_spawn_file_actions_addopen(&fa, 1, scratchFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        // A signal may interrupt the wait without the child having ended.
        if (errno != EINTR)
            return -1;
    }
    std::ifstream in(scratchFile);
    std::stringstream ss;
    ss << in.rdbuf();
    output = ss.str();
    unlink(scratchFile.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string RunTool(const std::string& command, int* pStatus)
{
    std::string output;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) {
        *pStatus = -1;
        return output;
    }
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        output.append(buf, n);
    int status = pclose(p);
    *pStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return output;
}

bool HaveTool(const char* name) { return system((std::string("command -v ") + name + " >/dev/null").c_str()) == 0; }

std::vector<std::string> RunLines(const std::vector<std::string>& args, const std::string& scratchFile)
{
    std::string output;
    // The exit code is dropped: a program that fails to start gives an empty list.
    RunCapture(args, scratchFile, output);
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}
