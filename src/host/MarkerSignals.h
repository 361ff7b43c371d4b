// The marking program's signals. Handlers only record; the work they stand
// for runs right after on one signal thread that waits for them, in the order
// the signals are served. The fatal signals (SIGSEGV, SIGILL, SIGABRT, SIGBUS,
// SIGFPE) leave the hardware safe and end the program from the handler.
#pragma once

enum {
    SIG_TESTMARK = 10,
    SIG_WAIT_IO = 12,
    SIG_IOCHANGE = 28,
};

// Blocks every served signal in the calling thread; main calls it before
// any thread exists, so all threads inherit the mask.
void BlockServedSignals();
// Installs the signal's handler; the signal thread serves it from now on.
// The fatal signals get a handler that exits at once.
void InstallSignal(int sig);
void StartSignalThread();
void StopSignalThread();

void TerminateSignalHandler(int sig);
void TestMarkSignalHandler(int sig);
void IOChangeSignalHandler(int sig);
