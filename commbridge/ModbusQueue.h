// Which master asked what, and which of the marking program's answers
// belongs to it. One request at a time waits for the marking program; the
// others wait whole in their connection's ring. The marking program answers
// each pipe in order, so an answer belongs to the oldest request still
// expecting that kind of answer. An answer owed to a request that was
// already answered (after its bound ran out, or its master left) is marked
// so, and is never taken for a later request's; on the main pipe a request
// of its kind waits meanwhile, until it came or twice the bound passed
// since its message went. Input waits are answered by the marking program
// in no fixed order: one at a time goes to it, the others wait here in
// arrival order, each at most until its own time-out and the bound have
// passed.
#pragma once

#include <chrono>
#include <cstdint>

// What the Modbus side needs to answer one request: the header as received,
// the user function's sub-command and parameter, the register request.
struct SModbusRequest {
    unsigned char header[8] = {};
    unsigned char user[4] = {};
    uint16_t uAddress = 0;
    uint16_t uCount = 0;
    int iByteCount = 0;
    int bLive = 0;  // owed its one reply
    uint32_t uPending = 0;
    int bError = 0;
    int bWaitForEnd = 0;
    uint32_t uSerial = 0;
    int iPeer = 0;  // the connection it came on
};

enum EModbusHeld {
    MB_HELD_END_OF_MARK,  // sub 32 waiting for the end of the mark
    MB_HELD_KINDS,
};

// An input wait (sub 96): its reply, the inputs it waits for, and its
// time-out from when it was asked.
struct SModbusWait {
    SModbusRequest request;
    uint32_t uPattern = 0;
    uint32_t uTimeoutMs = 0;
    std::chrono::steady_clock::time_point tAsked;
};

class CModbusQueue {
public:
    using Clock = std::chrono::steady_clock;
    enum { EXPECTED_MAX = 32, WAITS_MAX = 16, DEFERRED_MAX = 2048 };
    static const std::chrono::milliseconds kBound;

    // The kind of answer a message to or from the marking program is or
    // expects: its magic and code, for an I/O access also what it does.
    static uint32_t KindOf(const unsigned char* pMessage, int iLength);
    // Kinds that only ever come unasked (input changes, records, log lines).
    static bool IsUnsolicited(uint32_t uKind);

    // A request of the connection is taken; its serial.
    uint32_t Begin(int iPeer);
    bool IsBusy() const { return m_uInFlight != 0; }
    uint32_t InFlight() const { return m_uInFlight; }
    // A message went to the marking program for the request, on the urgent
    // pipe or the main one.
    void Expect(uint32_t uSerial, uint32_t uKind, bool bUrgent);
    // The message went nowhere: no answer to it will come.
    void Withdraw(uint32_t uSerial, uint32_t uKind);
    // The owner of an answer: a request's serial, 0 for none (an answer
    // owed to a request already answered is used up here).
    uint32_t Match(uint32_t uKind);
    // The request was answered: what it still expected becomes owed.
    void Finish(uint32_t uSerial);
    // An answer for the request in flight came: its bound starts again.
    void Progress() { m_tSent = Clock::now(); }
    // The request in flight no longer holds the queue; its reply is held.
    void Hold(EModbusHeld eKind, const SModbusRequest& request);
    SModbusRequest* Held(int iPeer, EModbusHeld eKind);
    // The held reply whose serial it is, or null.
    SModbusRequest* HeldBySerial(uint32_t uSerial);
    // The request in flight whose bound has passed (its serial), or 0.
    uint32_t Expired(Clock::time_point now) const;

