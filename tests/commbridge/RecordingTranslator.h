// A translator that writes down every slot call as one line of text, and a
// write callback that keeps every message sent through it.
#pragma once

#include <string>
#include <vector>

#include "CTranslator.h"

// Holds its own copy of the bytes, so the sender's buffer may be reused once the callback has
// returned.
struct SSentMessage {
    std::vector<unsigned char> bytes;
    int bToMH;
    int bUrgent;
};

// One list for the whole process: entries stay from test to test until a caller clears it through
// the reference.
std::vector<SSentMessage>& SentMessages();
// Returns iLength, which tells the sender that the whole message went out. pBuffer must hold
// iLength bytes.
int RecordingWriteCallback(const void* pBuffer, int iLength, int bToMH, int bUrgent);

class CRecordingTranslator : public CTranslator {
public:
    // The lines in the order of the calls, for example "StartMarking 1 2".
    std::vector<std::string> m_Calls;

    // The integers are cast because a braced list of double refuses a narrowing conversion from
    // int; float widens without a cast.
    void OnTemperatures(float v, float f, float r, int fh, int rh) override { Add("Temperatures", {v, f, r, (double)fh, (double)rh}); }
    void OnDirectoryEntry() override { Add("DirectoryEntry", {}); }
    void OnLoadFile(uint32_t a, int n, const unsigned char* p, uint32_t b) override { Add("LoadFile", {(double)a, (double)n, (double)b}, p, n); }
    void OnStartMarking(uint32_t a, uint32_t b) override { Add("StartMarking", {(double)a, (double)b}); }
    void OnMarkComplete(uint32_t a, uint32_t b) override { Add("MarkComplete", {(double)a, (double)b}); }
    void OnLogMessage(const unsigned char* p, uint32_t l, int n) override { Add("LogMessage", {(double)l, (double)n}, p, n); }
    // Sizes above ten digits are rounded in the text: 12345678901 is written as 1.23456789e+10.
    void OnFileSpace(long long u, long long f) override { Add("FileSpace", {(double)u, (double)f}); }
    void OnFileDownLoad(uint32_t a, int i, uint32_t b) override { Add("FileDownLoad", {(double)a, (double)i, (double)b}); }
    // The length comes from header bytes 10 and 11, low byte first: 0x2C and 0x01 give 300. p must
    // hold that many bytes.
    void OnFileUpload(const unsigned char* h, const unsigned char* p) override { int n = h[10] | (h[11] << 8); Add("FileUpload", {(double)n}, p, n); }
    void OnFileResult() override { Add("FileResult", {}); }
    void Reserved10() override { Add("Reserved10", {}); }
    void Reserved11() override { Add("Reserved11", {}); }
    void OnNetworkMount(uint32_t a, uint32_t b) override { Add("NetworkMount", {(double)a, (double)b}); }
    void OnAbortMark(uint32_t a) override { Add("AbortMark", {(double)a}); }
    void OnIOState(uint32_t a, uint32_t b) override { Add("IOState", {(double)a, (double)b}); }
    // Picks words 0, 1, 2 and 7, so w must point to at least eight words.
    void OnEndOfMark(const uint32_t* w) override { Add("EndOfMark", {(double)w[0], (double)w[1], (double)w[2], (double)w[7]}); }
    void OnEditProperty(uint32_t a, uint32_t b) override { Add("EditProperty", {(double)a, (double)b}); }
    void OnGetProperty(uint32_t a, uint32_t b, int n, const unsigned char* p) override { Add("GetProperty", {(double)a, (double)b, (double)n}, p, n); }
    void OnGetSystemParameter(uint32_t a, int n, const unsigned char* p) override { Add("GetSystemParameter", {(double)a, (double)n}, p, n); }
    void OnSetSystemParameter(uint32_t a, uint32_t b) override { Add("SetSystemParameter", {(double)a, (double)b}); }
    void OnGetTime(int c, uint32_t a, uint32_t b, uint32_t d, uint32_t e) override { Add("GetTime", {(double)c, (double)a, (double)b, (double)d, (double)e}); }
    void OnSetTime(int c) override { Add("SetTime", {(double)c}); }
    // z must be a NUL-terminated string, as its length is measured here; the NUL itself is not
    // recorded.
    void OnGetTimeZone(int c, const char* z) override { Add("GetTimeZone", {(double)c}, reinterpret_cast<const unsigned char*>(z), (int)std::string(z).size()); }
    void OnSetTimeZone(int c) override { Add("SetTimeZone", {(double)c}); }
    void OnUptime(uint32_t a) override { Add("Uptime", {(double)a}); }
    void OnReboot() override { Add("Reboot", {}); }
    void OnHeadStatus(uint32_t a, uint32_t b) override { Add("HeadStatus", {(double)a, (double)b}); }
    void OnCommSettings(uint32_t a, uint32_t b) override { Add("CommSettings", {(double)a, (double)b}); }
    void OnFormatFilestore(uint32_t a, uint32_t b) override { Add("FormatFilestore", {(double)a, (double)b}); }
    void OnIOChange(uint32_t a, uint32_t b) override { Add("IOChange", {(double)a, (double)b}); }
    void OnUpdateStart(uint32_t a) override { Add("UpdateStart", {(double)a}); }
    void OnUpdatePacket(uint32_t a) override { Add("UpdatePacket", {(double)a}); }

private:
    // With p null the line ends after the numbers. A non-null p with n of 0 still writes an empty
    // pair of brackets.
    void Add(const char* name, std::initializer_list<double> values, const unsigned char* p = nullptr, int n = 0);
};
