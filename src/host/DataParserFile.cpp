// The file channel: dispatch, downloads into the file store or RAM, uploads.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "CFile.h"
#include "CMemArchive.h"
#include "CMemBufArchive.h"
#include "DataParser.h"
#include "DateCodes.h"
#include "Device.h"
#include "FontLoading.h"
#include "HostFileName.h"
#include "ProgramFlags.h"
#include "SysPath.h"

// Moves files between a host and the head: HandleFile decodes each message's header and passes it
// to one handler by subtype. A download starts with chunk 0, which names the file and gives its
// size; OpenDownloadFile then sets up m_pDownload, the later chunks gather there through
// DownloadChunk, and FinishDownload commits the temporary file or loads the drawing from RAM.
// These steps share the counters below, so one download is open at a time. An upload keeps its
// place in m_Upload and leaves chunk by chunk. Opening a new transfer ends the earlier one of the
// same direction.
CString g_strLastFilePath;
// Bytes of the running download counted as having left the buffer. It is set to 0 at the opening
// and again once the last chunk is answered.
int g_nDownloadWritten = 0;
// How many bytes may gather in the buffer before DownloadChunk flushes them; the opening sets it
// to the size granted to the host.
int g_nDownloadCapacity = 0;

namespace {

const int DOWNLOAD_BUFFER_MAX = 2097152;
const int DOWNLOAD_HEADROOM = 4096;
const gid_t DOWNLOAD_GROUP = 50;
const mode_t DOWNLOAD_MODE = 0770;
// Must be at least FILE_UPLOAD_CHUNK, since SendUploadChunk reads that many bytes into a stack
// buffer with this much room behind the header.
const int UPLOAD_BUFFER = 4096;

// ExternalCommType of a text-protocol bridge: 1 and 2 are Modbus.
bool TextBridgeRuns()
{
    // Read once, so that all three comparisons judge the same value even if it changes meanwhile.
    const int type = g_ExternalCommType.load();
    return g_CommBridgeRunning.load() && type != 0 && type != 1 && type != 2;
}

}  // namespace

void CDataParser::SendFile(const SFileHeader& h, int bUrgent, int bToBridge)
{
    unsigned char reply[FILE_HEADER_SIZE];
    EncodeFileHeader(reply, h);
    Send(reply, FILE_HEADER_SIZE, bUrgent, bToBridge);
}

void CDataParser::HandleFile(unsigned char* p, const SGates& gates)
{
    // The handlers get the raw message beside the decoded header because their payload starts
    // FILE_HEADER_SIZE bytes into it.
    const SFileHeader h = DecodeFileHeader(p);
    switch (h.subtype) {
    case FILE_SUBTYPE_DOWNLOAD:
    case FILE_SUBTYPE_DOWNLOAD_RAM: FileDownload(p, h, gates); break;
    case FILE_SUBTYPE_UPLOAD: FileUpload(p, h, gates); break;
    case FILE_SUBTYPE_SPACE: FileSpace(gates); break;
    case FILE_SUBTYPE_DELETE: FileDelete(p, h, gates); break;
    case FILE_SUBTYPE_COPY: FileCopy(p, h, gates); break;
    case FILE_SUBTYPE_DIRECTORY: FileDirectory(p, h, gates); break;
    case FILE_SUBTYPE_FORMAT: FileFormat(h, gates); break;
    case FILE_SUBTYPE_MKDIR: FileMkdir(p, h, gates); break;
    case FILE_SUBTYPE_OPEN: FileOpen(p, h, gates); break;
    case FILE_SUBTYPE_MARK: FileMark(gates); break;
    case FILE_SUBTYPE_SET_PROPERTY: FileSetProperty(p, h, gates); break;
    case FILE_SUBTYPE_GET_PROPERTY: FileGetProperty(p, h, gates); break;
    case FILE_SUBTYPE_NETWORK_MOUNT: FileNetworkMount(gates); break;
    default: break;  // 11, 12 and unknown subtypes are consumed
    }
}

