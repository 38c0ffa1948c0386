// The request-reply link to the device: LUsb owns the worker thread that writes every output
// report and feeds every received report; LUsbProc adds the transmit queue with one frame in
// flight, reply reassembly and timing, and the keep-alive.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <thread>

#include "platform/os/Os.h"
#include "protocol/Lcmd.h"

// Window messages of the link.
constexpr uint32_t WM_USER = 0x400;
constexpr uint32_t WM_USB_RXBYTE = WM_USER + 335;  // 0x54F, posted
constexpr uint32_t WM_USB_FRAME = WM_USER + 336;   // 0x550, sent; wparam = const ByteVector*
constexpr uint32_t WM_USB_STATUS = WM_USER + 337;  // 0x551, posted

// Status codes carried by WM_USB_STATUS.
constexpr int kLinkStatusOverdue = 0;
constexpr int kLinkStatusStopTimeout = 5;
constexpr int kLinkStatusEnded = 6;

// What the link needs of the window that owns it.
class LinkOwner {
public:
    virtual ~LinkOwner() = default;
    // Delivers a link message on the main thread and waits until it has been handled; a
    // cancelled call returns without delivering. Called on the main thread (the link makes
    // its delivery from there), it delivers at once, as os::SyncCall::call does.
    virtual intptr_t SendLinkMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam,
                                     os::SyncCall& call) = 0;
    virtual void PostLinkMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam) = 0;
    // Writes one frame as one output report; called on the worker thread under the link's lock.
    virtual void writeOutputReport(const uint8_t* bytes, int32_t count) = 0;
    virtual os::MainLoop& LinkLoop() = 0;
    // A stopped timer for the keep-alive: its ticks call onTick on the main thread.
    virtual std::unique_ptr<os::Timer> makeLinkTimer(int intervalMs,
                                                     std::function<void()> onTick) = 0;
};

// A LinkOwner made of the callables its owner hands over. The window hands its own this way:
// the link then calls only what it was given, and never the window by name, while the window
// calls the link.
class LinkCalls final : public LinkOwner {
public:
    std::function<intptr_t(uint32_t, uintptr_t, intptr_t, os::SyncCall&)> sendMessage;
    std::function<void(uint32_t, uintptr_t, intptr_t)> postMessage;
    std::function<void(const uint8_t*, int32_t)> writeOutput;
    std::function<os::MainLoop&()> mainThreadLoop;
    std::function<std::unique_ptr<os::Timer>(int, std::function<void()>)> newTimer;

    intptr_t SendLinkMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam,
                             os::SyncCall& call) override;
    void PostLinkMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam) override;
    void writeOutputReport(const uint8_t* bytes, int32_t count) override;
    os::MainLoop& LinkLoop() override;
    std::unique_ptr<os::Timer> makeLinkTimer(int intervalMs, std::function<void()> onTick) override;
};

class LUsb : public std::enable_shared_from_this<LUsb> {
public:
    static constexpr int kBufferSize = 1024;
    static constexpr int kDefaultWaitPeriodMs = 800;
    static constexpr int kDefaultRetryLimit = 2;
    // Silent periods counted after the retries before an ordinary frame is reported overdue.
    static constexpr int kOverdueLimit = 3;
    // The silent wait period on which a missing reply to an ordinary frame is first reported
    // overdue: the retry periods, the counted ones, then the one that finds the count above its
    // limit (the seventh with the defaults).
    static constexpr int kPeriodsUntilOverdue = kDefaultRetryLimit + kOverdueLimit + 2;
    static constexpr int OverdueAfterMs(int waitPeriodMs) {
        return waitPeriodMs * kPeriodsUntilOverdue;
    }
    static constexpr int kStopWaitMs = 5000;
    // Frames and input reports handed over and not yet taken by the worker; one beyond these
    // is dropped.
    static constexpr int kPendingHandOvers = 16;

    // Objects are created with std::make_shared. The worker holds its link only while it handles
    // an event, so a link its owner lets go of without Stop is stopped by its destructor.
    explicit LUsb(LinkOwner* owner);
    virtual ~LUsb();
    LUsb(const LUsb&) = delete;
    LUsb& operator=(const LUsb&) = delete;

    virtual bool Start();
    virtual void Stop();
    virtual void SendBytes(const uint8_t* bytes, int length);
    virtual void SendFrame(const ByteVector& frame);
    virtual void ReceiveBytes(const uint8_t* bytes, int length);
    virtual void OnRxByte(uint8_t b);
    virtual void OnLinkStatus(int code, int param);
    virtual void SetWaitTimeout(int ms);

    bool Running() const { return running.load(); }
    // True once the worker has left its loop (or never ran).
    bool WorkerEnded() const;

