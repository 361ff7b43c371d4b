// A memory archive whose data lives in the host protocol's buffer
// descriptor (the RAM download); the block stays with the descriptor's owner.
#pragma once

#include "CMemArchive.h"

class CMemBufArchive : public CMemArchive {
public:
    CMemBufArchive();
    ~CMemBufArchive() override;

    int Read(void* pBuf, int n) override;
    int Write(const void* pBuf, int n) override;
    // Resets the descriptor's position and size; the block is not freed.
    BOOL Close() override;
    int Seek(int offset, int whence) override;
    // Must come before Attach.
    int SetBuffer(tagBUFDESC* pDesc) override;
    // The block replaces the descriptor's current one, which is freed.
    BOOL Attach(void* pBuf, int nMode, int nSize, int hFile) override;
    int GetBufferSize() override;
    // Writes nothing; the length becomes the bytes of the block after iPos.
    int PurgeToFile() override;

protected:
    tagBUFDESC* m_pBufDesc;
    int m_iAttachedSize;
};