void CDataParser::FileDownload(unsigned char* p, const SFileHeader& h, const SGates& gates)
{
    // A message with neither a name nor file bytes is dropped without a reply, and an open
    // download stays as it is.
    if (h.dataLength == 0)
        return;
    const int bRam = h.subtype == FILE_SUBTYPE_DOWNLOAD_RAM;
    const unsigned char* data = p + FILE_HEADER_SIZE;
    if (h.chunkIndex > 0) {
        // A run marks the drawing a RAM download would replace and loads the
        // files a store download would change: the download goes instead.
        if (gates.bStandaloneRun) {
            DropDownload();
            SendFile(FileReply(h.subtype, 0, FILE_ERROR_MARKING), 0, 1);
            return;
        }
        DownloadChunk(p, data, h.dataLength, 0, bRam);
        return;
    }
    // Chunks after an opening message never reach the download before it.
    DropDownload();
    // In the opening message the result field carries the size of the whole file, and the payload
    // is its name.
    const uint32_t size = h.result;
    CString name;
    CString path;
    uint32_t error = 0;
    if (gates.bStandaloneRun) {
        error = FILE_ERROR_MARKING;
    } else if (!bRam && (CFile::GetFreeBytes(2) < static_cast<long long>(size) ||
                         !CFile::IsFilestoreMounted())) {
        error = FILE_ERROR_NO_ROOM;
    } else if (bRam && size > static_cast<uint32_t>(DOWNLOAD_BUFFER_MAX)) {
        // A drawing for RAM has no file to flush to, so it must fit one buffer: 2097152 bytes are
        // accepted, 2097153 are refused.
        error = EFBIG;
    } else if (!HostFileName("/filestore", data, h.dataLength, &name, &path)) {
        error = ENOENT;
    }
    if (error != 0) {
        SendFile(FileReply(h.subtype, 0, error), 0, 1);
        return;
    }
    // Only the store can take an empty file. A RAM download of size 0 goes on to OpenDownloadFile,
    // which refuses it with EINVAL.
    if (!bRam && size == 0) {
        StoreEmptyDownload(h.subtype, name, path);
        return;
    }
    const int iSize = size > static_cast<uint32_t>(DOWNLOAD_BUFFER_MAX) ? DOWNLOAD_BUFFER_MAX : static_cast<int>(size);
    // OpenDownloadFile returns 0 on failure and leaves the reason in errno, which becomes the info
    // of the refusal below.
    errno = 0;
    int granted = OpenDownloadFile(iSize, bRam ? name : path, bRam);
    g_strLastFilePath = name;
    SFileHeader reply = FileReply(h.subtype, 0, static_cast<uint32_t>(errno));
    if (granted > 0) {
        // A buffer smaller than the file will be flushed on the way, so the host is granted less
        // than it holds. A file of 5000000 bytes gets a buffer of 2097152 and a grant of 2093056;
        // one of 1000 bytes is granted all 1000.
        if (static_cast<uint32_t>(granted) != size)
            granted -= DOWNLOAD_HEADROOM;
        reply.result = 1;
        reply.info = static_cast<uint32_t>(granted);
        // Without a header this call stores nothing: it only zeroes the written count and takes
        // the grant as the capacity. It must run before the first data chunk is measured against
        // them.
        DownloadChunk(nullptr, nullptr, granted, 1, bRam);
    }
    SendFile(reply, 0, 1);
}

