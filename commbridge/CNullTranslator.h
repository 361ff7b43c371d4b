// The translator of a peer protocol that is not built in yet: it takes
// every answer of the marking program and passes nothing on.
#pragma once

#include "CTranslator.h"

// Each handler has an empty body, so an answer dispatched here through a CTranslator pointer ends
// with no reply, no stored state and no error. The parameters are unnamed because nothing reads
// them, and the class adds no fields. A virtual method of CTranslator that is not overridden here
// keeps its base behaviour, so a new pure virtual added there needs an empty body here too, or the
// class can no longer be instantiated.
class CNullTranslator : public CTranslator {
public:
    void OnTemperatures(float, float, float, int, int) override {}
    void OnDirectoryEntry() override {}
    // The name pointer is never followed, so nothing is required here of its length or lifetime.
    void OnLoadFile(uint32_t, int, const unsigned char*, uint32_t) override {}
    void OnStartMarking(uint32_t, uint32_t) override {}
    void OnMarkComplete(uint32_t, uint32_t) override {}
    void OnLogMessage(const unsigned char*, uint32_t, int) override {}
    void OnFileSpace(long long, long long) override {}
    void OnFileDownLoad(uint32_t, int, uint32_t) override {}
    void OnFileUpload(const unsigned char*, const unsigned char*) override {}
    void OnFileResult() override {}
    void Reserved10() override {}
    void Reserved11() override {}
    void OnNetworkMount(uint32_t, uint32_t) override {}
    void OnAbortMark(uint32_t) override {}
    void OnIOState(uint32_t, uint32_t) override {}
    void OnEndOfMark(const uint32_t*) override {}
    void OnEditProperty(uint32_t, uint32_t) override {}
    void OnGetProperty(uint32_t, uint32_t, int, const unsigned char*) override {}
    void OnGetSystemParameter(uint32_t, int, const unsigned char*) override {}
    void OnSetSystemParameter(uint32_t, uint32_t) override {}
    void OnGetTime(int, uint32_t, uint32_t, uint32_t, uint32_t) override {}
    void OnSetTime(int) override {}
    void OnGetTimeZone(int, const char*) override {}
    void OnSetTimeZone(int) override {}
    void OnUptime(uint32_t) override {}
    void OnReboot() override {}
    void OnHeadStatus(uint32_t, uint32_t) override {}
    void OnCommSettings(uint32_t, uint32_t) override {}
    void OnFormatFilestore(uint32_t, uint32_t) override {}
    void OnIOChange(uint32_t, uint32_t) override {}
    void OnUpdateStart(uint32_t) override {}
    void OnUpdatePacket(uint32_t) override {}
};
