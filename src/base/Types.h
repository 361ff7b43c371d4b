// Basic types of the makers' class library.
#pragma once

typedef int BOOL;
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// Host send callback: (buffer, length, urgent, toBridge).
typedef int (*HostSendCallback)(const void* pBuffer, int iLength, int bUrgent, int bToBridge);