// An empty file sends no chunk, so its download ends at the opening: the
// target is created or emptied as a download's last chunk would leave it.
void CDataParser::StoreEmptyDownload(uint16_t subtype, const CString& name, const CString& path)
{
    g_strLastFilePath = name;
    int error = m_DownloadFile.Create(path.m_pData, DOWNLOAD_MODE);
    // Owner and mode are set on the temporary before Commit, so the target never appears under its
    // name without them.
    if (error == 0)
        SetHostFileOwner(m_DownloadFile.TemporaryPath(), DOWNLOAD_MODE, DOWNLOAD_GROUP);
    if (error == 0)
        error = m_DownloadFile.Commit();
    if (error != 0) {
        m_DownloadFile.Discard();
        SendFile(FileReply(subtype, 0, static_cast<uint32_t>(error)), 0, 1);
        return;
    }
    SendFile(FileReply(subtype, 1, 0), 0, 1);
    // The reload follows the reply, so the host's answer does not wait for fonts or date codes to
    // load.
    ReloadStoredFile(name);
}

void CDataParser::ReloadStoredFile(const CString& name)
{
    if (name.Find("/Talvex Fonts") >= 0)
        UpdateFontFile(name, FONT_FILE_STORED);
    else if (name.Find("/CustomDate.dat") >= 0)
        LoadCustomDateCodes(nullptr);
}

// Returns the size of the buffer it got, which may be less than asked, or 0 with errno set. On
// success m_pDownload holds the archive until FinishDownload or DropDownload removes it.
int CDataParser::OpenDownloadFile(int iSize, const CString& name, int bRam)
{
    DropDownload();
    if (iSize > DOWNLOAD_BUFFER_MAX)
        iSize = DOWNLOAD_BUFFER_MAX;
    if (iSize <= 0) {
        errno = EINVAL;
        return 0;
    }
    void* pBuffer = nullptr;
    // Under memory pressure the size is halved until an allocation succeeds, for example 2097152,
    // 1048576, 524288. Halving 1 gives 0, which ends the loop with no buffer.
    while (iSize > 0 && !(pBuffer = malloc(static_cast<size_t>(iSize))))
        iSize /= 2;
    if (!pBuffer) {
        errno = ENOMEM;
        return 0;
    }
    if (bRam) {
        CMemBufArchive* pArchive = new CMemBufArchive();
        // The archive works on m_RamFile, whose size FinishDownload trims before the drawing is
        // loaded. The -1 below stands where the store branch passes a descriptor.
        pArchive->SetBuffer(&m_RamFile);
        pArchive->Attach(pBuffer, 1, iSize, -1);
        m_strRamFileName = CString("RAM: ") + name;
        m_pDownload = pArchive;
        return iSize;
    }
    // The bytes go to a temporary beside the target until the last chunk,
    // so an unfinished download leaves the old file as it was.
    m_strDownloadPath = name;
    int error = m_DownloadFile.Create(name.m_pData, DOWNLOAD_MODE);
    if (error == 0)
        SetHostFileOwner(m_DownloadFile.TemporaryPath(), DOWNLOAD_MODE, DOWNLOAD_GROUP);
    // The archive closes its own descriptor; the temporary's stays for the flush.
    const int fd = error == 0 ? dup(m_DownloadFile.Descriptor()) : -1;
    if (fd < 0) {
        // The cause is kept in a local because Discard and free may change errno, and it is put
        // back just before the return.
        error = error ? error : errno;
        m_DownloadFile.Discard();
        m_strDownloadPath.Empty();
        free(pBuffer);
        errno = error;
        return 0;
    }
    CMemArchive* pArchive = new CMemArchive(1);
    pArchive->Attach(pBuffer, 1, iSize, fd);
    m_pDownload = pArchive;
    m_iDownloadError = 0;
    return iSize;
}

// Abandons whatever download is open, and does nothing when there is none. A finished store
// download has already cleared m_pDownload, so its committed file is not touched here.
void CDataParser::DropDownload()
{
    if (!m_pDownload)
        return;
    delete m_pDownload;
    m_pDownload = nullptr;
    m_DownloadFile.Discard();
    m_strDownloadPath.Empty();
}

