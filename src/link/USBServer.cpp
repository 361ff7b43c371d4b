/*
 * Carries the host link over two USB device nodes, a main and an urgent one, with one thread that
 * polls both. Main bytes go into the ring the arbiter sets before StartServer, and urgent bytes go
 * straight to the callback on the reading thread. The same loop sends status frames, flushes held
 * replies and ends the link when the host falls silent. StopServer joins the thread before it
 * closes the nodes, and the next StartServer opens them again.
 */
#include "USBServer.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "Device.h"
#include "FpgaCodes.h"
#include "HostProtocol.h"
#include "Log.h"
#include "ProgramFlags.h"
#include "UsbCodes.h"

namespace {

// The write callback gets no object, so it finds its server here.
std::atomic<CUSBServer*> g_pStartedUsb(nullptr);

enum {
    USB_READ_BYTES = 2000,
    SELECT_MS = 50,
    STATUS_PERIOD_MS = 500,
    SILENCE_MS = 1000,
};

const char kMainNode[] = "/dev/usb_main";
const char kUrgentNode[] = "/dev/usb_urgent";

int OpenNode(const char* pszNode) { return DevOpen(pszNode, O_RDWR | O_NONBLOCK); }

void SetLinkIndicator(int value) { DevIoctl(fdXil, FPGA_USB_LINK, value); }

}  // namespace

CUSBServer::CUSBServer()
    : m_pfnUrgent(nullptr), m_pVecBuffer(nullptr), m_iProbeState(0), m_hMain(-1), m_hUrgent(-1), m_bRun(1),
      m_bLinkUp(0), m_llLastDataMs(0), m_MainBuf(USB_READ_BYTES, 0), m_UrgentBuf(USB_READ_BYTES, 0),
      m_aiWake{-1, -1}, m_uLinkEpoch(0), m_bEndingMain(0)
{
    // Without a pipe both ends stay -1: poll ignores a negative descriptor, and the thread then
    // notices a stop within its 50 ms time-out.
    if (pipe2(m_aiWake, O_CLOEXEC | O_NONBLOCK) != 0)
        m_aiWake[0] = m_aiWake[1] = -1;
    SetLinkIndicator(USB_LINK_NO_SERVER);
}

CUSBServer::~CUSBServer()
{
    m_bRun = 0;
    if (m_aiWake[1] >= 0)
        (void)!write(m_aiWake[1], "", 1);
    if (m_Thread.joinable())
        m_Thread.join();
    CloseDevices();
    for (int fd : m_aiWake)
        if (fd >= 0)
            close(fd);
    // Clears the pointer if it still names this object. The call overwrites its first argument on
    // a mismatch, hence the local copy.
    CUSBServer* self = this;
    g_pStartedUsb.compare_exchange_strong(self, nullptr);
    SetLinkIndicator(USB_LINK_NO_SERVER);
}

bool CUSBServer::IsHostConnected()
{
    // A non-zero answer from an earlier call ends the probe here, without touching the device.
    if (m_iProbeState != 0)
        return false;
    // Borrows the running server's handle if there is one, so that below it closes no node but one
    // it opened itself.
    const bool bOwnOpen = m_hMain < 0;
    const int handle = bOwnOpen ? OpenNode(kMainNode) : m_hMain.load();
    if (handle < 0)
        return false;
    m_iProbeState = DevIoctl(handle, USB_HOST_REQUEST, USB_REQ_STATE);
    bool bHost = false;
    if (m_iProbeState == 0) {
        m_iProbeState = DevIoctl(handle, USB_HOST_REQUEST, USB_REQ_PROBE);
        bHost = m_iProbeState != 0;
    }
    if (bOwnOpen)
        DevClose(handle);
    return bHost;
}

bool CUSBServer::SetUrgentCallback(UrgentDataCallbackFn callback)
{
    m_pfnUrgent = callback;
    return callback != nullptr;
}

