// Small services used across the marking program.
#pragma once

#include <atomic>
#include <vector>

#include "FpgaCodes.h"
#include "Types.h"

class CString;

unsigned CalcCRC32(unsigned crc, const void* data, int len);
int Checksum16(const void* data, int nWords);

int SetAbortFlag(int value);
int GetAbortFlag();

enum { HEAD_READY_BIT = 0x4000 };

// The cached EnableHeadReadyOutput setting that every output writer passes.
extern std::atomic<int> g_bHeadReadyOutput;

void SetHeadReadyOutput(int fd, BOOL bOn);
// A program that does not drive the head (the tuning program) leaves the
// head-ready output as it is: SetHeadReadyOutput then does nothing.
void DisableHeadReadyOutput();
BOOL AddHeadReadyBit(int* piOutputs, BOOL bHeadReady);

int GetFirmwareVersion(const char* root);

float GetCosine(int angle);
float GetSine(int angle);

int FindFiles(BOOL bRecurse, const char* dir, const char* ext, std::vector<CString*>* list);

void WriteMarkLog(int level, BOOL bSendToHost, const char* text);
