// Basic types of the makers' class library.
#pragma once

typedef int BOOL;
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// Host send callback: (buffer, length, urgent, peers). peers is one of
// SEND_TO_*: 0 and 1 keep their old meaning of "host only" and "host and
// bridge", so a caller that knows no asker still reads as before.
typedef int (*HostSendCallback)(const void* pBuffer, int iLength, int bUrgent, int bToBridge);

enum {
    SEND_TO_HOST = 0,
    SEND_TO_BOTH = 1,
    SEND_TO_BRIDGE = 2,
};