bool CUSBServer::StartServer()
{
    g_pStartedUsb = this;
    if (IsRunning())
        StopServer();
    m_hMain = OpenNode(kMainNode);
    if (m_hMain >= 0)
        m_hUrgent = OpenNode(kUrgentNode);
    if (m_hMain < 0 || m_hUrgent < 0) {
        CloseDevices();
        return false;
    }
    // Cleared before the thread starts, so the first bytes read count as a new link.
    m_bLinkUp = 0;
    StartThread();
    SetLinkIndicator(USB_LINK_NO_HOST);
    return true;
}

void CUSBServer::StopServer()
{
    // The request needs the main node, so it goes out before the close below.
    if (m_hMain >= 0 && TestProgramFlags(PROGFLAG_SERVO_FATAL))
        DevIoctl(m_hMain, USB_HOST_REQUEST, USB_REQ_FATAL_STOP);
    // The flag falls before the wake byte is written: the thread tests it right after poll and
    // leaves without another read.
    m_bRun = 0;
    if (m_Thread.joinable()) {
        (void)!write(m_aiWake[1], "", 1);
        m_Thread.join();
    }
    // The thread may leave without reading the wake byte; left in the pipe, it would wake the next
    // thread's poll for nothing.
    char drain[16];
    while (m_aiWake[0] >= 0 && read(m_aiWake[0], drain, sizeof(drain)) > 0) {
    }
    SetLinkIndicator(USB_LINK_NO_SERVER);
    m_bLinkUp = 0;
    CloseDevices();
}

bool CUSBServer::CloseDevices()
{
    // Under each node's lock: a reply never goes to a node being closed.
    bool bWasOpen = false;
    for (int node : {NODE_MAIN, NODE_URGENT}) {
        std::lock_guard<std::mutex> guard(m_aNodes[node].m_Writer);
        DropHeld(node);
        // The exchange takes the handle and leaves -1 in one step, so a second call finds nothing
        // to close.
        int handle = (node == NODE_URGENT ? m_hUrgent : m_hMain).exchange(-1);
        if (handle >= 0) {
            DevClose(handle);
            bWasOpen = true;
        }
    }
    return bWasOpen;
}

bool CUSBServer::StartThread()
{
    m_bRun = 1;
    m_Thread = std::thread(&CUSBServer::USBServer, this);
    return m_Thread.joinable();
}

void CUSBServer::USBServer()
{
    LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "USBServer Server Thread is %d\n", static_cast<int>(gettid()));
    // No reply waits here for a host that reads neither node: an abort the
    // host sent behind its requests is read at once.
    HoldUsbWritesOnThisThread();
    long long statusMs = NowMs();
    m_llLastDataMs = statusMs;
    while (m_bRun) {
        // The end is carried out on the thread that fills the ring, so none of its reads can fall
        // between the steps.
        if (m_bEndingMain)
            EndLink();
        const long long now = NowMs();
        if (m_hUrgent >= 0 && now - statusMs > STATUS_PERIOD_MS) {
            statusMs = now;
            if (m_bLinkUp) {
                SendStatusFrame();
                // Bytes still unread are no silence.
                if (NowMs() - m_llLastDataMs > SILENCE_MS && !HostBytesWaiting())
                    EndLink();
            }
        }
        FlushHeld();
        pollfd fds[3] = {{m_aiWake[0], POLLIN, 0}, {m_hMain, POLLIN, 0}, {m_hUrgent, POLLIN, 0}};
        const int n = poll(fds, 3, SELECT_MS);
        if (!m_bRun)
            break;
        if (n < 0) {
            if (errno != EINTR && !g_Quit)
                LogError("USB Server error on select function, errno:%d ", errno);
            continue;
        }
        if (fds[0].revents & POLLIN) {
            char drain[16];
            while (read(m_aiWake[0], drain, sizeof(drain)) > 0) {
            }
        }
        if (fds[1].revents & POLLIN)
            ReadMain();
        if (fds[2].revents & POLLIN)
            ReadUrgent();
    }
    LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "USB Server quitting...\n");
}

