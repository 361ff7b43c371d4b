// Program-wide state that the foundation library shares with main: the
// program flag word and the FPGA handle.
#pragma once

#include <atomic>

// Bits of the program flag word.
enum {
    PROGFLAG_SERVO_DEBUG = 0x01,      // a DSP that already runs is not booted again
    PROGFLAG_TEST_MARK = 0x02,        // a test mark runs
    PROGFLAG_SKIP_SERVO_BOOT = 0x04,
    PROGFLAG_SERVO_RESET = 0x08,      // the servoreset option
    PROGFLAG_SERVO_FATAL = 0x10,
    PROGFLAG_STANDALONE_RUN = 0x20,   // a standalone marking session runs
    PROGFLAG_SAVE_PENDING = 0x40,     // a configuration save waits for the main loop
};

// Signal handlers, reader threads and the main loop all touch it, so every
// change is one atomic read-modify-write.
extern std::atomic<int> g_ProgramFlags;

// Each returns the word as it was before the change.
inline int SetProgramFlags(int bits) { return g_ProgramFlags.fetch_or(bits); }
inline int ClearProgramFlags(int bits) { return g_ProgramFlags.fetch_and(~bits); }
inline bool TestProgramFlags(int bits) { return (g_ProgramFlags.load() & bits) != 0; }

// Handle of /dev/Xilinx; -1 while it is not open.
extern int fdXil;

// The quit flag: the main loop ends once it is set (termination signal, a
// fatal servo status).
extern std::atomic<int> g_Quit;
// Processor type from the machine name: 1 ARM, 2 PPC, 0 a desk build.
extern std::atomic<int> g_Platform;
// Development-mode switch read at start-up: the DSP boots its plot image.
extern std::atomic<int> g_DevelopmentMode;
// The abort input was reported (input-change handler, servo abort callback).
extern std::atomic<int> g_bAbortInput;
// 1 while the host link has the communication bridge running; the drawing's
// "Setting ..." lines then stay in the mark log.
extern std::atomic<int> g_CommBridgeRunning;
// A tracking set-up waits to reach the FPGA with the next timed input wait.
extern std::atomic<int> g_bTrackingWordPending;

// The processor type that a machine name stands for.
int PlatformFromMachineName(const char* machine);

// One step of the main loop, callable from long waits. It does nothing
// until the host link installs its step.
void PollHostLink();
void SetPollHostLinkHook(void (*hook)());
