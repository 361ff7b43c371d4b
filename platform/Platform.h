// What kind of machine the program runs on, and the values that keep two
// desk heads on one PC apart.
#pragma once

#include <string>
#include <sys/ipc.h>

// Machine name as uname reports it; TALVEX_PLATFORM overrides it on the desk
// head so that the target paths can run against the stand-ins.
std::string GetMachineName();
void ReloadPlatformType();

// System V key of a role: the fixed key on the head, offset by a value taken
// from the root on the desk head.
key_t SemKey(int key);

// Loopback address the desk head's servers bind (TALVEX_BIND).
std::string GetBindAddress();
