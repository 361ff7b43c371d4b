#include "CSingleLock.h"

#include <cerrno>
#include <sys/ipc.h>
#include <sys/sem.h>

#include "Log.h"
#include "Platform.h"

namespace {

// The caller must define this union for semctl.
union USemArg {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);

// The thread sanitizer does not see a semaphore order threads: taking it
// acquires, giving it releases, on one byte per semaphore. Objects of one
// key share a semaphore and so the byte; the id's low 15 bits are the
// kernel's slot, unique among the semaphores that exist at one time.
char g_acSemTokens[0x8000];

void* SemToken(int semID) { return &g_acSemTokens[semID & 0x7FFF]; }
void NoteTaken(int semID) { __tsan_acquire(SemToken(semID)); }
void NoteGiven(int semID) { __tsan_release(SemToken(semID)); }
#else
void NoteTaken(int) {}
void NoteGiven(int) {}
#endif

BOOL SemStep(int semID, short delta)
{
    struct sembuf op;
    op.sem_num = 0;
    op.sem_op = delta;
    op.sem_flg = SEM_UNDO;
    while (semop(semID, &op, 1) != 0) {
        if (errno != EINTR)
            return FALSE;
    }
    return TRUE;
}

}  // namespace

CSingleLock::CSingleLock(int key, bool bInitiallyLocked)
{
    // Only this user's processes may take or remove the lock.
    m_semID = semget(SemKey(key), 1, IPC_CREAT | 0600);
    if (m_semID < 0)
        LogError("semget failed in CSingleLock m_semID:%d", m_semID);
    USemArg arg;
    arg.val = bInitiallyLocked ? 0 : 1;
    if (semctl(m_semID, 0, SETVAL, arg) < 0)
        LogError("failed to set semaphore in CSingleLock semctl call");
}

CSingleLock::~CSingleLock()
{
    if (m_semID >= 0 && semctl(m_semID, 0, IPC_RMID) < 0)
    {
        LogSyslog(LOG_WARNING, "failed to release semaphore in CSingleLock destructor");
        LogStdout("failed to release semaphore in CSingleLock destructor\n");
    }
}

BOOL CSingleLock::Lock()
{
    if (SemStep(m_semID, -1)) {
        NoteTaken(m_semID);
        return TRUE;
    }
    LogError("CSingleLock::Lock failure");
    return FALSE;
}

BOOL CSingleLock::Unlock()
{
    NoteGiven(m_semID);
    if (SemStep(m_semID, 1))
        return TRUE;
    LogError("CSingleLock::Unlock failure");
    return FALSE;
}

BOOL CSingleLock::IsLocked()
{
    int value = semctl(m_semID, 0, GETVAL);
    if (value < 0) {
        LogError("CSingleLock::IsLocked failure");
        return FALSE;
    }
    return value == 0;
}

BOOL CSingleLock::Remove()
{
    if (m_semID < 0)
        return FALSE;
    BOOL bRemoved = semctl(m_semID, 0, IPC_RMID) == 0;
    m_semID = -1;
    return bRemoved;
}