    // The request in flight takes its turn among the input waits; the
    // requests behind it go on. With WAITS_MAX waiting already, the oldest
    // gives way into *pGivenWay (true then): it is answered as a time-out.
    bool QueueWait(const SModbusWait& wait, SModbusWait* pGivenWay);
    // With no input wait in flight, the next goes, with what is left of its
    // time-out; it stays in flight until its answer or its time-out and the
    // bound pass, whether its reply is still owed or not.
    bool NextWait(Clock::time_point now, SModbusWait* pNext);
    bool IsWaitInFlight() const { return m_bWaitInFlight; }
    // An answer to an input wait, by the inputs it carries (bAny: a refusal,
    // which carries none): true when it is the wait in flight's, which ends;
    // *pRequest is its reply, no longer live when its master left.
    bool AnswerWait(uint32_t uPattern, bool bAny, SModbusRequest* pRequest);
    // The wait in flight never reached the marking program, or its time-out
    // and the bound passed: it ends, its reply in *pRequest.
    bool DropWait(SModbusRequest* pRequest);
    bool WaitExpired(Clock::time_point now, SModbusRequest* pRequest);
    // A wait still here once its own time-out and the bound have passed
    // leaves unsent, its reply in *pRequest: no wait ahead of it holds its
    // master longer than the marking program may take for its own.
    bool QueuedWaitExpired(Clock::time_point now, SModbusRequest* pRequest);

    // After a request got no answer in time: the bridge's own question,
    // whose answer (by pipe order) settles what was owed before it on its
    // pipe. It holds the next request back until it is answered, or its
    // bound passes and what was owed before it is forgotten.
    uint32_t BeginProbe();
    uint32_t Probe() const { return m_uProbe; }
    void EndProbe(bool bTimedOut);
    // Whether an answer is owed on the pipe, or of the kind (on the main
    // pipe only with bMainOnly).
    bool IsOwedOn(bool bUrgent) const;
    bool IsOwed(uint32_t uKind, bool bMainOnly = false) const;
    // An answer owed on the main pipe whose message went twice the bound
    // ago is forgotten: the marking program has lost it, and nothing else
    // on that pipe may come to show it.
    void ForgetLost(Clock::time_point now);

    // The request in flight's messages to the main pipe wait here, in
    // order, while an answer of their kind is owed there: that answer would
    // be taken for theirs. False when there is no room (it goes at once).
    bool Defer(uint32_t uSerial, const void* pMessage, int iLength);
    bool IsDeferring() const { return m_uDeferred != 0; }
    // The first message kept for the request, when nothing of its kind is
    // owed any more (it then leaves here); the messages of a request no
    // longer in flight are dropped.
    bool TakeDeferred(uint32_t uSerial, unsigned char* pMessage, int* pLength);
    // Whether a request still waits for an answer of the kind.
    bool IsAwaited(uint32_t uKind) const;
    // The master left: nothing of it is answered; answers owed stay owed.
    void ClearPeer(int iPeer);
    bool IsPeerActive(int iPeer) const;

private:
    struct SExpected {
        uint32_t uKind;
        uint32_t uSerial;  // 0: owed to a request already answered
        bool bUrgent;      // the pipe its request went on
        uint32_t uSent;    // its place among the messages sent
        Clock::time_point tSent;
    };
    // Each pipe is answered in order: once a message is answered, what was
    // owed to the messages sent before it on its pipe will not come.
    void ForgetOwedBefore(const SExpected& answered);
    void Remove(int i);
    void RemoveWait(int i);
    static Clock::time_point GivenUpAt(const SModbusWait& wait);
    uint32_t NextSerial();

    uint32_t m_uNextSerial = 0;
    uint32_t m_uInFlight = 0;
    Clock::time_point m_tSent;
    SExpected m_Expected[EXPECTED_MAX] = {};
    int m_nExpected = 0;
    uint32_t m_uSent = 0;
    enum { PEERS = 4 };
    SModbusRequest m_Held[PEERS][MB_HELD_KINDS];
    int m_iInFlightPeer = 0;
    SModbusWait m_Waits[WAITS_MAX];
    int m_nWaits = 0;
    SModbusWait m_WaitInFlight;
    bool m_bWaitInFlight = false;
    Clock::time_point m_tWaitUntil;
    uint32_t m_uProbe = 0;
    // The deferred messages of request m_uDeferred, each its length (2
    // bytes) then its bytes.
    unsigned char m_Deferred[DEFERRED_MAX];
    int m_nDeferred = 0;
    uint32_t m_uDeferred = 0;
};