// With bFirst set it only prepares the counters. Otherwise it makes room if needed, appends the
// bytes and finishes the download when the last chunk is in.
int CDataParser::DownloadChunk(const unsigned char* pHeader, const unsigned char* pData, int iLength, int bFirst,
                               int bRam)
{
    if (bFirst) {
        g_nDownloadWritten = 0;
        g_nDownloadCapacity = pHeader || iLength > 0 ? iLength : (m_pDownload ? m_pDownload->GetBufferSize() : 0);
        return 0;
    }
    // Chunks that follow a refused opening or a dropped download find no archive and are swallowed
    // without a reply.
    if (!m_pDownload)
        return 0;
    const SFileHeader h = DecodeFileHeader(pHeader);
    // The sum is made in long long so it cannot overflow. With a capacity of 2093056 and 2093000
    // bytes held, a chunk of 100 bytes flushes the held ones first and is then stored in the
    // emptied buffer.
    if (static_cast<long long>(m_pDownload->GetLength()) + iLength > g_nDownloadCapacity) {
        g_nDownloadWritten += m_pDownload->GetLength();
        const int held = m_pDownload->GetLength();
        if (m_pDownload->PurgeToFile() != held && !bRam && m_iDownloadError == 0)
            m_iDownloadError = errno ? errno : EIO;
        unsigned char reply[FILE_HEADER_SIZE];
        // The progress reply repeats the first 8 header bytes of the chunk, has no data, and
        // carries -1 as result and the bytes flushed so far as info.
        memcpy(reply, pHeader, 8);
        PutU16(reply + 8, h.chunkCount);
        PutU16(reply + 10, 0);
        PutU32(reply + 12, static_cast<uint32_t>(-1));
        PutU32(reply + 16, static_cast<uint32_t>(g_nDownloadWritten));
        Send(reply, FILE_HEADER_SIZE, 0, 1);
    }
    if (m_pDownload->Write(pData, iLength) != iLength && m_iDownloadError == 0)
        m_iDownloadError = ENOMEM;
    // Data chunks count from 1, so the last one has an index equal to the count: 3 of 3 finishes
    // the download.
    if (h.chunkIndex == h.chunkCount)
        FinishDownload(pHeader, bRam);
    return iLength;
}

// Needs an open m_pDownload, which DownloadChunk has checked. The first error noted in any earlier
// chunk of a store download decides the outcome here.
void CDataParser::FinishDownload(const unsigned char* pHeader, int bRam)
{
    const SFileHeader h = DecodeFileHeader(pHeader);
    const int held = m_pDownload->GetLength();
    // The drawing is read from the bytes that arrived, never past them.
    if (bRam && held >= 0 && held < m_RamFile.iSize)
        m_RamFile.iSize = held;
    g_nDownloadWritten += held;
    errno = 0;
    if (m_pDownload->PurgeToFile() != held && !bRam && m_iDownloadError == 0)
        m_iDownloadError = errno ? errno : EIO;
    // Whatever the flush left in the buffer is taken off again, so the count covers just the bytes
    // that went out.
    g_nDownloadWritten -= m_pDownload->GetLength();
    uint32_t result = 1;
    uint32_t info = static_cast<uint32_t>(g_nDownloadWritten);
    if (bRam) {
        result = LoadDrawing(m_strRamFileName.m_pData, 1) ? 1 : 0;
    } else {
        delete m_pDownload;  // closes the archive's descriptor
        m_pDownload = nullptr;
        // Commit runs only if no chunk failed; otherwise the temporary is discarded and the old
        // file stays in place.
        if (m_iDownloadError == 0)
            m_iDownloadError = m_DownloadFile.Commit();
        if (m_iDownloadError != 0) {
            m_DownloadFile.Discard();
            result = 0;
            info = static_cast<uint32_t>(m_iDownloadError);
        }
        m_strDownloadPath.Empty();
    }
    SFileHeader reply = {h.subtype, h.chunkIndex, h.chunkCount, 0, result, info};
    SendFile(reply, 0, 1);
    g_nDownloadWritten = 0;
    if (bRam || result != 1)
        return;
    // The name was kept by the opening message, since data chunks carry no name.
    ReloadStoredFile(g_strLastFilePath);
}

