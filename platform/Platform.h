// What kind of machine the program runs on, and the values that keep two
// desk heads on one PC apart.
#pragma once

#include <string>
#include <sys/ipc.h>

// Machine name as uname reports it; TALVEX_PLATFORM overrides it on the desk
// head so that the target paths can run against the stand-ins.
std::string GetMachineName();
void ReloadPlatformType();

// System V key of a role: the fixed key on the head; on the desk head its
// upper half is a slot that no other live root holds.
key_t SemKey(int key);

// Loopback address the desk head's servers bind (TALVEX_BIND).
std::string GetBindAddress();
// Start-up check of TALVEX_BIND, before the first bind: false, after one line
// naming it, when it is not a dotted IPv4 address in 127.0.0.0/8, unless
// TALVEX_BIND_ANY=1 takes it (with a warning line).
bool CheckBindAddress();
