// What a running program costs the machine, as the kernel counts it.
#pragma once

#include <sys/types.h>

// User and system CPU time of the process so far, in seconds; -1 when it
// cannot be read.
double ProcessCpuSeconds(pid_t pid);