// The epoch first: a writer waiting for room sees the end and lets go of
// its node, and a message held from now on is dropped. What is held goes
// nowhere: it was the departed host's.
void CUSBServer::EndLink()
{
    ++m_uLinkEpoch;
    if (m_bLinkUp.exchange(0))
        SetLinkIndicator(USB_LINK_NO_HOST);
    for (int node : {NODE_MAIN, NODE_URGENT}) {
        std::lock_guard<std::mutex> guard(m_aNodes[node].m_Writer);
        DropHeld(node);
    }
    NoteHostLeft();
    {
        // Cleared under the lock, so a waiter that tests the flag under it cannot miss the
        // notification.
        std::lock_guard<std::mutex> guard(m_EndLock);
        m_bEndingMain = 0;
    }
    m_EndDone.notify_all();
}

// Every byte of the host is in the ring: the parser ends its stream there.
void CUSBServer::NoteHostLeft()
{
    // One copy serves the test and both calls, even if SetUrgentCallback changes the member
    // meanwhile.
    UrgentDataCallbackFn callback = m_pfnUrgent;
    if (!callback)
        return;
    callback(nullptr, HOST_LEFT_URGENT, URGENT_FROM_USB);
    callback(nullptr, HOST_LEFT_MAIN, URGENT_FROM_USB);
}

bool CUSBServer::HostBytesWaiting() const
{
    pollfd fds[2] = {{m_hMain, POLLIN, 0}, {m_hUrgent, POLLIN, 0}};
    return poll(fds, 2, 0) > 0 && ((fds[0].revents | fds[1].revents) & POLLIN) != 0;
}

void CUSBServer::NoteHostData()
{
    m_llLastDataMs = NowMs();
    // The exchange gives the old value, so the indicator is set on the change from down to up and
    // not at every read.
    if (!m_bLinkUp.exchange(1))
        SetLinkIndicator(USB_LINK_HOST);
}

void CUSBServer::ReadMain()
{
    CCircBuffer* ring = m_pVecBuffer;
    // Reads while a full 2000-byte read still fits with one byte to spare: a ring of 10000 is read
    // up to a count of 7999.
    while (ring && ring->GetCount() <= ring->m_iSize - (USB_READ_BYTES + 1)) {
        ssize_t got = DevRead(m_hMain, m_MainBuf.data(), USB_READ_BYTES);
        if (got <= 0)
            return;
        NoteHostData();
        int len = static_cast<int>(got);
        if (!ring->Write(m_MainBuf.data(), &len))
            LogError("CUSBServer m_pVecBuffer OverFlow!");
    }
    // Above high water: the parser catches up before more is read.
    usleep(100);
}

void CUSBServer::ReadUrgent()
{
    // One read a turn is enough: bytes left over make the next poll return at once.
    ssize_t got = DevRead(m_hUrgent, m_UrgentBuf.data(), USB_READ_BYTES);
    if (got <= 0)
        return;
    NoteHostData();
    UrgentDataCallbackFn callback = m_pfnUrgent;
    if (callback)
        callback(m_UrgentBuf.data(), static_cast<int>(got), URGENT_FROM_USB);
}

void CUSBServer::SendStatusFrame()
{
    unsigned char frame[DATA_HEADER_SIZE];
    EncodeDataHeader(frame, SDataHeader{DATA_CODE_HEAD_STATUS, static_cast<uint32_t>(HeadStatusState()),
                                        static_cast<uint32_t>(g_HeadStatusProgramId.load())});
    // The reading thread sends it: it waits neither for room nor for a
    // busy writer, and a frame that cannot go is replaced by the next one.
    Send(frame, DATA_HEADER_SIZE, 1, SEND_NOW);
}

int UsbWriteCallback(const void* pBuffer, int iLength, int bUrgent, int /*bToBridge*/)
{
    CUSBServer* server = g_pStartedUsb;
    // Gives -1 until a server has been started; a stopped one stays reachable here until it is
    // destroyed.
    return server ? server->Write(pBuffer, iLength, bUrgent) : -1;
}