    // Waits (bounded) until every worker of every link has ended; used at shutdown.
    static bool WaitForAllWorkers(int timeoutMs);

protected:
    // Copies a frame into txBuffer and wakes the worker: the transmit path of this class.
    void transmit(const uint8_t* bytes, int length);
    // Delivers a message synchronously to the owner; false when the link is stopping.
    bool deliver(uint32_t msg, uintptr_t wParam, intptr_t lParam);
    bool stopRequested() const { return stopping.load(); }
    // Frames are taken only while the worker runs and no stop has been asked for.
    bool accepting() const { return running.load() && !stopping.load(); }
    // Wait periods that timed out since the last frame was written (diagnostics and tests).
    int silentPeriods() const { return silentPeriodCount.load(); }

    // Byte blocks handed from the main thread to the worker, oldest first. Each keeps its own
    // slot, so a hand-over while the worker still uses the previous one neither tears nor
    // overwrites it. Guarded by bufferLock; the oldest slot is the worker's until it pops it.
    struct HandOvers {
        struct Slot {
            int32_t length = 0;
            uint8_t bytes[kBufferSize] = {};
        };
        bool push(const uint8_t* bytes, int32_t length);
        const Slot* oldest() const { return count == 0 ? nullptr : &entries[head]; }
        // Drops the oldest slot; true when more are waiting.
        bool pop();

        Slot entries[kPendingHandOvers];
        int32_t head = 0;
        int32_t count = 0;
    };

    // What the worker thread shares with its link and keeps when the link is gone: the events
    // it waits on (rx, tx, stop: the order of the wait is their priority), its wait period and
    // its end, which Stop waits for.
    struct WorkerState {
        os::EventSet<3> events;
        std::atomic<int32_t> waitTimeout{kDefaultWaitPeriodMs};
        void markEnded();
        bool waitForEnd(int timeoutMs);
        bool ended() const;

    private:
        mutable os::Lock endLock;
        std::condition_variable endChanged;
        bool hasEnded = false;
    };

    os::Lock lock;
    int8_t retryCount = 0;
    LinkOwner* owner;
    std::thread workerThread;
    std::atomic<bool> running{false};
    std::shared_ptr<WorkerState> worker = std::make_shared<WorkerState>();
    HandOvers txBuffer;
    HandOvers rxBuffer;
    int32_t retryLimit = kDefaultRetryLimit;

private:
    static void WorkerLoop(const std::weak_ptr<LUsb>& link, WorkerState& state);
    void handleEvent(int signalled, int& overdueCount);
    void endWorker();
    void ProcessReceived();
    void writeFrame();
    void countSilentPeriod(int& overdueCount);
    bool insideOwnDelivery() const;

    std::atomic<bool> started{false};
    std::atomic<bool> stopping{false};
    std::atomic<bool> handlingDelivery{false};  // the main thread is inside our delivery
    std::atomic<int> silentPeriodCount{0};
    os::Lock bufferLock;  // txBuffer and rxBuffer
    // The last frame written, copied out of txBuffer by the worker (worker thread only).
    uint8_t txWritten[kBufferSize] = {};
    int32_t txWrittenLength = 0;
    std::unique_ptr<os::SyncCall> syncCall;
};

class LUsbProc : public LUsb {
public:
    static constexpr int kKeepAliveIntervalMs = 3000;
    static constexpr uint32_t kResponseTimeCap = 0xFFFFFFFF;

    explicit LUsbProc(LinkOwner* owner);
    ~LUsbProc() override;

    bool Start() override;
    void Stop() override;
    void SendBytes(const uint8_t* bytes, int length) override;
    void SendFrame(const ByteVector& frame) override;
    void OnRxByte(uint8_t b) override;

    void Submit(const ByteVector& frame, bool append);
    void SetKeepAliveSuspended(bool suspended);

    // For tests and diagnostics.
    bool InFlight() const;
    std::size_t QueueLength() const;
    bool FramedMode() const { return framedMode.load(); }

protected:
    // The high-resolution counter (ticks, ticks per second); called on both threads.
    virtual int64_t CounterNow() const;
    virtual int64_t CounterFrequency() const;
    // Takes effect at the next Start.
    void setKeepAliveInterval(int ms) { keepAliveInterval = ms; }

private:
    void CompleteFrame();
    void SendNext();
    void OnKeepAlive();
    void enqueue(const ByteVector& frame, bool append, bool setMode);
    void enqueueLocked(const ByteVector& frame, bool append);
    void noteHandOver();
    void finishFrame();
    void restartKeepAlive();

    std::atomic<bool> framedMode{false};
    std::atomic<bool> keepAliveSuspended{false};
    bool inFlight = false;
    ByteVector rxFrame;
    std::list<ByteVector> txQueue;
    std::optional<std::list<ByteVector>::iterator> replaceable;
    std::unique_ptr<os::Timer> keepAliveTimer;
    int32_t keepAliveInterval = kKeepAliveIntervalMs;
    int32_t keepAliveGroup = cmd::kGroup;
    int64_t txStartCount = 0;
    int64_t counterFrequency = 0;
    mutable os::Lock queueLock;  // txQueue, inFlight, replaceable, counter readings
    os::Lock timerLock;          // the keepAliveTimer pointer, restarted from both threads
};
