// The tuning program's start-up pieces: command line, process-id file,
// the console interrupt and the write lock made before main's objects.
#pragma once

// Only argv[1] counts. Sets servo debugging for "servdbg"; true for
// "ethernet" (the Ethernet link instead of USB).
bool ParseTuneCommandLine(int argc, char** argv);
// The marking program's pid file: the tuning program runs in its place.
bool WriteTunePidFile(const char* pszProgram);
// SIGINT: only asks the main loop to end.
void TuneTerminateHandler(int sig);
// Makes the host write lock, unlocked, before any server exists.
void TuneMainStaticInit();
// Removes the write lock's semaphore after the objects are gone.
void TuneMainStaticExit();
