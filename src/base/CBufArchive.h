// An archive that reads a memory block the host protocol holds (a mark
// file loaded into RAM). The block stays with the descriptor's owner.
#pragma once

#include "CArchive.h"

class CBufArchive : public CArchive {
public:
    explicit CBufArchive(int nMode);
    ~CBufArchive() override;

    // Read and Write do nothing until Open succeeded.
    int Read(void* pBuf, int n) override;
    int Write(const void* pBuf, int n) override;
    // Takes the name; fails without a descriptor holding data.
    BOOL Open(const char* pszName, int flags = 0) override;
    BOOL Close() override;
    int Seek(int offset, int whence) override;
    int SeekToBegin() override;
    int SeekToEnd() override;
    int SetBuffer(tagBUFDESC* pDesc) override;

protected:
    int m_bOpen;
    tagBUFDESC* m_pBufDesc;
};