// Returns 1 once an upload has started and 0 when it was answered with a single reply, either an
// error or an empty file.
int CDataParser::UploadFile(const unsigned char* pHeader, const CString& path)
{
    SFileHeader h = DecodeFileHeader(pHeader);
    const int bToBridge = TextBridgeRuns() ? 1 : 0;
    EndUpload();
    CFile& file = m_Upload.file;
    file.SetReportErrors(0);
    errno = 0;
    if (!file.Open(path.m_pData, O_RDONLY)) {
        SendFile(SFileHeader{h.subtype, 1, 1, 0, 0, static_cast<uint32_t>(errno ? errno : ENOENT)}, 0, bToBridge);
        return 0;
    }
    const int length = file.GetLength();
    // Nothing to send is answered with result 0 and error 0, while a failed open above reports a
    // nonzero error.
    if (length <= 0) {
        file.Close();
        SendFile(SFileHeader{h.subtype, 1, 1, 0, 0, 0}, 0, bToBridge);
        return 0;
    }
    m_Upload.subtype = h.subtype;
    m_Upload.index = 1;
    // Rounds up, so a file one byte longer than a chunk takes two chunks and an exact multiple
    // takes no extra one.
    m_Upload.count = (length + FILE_UPLOAD_CHUNK - 1) / FILE_UPLOAD_CHUNK;
    m_Upload.bToBridge = bToBridge;
    m_Upload.uLeaves = LeaveCount();
    m_Upload.bActive = true;
    // The bridge's pipe never waits, and a departed host's chunks go nowhere:
    // those go whole in this step.
    const bool bStepwise = CurrentAsker() == SEND_TO_HOST && !IsDepartedMessage();
    // At least one chunk leaves here. In the stepwise case bActive stays set and the rest waits
    // for further calls of SendUploadChunk.
    do {
        SendUploadChunk();
    } while (m_Upload.bActive && !bStepwise);
    return 1;
}

int CDataParser::SendUploadChunk()
{
    unsigned char buffer[FILE_HEADER_SIZE + UPLOAD_BUFFER];
    int n = m_Upload.file.Read(buffer + FILE_HEADER_SIZE, FILE_UPLOAD_CHUNK);
    if (n < 0)
        n = 0;
    EncodeFileHeader(buffer, SFileHeader{m_Upload.subtype, static_cast<uint16_t>(m_Upload.index),
                                         static_cast<uint16_t>(m_Upload.count), static_cast<uint16_t>(n), 1, 0});
    Send(buffer, FILE_HEADER_SIZE + n, 0, m_Upload.bToBridge);
    // The index counts from 1, so with a count of 1 it reaches 2 after the first chunk and the
    // upload ends.
    if (++m_Upload.index > m_Upload.count)
        EndUpload();
    return FILE_HEADER_SIZE + n;
}

void CDataParser::EndUpload()
{
    if (m_Upload.file.IsOpen())
        m_Upload.file.Close();
    m_Upload.bActive = false;
}

void CDataParser::FileUpload(const unsigned char* p, const SFileHeader& h, const SGates& gates)
{
    // Chosen before the checks so that a refusal takes the same way out as the chunks would.
    const int bToBridge = TextBridgeRuns() ? 1 : 0;
    CString name;
    CString path;
    if (gates.bStandaloneRun) {
        SendFile(SFileHeader{h.subtype, 1, 1, 0, 0, FILE_ERROR_MARKING}, 0, bToBridge);
    } else if (!HostFileName("/filestore", p + FILE_HEADER_SIZE, h.dataLength, &name, &path)) {
        SendFile(SFileHeader{h.subtype, 1, 1, 0, 0, ENOENT}, 0, bToBridge);
    } else {
        UploadFile(p, path);
    }
}
