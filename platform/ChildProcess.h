// How the head starts a program: fork and exec with the child set up as a
// fresh shell would have it, whatever the calling thread's signal mask and
// the program's dispositions are.
#pragma once

#include <sys/types.h>

// Starts argv[0] (a path) with argv; outFd, when not -1, becomes the
// child's standard output. The child's id; -1 when fork failed. A program
// that cannot be executed ends with status 127.
pid_t SpawnChild(char* const* argv, int outFd);
// The same, through an intermediate child that ends once the program has
// started: its id, to be waited for at once; the program itself is left
// to run, nobody's child to wait for.
pid_t SpawnDetachedChild(char* const* argv);
// The status as waitpid gives it; -1 when the child cannot be waited for.
int WaitChild(pid_t pid);
