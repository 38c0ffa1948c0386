/*
 * Runs a Device on its own thread and connects it either to the kernel's uhid interface or to a
 * Unix stream socket that carries the same uhid_event records. The thread polls the descriptor and
 * turns each complete output record into a Device call. It converts the resulting Response into
 * Pending actions on a timeline, which RunDue executes when due: sending input reports, repeating
 * them, leaving the bus and appearing again. In replay mode, outputs are instead checked against a
 * recorded script, and the recorded answers are planned. Device state, counters, the log and the
 * timeline share one mutex with the caller-facing accessors, while event callbacks run outside it.
 */
#include "emulator/Emulator.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "emulator/Device.h"
#include "emulator/Replay.h"
#include "emulator/Uhid.h"

namespace emu {

namespace {

// Both directions move whole uhid_event structures, and input is parsed only in multiples of this
// size.
constexpr std::size_t kRecordSize = sizeof(uhid_event);
// Input reports waiting for a peer that stopped reading are dropped beyond this, as a full
// kernel queue would drop them.
constexpr std::size_t kMaxPendingOutput = 1 << 20;
// How long the final flush after stopping may wait for the peer to take the destroy record.
constexpr std::chrono::milliseconds kLeaveFlushTime{200};
constexpr int kPollIndexConnection = 0;
constexpr int kPollIndexWake = 1;

// Must run right after the failing call, before anything else can change errno.
std::string SystemError(const std::string& what) { return what + ": " + std::strerror(errno); }

Bytes RecordBytes(const uhid_event& ev) {
    const auto* p = reinterpret_cast<const uint8_t*>(&ev);
    return Bytes(p, p + kRecordSize);
}

}  // namespace

class DeviceEmulator::Impl {
public:
    // device_ is built from config_ after the move, which relies on config_ being declared before
    // device_.
    explicit Impl(Config config) : config_(std::move(config)), device_(config_) {
        personality_ = config_.start;
        if (config_.replay) script_ = MakeReplayScript(*config_.replay);
    }
    // Stop joins the thread, so it never outlives the members it uses.
    ~Impl() { Stop(); }

    bool Attach(int fd);
    void Stop();

    Counters Snapshot() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return SnapshotLocked();
    }
    std::vector<LogEvent> Log() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return {log_.begin(), log_.end()};
    }
    bool WaitFor(const std::function<bool(const Counters&)>& pred,
                 std::chrono::milliseconds timeout) const {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate is rechecked on each notify from Deliver, which comes once per pass of the
        // device thread.
        return changed_.wait_for(lock, timeout, [&] { return pred(SnapshotLocked()); });
    }
    std::optional<Divergence> GetDivergence() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return divergence_;
    }
    template <typename F>
    auto WithDevice(F f) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return f(device_);
    }

private:
    // One thing the device will do at a set time.
    struct Pending {
        // Send emits an input report. Leave destroys the device and plans its return. Appear
        // creates it. Depart is a recorded departure that plans no return.
        enum class What { Send, Leave, Appear, Depart };
        What what = What::Send;
        Clock::time_point due;
        uint64_t order = 0;  // keeps things due at the same time in the order they were planned
        Bytes report;
        // A repeating report is resent every timing.repeatEvery until StopRepeats clears the flag.
        bool repeating = false;
        // Set once the report has gone out; StopRepeats removes entries that have it.
        bool sent = false;
        uint32_t repeatsLeft = 0;  // replay: sent so many times more, every repeatInterval
        Clock::duration repeatInterval{};
        // The personality to appear as, for Leave and Appear alike.
        Personality next = Personality::RunMode;
        std::chrono::milliseconds returnAfter{0};
        // Leave and Appear: after appearing, stay this long, then leave and restart as thenAs.
        std::chrono::milliseconds lingerFor{0};
        Personality thenAs = Personality::RunMode;
    };

    void Run();
    void Begin();
    void ReadRecords();
    void HandleRecord(const uhid_event& ev, Clock::time_point now);
    void HandleOutput(const uhid_event& ev, Clock::time_point now);
    void Schedule(const Response& response, Clock::time_point now);
    void ReplayOutput(const uint8_t* data, std::size_t size, Clock::time_point now);
    void PlanReplay(const std::vector<ReplayStep>& steps, Clock::time_point now);
    Clock::duration Scaled(std::chrono::microseconds recorded) const;
    void DropPendingReports();
    void Depart();
    void Plan(Pending p);
    void StopRepeats();
    void RunDue(Clock::time_point now);
    void Execute(Pending& p, Clock::time_point now);
    void Appear(Personality p);
    // Off the bus, and back as next after returnAfter (to leave again after lingerFor, if not 0,
    // and come back as thenAs).
    void Leave(Personality next, std::chrono::milliseconds returnAfter, Clock::time_point now,
               std::chrono::milliseconds lingerFor = {}, Personality thenAs = Personality::RunMode);
    void SendInput(const Bytes& report);
    void LeaveOnStop();
    int PollTimeout(timespec* ts) const;

    void QueueRecord(const uhid_event& ev);
    void Flush();
    void FlushBounded();
    void PeerGone();
    void Record(Direction d, EventKind kind, Bytes bytes);
    void Deliver();
    Counters SnapshotLocked() const;
    std::chrono::milliseconds ReenumerateDelay(Personality next) const {
        return next == Personality::BootLoader ? config_.timing.toBootLoader
                                               : config_.timing.toRunMode;
    }

    Config config_;

    // One lock covers the device, timeline, counters and log, which the device thread and callers
    // share.
    mutable std::mutex mutex_;
    // Deliver notifies this so that WaitFor callers re-evaluate their predicates.
    mutable std::condition_variable changed_;
    // Guarded by mutex_.
    Device device_;
    Personality personality_;
    bool present_ = false;
    bool open_ = false;
    bool peerClosed_ = false;
    bool stopping_ = false;
    Counters counters_;
    std::deque<LogEvent> log_;
    // Events waiting for the onEvent callback; filled only when a callback is set.
    std::vector<LogEvent> toDeliver_;
    // Kept unsorted. RunDue and PollTimeout search it for the earliest entry each time.
    std::vector<Pending> timeline_;
    uint64_t nextOrder_ = 0;
    ReplayScript script_;
    std::size_t nextAnswer_ = 0;  // replay: the recorded output report to come next
    std::optional<Divergence> divergence_;

    bool attached_ = false;  // caller's thread
    // Device thread only.
    int fd_ = -1;
    // An eventfd that Stop writes to, waking ppoll.
    int wake_ = -1;
    // Chooses how Flush writes: one record per write on the character device, as much as possible
    // per send on a socket.
    bool isSocket_ = false;
    // Received bytes that do not yet form a whole record.
    Bytes in_;
    // Records waiting to be written. outStart_ marks how much of out_ has already gone.
    Bytes out_;
    std::size_t outStart_ = 0;
    std::thread thread_;
};

bool DeviceEmulator::Impl::Attach(int fd) {
    // Attach takes ownership of fd even when it fails: the descriptor is closed if the emulator is
    // already attached or the eventfd cannot be made.
    if (fd < 0) return false;
    if (attached_) {
        ::close(fd);
        return false;
    }
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
        ::close(fd);
        return false;
    }
    struct stat st;
    isSocket_ = ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    fd_ = fd;
    // attached_ is never cleared, so a stopped emulator cannot be attached again.
    attached_ = true;
    thread_ = std::thread([this] { Run(); });
    return true;
}

void DeviceEmulator::Impl::Stop() {
    // Only a started thread needs stopping, which also makes a second Stop a no-op.
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(fd_);
    ::close(wake_);
    fd_ = wake_ = -1;
}

void DeviceEmulator::Impl::Run() {
    Begin();
    Deliver();
    for (;;) {
        // Writes whatever the last pass queued, including the Create from Begin, before waiting
        // again.
        Flush();
        timespec ts;
        bool closed;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) break;
            closed = peerClosed_;
        }
        pollfd fds[2] = {};
        // A negative fd makes ppoll skip the entry, so a vanished peer no longer wakes the loop
        // with POLLHUP.
        fds[kPollIndexConnection].fd = closed ? -1 : fd_;
        // POLLOUT is asked for only while output remains; a writable descriptor would otherwise
        // spin the loop.
        fds[kPollIndexConnection].events = short(POLLIN | (out_.size() > outStart_ ? POLLOUT : 0));
        fds[kPollIndexWake].fd = wake_;
        fds[kPollIndexWake].events = POLLIN;
        int r = ::ppoll(fds, 2, PollTimeout(&ts) < 0 ? nullptr : &ts, nullptr);
        // EINTR simply goes round again. Any other failure ends the thread as if it had been
        // stopped.
        if (r < 0 && errno != EINTR) break;
        if (fds[kPollIndexWake].revents & POLLIN) {
            uint64_t count;
            (void)!::read(wake_, &count, sizeof count);
        }
        // POLLHUP and POLLERR also lead to a read, so ReadRecords sees end of stream or the error
        // and calls PeerGone.
        if (fds[kPollIndexConnection].revents & (POLLIN | POLLHUP | POLLERR)) ReadRecords();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Runs after reading, so replies planned with zero latency go out in this same pass.
            RunDue(Clock::now());
        }
        // Callbacks run here, outside the lock.
        Deliver();
    }
    // On stop, the device leaves with a destroy record, gives the peer at most kLeaveFlushTime to
    // take it, and delivers its last events.
    LeaveOnStop();
    FlushBounded();
    Deliver();
}

// On the bus at once; a replaying device as the recording began, with what it did on its own.
void DeviceEmulator::Impl::Begin() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!config_.replay) return Appear(personality_);
    // A recording that began with no device present starts absent; the atStart steps may bring the
    // device up later.
    if (config_.replay->device) Appear(*config_.replay->device);
    PlanReplay(script_.atStart, Clock::now());
}

// -1: nothing planned (wait for input only).
int DeviceEmulator::Impl::PollTimeout(timespec* ts) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // -1 makes Run pass a null timeout, so ppoll waits indefinitely.
    if (timeline_.empty()) return -1;
    auto next = std::min_element(timeline_.begin(), timeline_.end(),
                                 [](const Pending& a, const Pending& b) { return a.due < b.due; });
    // Overdue actions give a zero timeout, so ppoll returns at once.
    auto wait = std::max(next->due - Clock::now(), Clock::duration::zero());
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    ts->tv_sec = ns / 1000000000;
    ts->tv_nsec = ns % 1000000000;
    return 0;
}

void DeviceEmulator::Impl::ReadRecords() {
    uint8_t buffer[kRecordSize * 4];
    for (;;) {
        // Reads until the descriptor is empty, since the loop polls again only after this returns.
        ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n > 0) {
            in_.insert(in_.end(), buffer, buffer + n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // A zero return means end of stream.
        PeerGone();  // end of stream or a failed connection
        break;
    }
    std::size_t used = 0;
    // All records from one read share a timestamp, so their replies are planned from the same
    // moment.
    auto now = Clock::now();
    // The lock is taken only after reading, because PeerGone takes the same mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    // Only whole records are handled; a partial record stays in in_ until the rest arrives.
    while (in_.size() - used >= kRecordSize) {
        uhid_event ev;
        std::memcpy(&ev, in_.data() + used, kRecordSize);
        used += kRecordSize;
        HandleRecord(ev, now);
    }
    in_.erase(in_.begin(), in_.begin() + std::ptrdiff_t(used));
}

void DeviceEmulator::Impl::HandleRecord(const uhid_event& ev, Clock::time_point now) {
    switch (ev.type) {
        case UHID_OUTPUT: HandleOutput(ev, now); break;
        case UHID_START: Record(Direction::Received, EventKind::Start, {}); break;
        case UHID_STOP: Record(Direction::Received, EventKind::Stop, {}); break;
        case UHID_OPEN:
            open_ = true;
            Record(Direction::Received, EventKind::Open, {});
            break;
        case UHID_CLOSE:
            open_ = false;
            Record(Direction::Received, EventKind::Close, {});
            break;
        // Report requests are answered at once with the records the refusal builders make for the
        // request's id, bypassing both the device and the timeline.
        case UHID_GET_REPORT: QueueRecord(MakeGetReportRefusal(ev.u.get_report.id)); break;
        case UHID_SET_REPORT: QueueRecord(MakeSetReportRefusal(ev.u.set_report.id)); break;
        default: break;
    }
}

void DeviceEmulator::Impl::HandleOutput(const uhid_event& ev, Clock::time_point now) {
    // The size field is clamped to the data array, so an oversized value cannot read past it.
    std::size_t size = std::min<std::size_t>(ev.u.output.size, UHID_DATA_MAX);
    const uint8_t* data = ev.u.output.data;
    // Every output is logged and counted before any check decides whether it is handled.
    Record(Direction::Received, EventKind::Output, Bytes(data, data + size));
    ++counters_.outputsReceived;
    if (config_.replay) return ReplayOutput(data, size, now);
    if (!present_) {
        ++counters_.framesIgnored;
        return;
    }
    // Any new output, even one the device will reject, ends the repeating of the previous answer.
    StopRepeats();
    bool handled = false;
    Response response = device_.HandleReport(personality_, data, size, &handled);
    // The response to an unhandled frame is dropped.
    if (!handled) {
        ++counters_.framesIgnored;
        return;
    }
    ++counters_.framesHandled;
    Schedule(response, now);
}

void DeviceEmulator::Impl::Schedule(const Response& response, Clock::time_point now) {
    // A SlowReply latency replaces the configured one for every report in this response.
    const std::chrono::microseconds latency =
        response.latency ? *response.latency : config_.timing.latency;
    Clock::time_point due = now + latency;
    bool repeatModel = config_.timing.bootLoaderReplies == ReplyModel::Repeat;
    for (std::size_t i = 0; i < response.reports.size(); ++i) {
        Pending p;
        p.due = due;
        p.report = response.reports[i];
        // Only the last report repeats, and only under the Repeat reply model with lastRepeats set
        // by the boot-loader path.
        p.repeating = repeatModel && response.lastRepeats && i + 1 == response.reports.size();
        Plan(std::move(p));
    }
    switch (response.bus) {
        case Response::Bus::Stay: break;
        case Response::Bus::LeaveAfterReply: {
            Pending p;
            p.what = Pending::What::Leave;
            p.due = due + config_.timing.leaveAfterReply;
            // When lingering, the device first returns in its current personality, stays for
            // lingerFor, and then leaves for response.next, as Execute does for Appear.
            p.next = response.lingerFor.count() > 0 ? personality_ : response.next;
            // The re-enumeration delay of the personality the device comes back as.
            p.returnAfter = ReenumerateDelay(p.next);
            p.lingerFor = response.lingerFor;
            p.thenAs = response.next;
            Plan(std::move(p));
            break;
        }
        // Leave clears the timeline, so nothing planned earlier is sent.
        case Response::Bus::UnplugNow: Leave(response.next, response.returnAfter, now); break;
    }
}

// The recording's answer to the report, if the report is the one it holds at this point. The
// device's memories follow what it is sent, so that a replay still has a verdict on them.
void DeviceEmulator::Impl::ReplayOutput(const uint8_t* data, std::size_t size,
                                        Clock::time_point now) {
    bool handled = false;
    // The device still processes the report so that its memories follow; its response is
    // discarded.
    if (present_) device_.HandleReport(personality_, data, size, &handled);
    if (divergence_ || nextAnswer_ >= script_.answers.size()) {
        ++counters_.framesIgnored;  // past the recording's end, or after it was left
        return;
    }
    const ReplayAnswer& answer = script_.answers[nextAnswer_];
    // A mismatch freezes the replay: the divergence is kept, all planned actions are dropped, and
    // later outputs are ignored.
    if (!SameReport(answer.output, data, size)) {
        divergence_ = Divergence{nextAnswer_, answer.line, answer.output, Bytes(data, data + size)};
        timeline_.clear();
        Record(Direction::Received, EventKind::Diverged, {});
        return;
    }
    ++nextAnswer_;
    ++counters_.framesHandled;
    ++counters_.replayMatched;
    DropPendingReports();  // a new frame ends the answers to the previous one, as on the device
    // Steps are timed from this output's arrival.
    PlanReplay(answer.steps, now);
}

void DeviceEmulator::Impl::PlanReplay(const std::vector<ReplayStep>& steps, Clock::time_point now) {
    for (const ReplayStep& step : steps) {
        Pending p;
        p.due = now + Scaled(step.after);
        switch (step.what) {
            case ReplayStep::What::Send:
                p.report = step.report;
                p.repeatsLeft = step.count - 1;
                // count sends are spread across span. Count 3 over 100 ms, for example, sends at
                // after, after + 50 ms and after + 100 ms at speed 1.
                if (step.count > 1) p.repeatInterval = Scaled(step.span) / (step.count - 1);
                break;
            // A recorded departure becomes Depart, which plans no return; a later Appear step
            // brings the device back.
            case ReplayStep::What::Leave: p.what = Pending::What::Depart; break;
            case ReplayStep::What::Appear:
                p.what = Pending::What::Appear;
                p.next = step.as;
                break;
        }
        Plan(std::move(p));
    }
}

Clock::duration DeviceEmulator::Impl::Scaled(std::chrono::microseconds recorded) const {
    // Non-positive speeds fall back to real time. Speed 2 turns 1000 us into 500 us.
    const double speed = config_.replaySpeed > 0 ? config_.replaySpeed : 1.0;
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::micro>(double(recorded.count()) / speed));
}

void DeviceEmulator::Impl::DropPendingReports() {
    // Leave, Appear and Depart actions stay planned.
    std::erase_if(timeline_, [](const Pending& p) { return p.what == Pending::What::Send; });
}

// Off the bus as recorded; the recording says when the device comes back, if it does.
void DeviceEmulator::Impl::Depart() {
    // Pending reports are dropped even when the device is already absent.
    DropPendingReports();
    if (!present_) return;
    QueueRecord(MakeDestroy());
    Record(Direction::Sent, EventKind::Destroy, {});
    ++counters_.departures;
    present_ = false;
    open_ = false;
}

void DeviceEmulator::Impl::Plan(Pending p) {
    // The sequence number breaks ties between equal due times, keeping planning order.
    p.order = nextOrder_++;
    timeline_.push_back(std::move(p));
}

// A new frame ends the repetition of the previous answer; an answer not yet sent still goes once.
void DeviceEmulator::Impl::StopRepeats() {
    std::erase_if(timeline_,
                  [](const Pending& p) { return p.what == Pending::What::Send && p.sent; });
    // Unsent answers lose their repeat flag, so each goes once and is not replanned.
    for (Pending& p : timeline_) p.repeating = false;
}

void DeviceEmulator::Impl::RunDue(Clock::time_point now) {
    for (;;) {
        // Picks the earliest due action, breaking ties by order. The search repeats each time
        // because Execute may plan new actions.
        auto next = std::min_element(timeline_.begin(), timeline_.end(),
                                     [](const Pending& a, const Pending& b) {
                                         return a.due != b.due ? a.due < b.due : a.order < b.order;
                                     });
        if (next == timeline_.end() || next->due > now) return;
        // Moved out and erased before Execute, since Execute may add to or clear timeline_.
        Pending p = std::move(*next);
        timeline_.erase(next);
        Execute(p, now);
    }
}

void DeviceEmulator::Impl::Execute(Pending& p, Clock::time_point now) {
    switch (p.what) {
        case Pending::What::Send:
            SendInput(p.report);
            if (p.repeating) {
                p.sent = true;
                // Repeats keep the schedule's cadence, but after a stall the next one goes at now
                // rather than in a burst. For example, due 100 ms, repeatEvery 50 ms and now 230
                // ms give 230 ms.
                p.due = std::max(p.due + config_.timing.repeatEvery, now);
                Plan(std::move(p));
            } else if (p.repeatsLeft > 0) {
                --p.repeatsLeft;
                // Replay repeats keep the recorded spacing from their planned time, so ones
                // already overdue go out in the same RunDue pass.
                p.due += p.repeatInterval;
                Plan(std::move(p));
            }
            break;
        case Pending::What::Depart: Depart(); break;
        case Pending::What::Leave: Leave(p.next, p.returnAfter, now, p.lingerFor, p.thenAs); break;
        case Pending::What::Appear:
            Appear(p.next);
            // A lingering appearance plans its own departure toward thenAs. That second Leave
            // carries no linger, so the device settles there.
            if (p.lingerFor.count() > 0) {
                Pending leave;
                leave.what = Pending::What::Leave;
                leave.due = now + p.lingerFor;
                leave.next = p.thenAs;
                leave.returnAfter = ReenumerateDelay(p.thenAs);
                Plan(std::move(leave));
            }
            break;
    }
}

void DeviceEmulator::Impl::Appear(Personality p) {
    // A new appearance ends any programming run in the device.
    device_.BeginSession();
    personality_ = p;
    present_ = true;
    ++counters_.appearances[std::size_t(p)];
    uhid_event ev = MakeCreate(p);
    QueueRecord(ev);
    Record(Direction::Sent, EventKind::Create, RecordBytes(ev));
}

// Off the bus: whatever was still to be sent is gone with the device.
void DeviceEmulator::Impl::Leave(Personality next, std::chrono::milliseconds returnAfter,
                                 Clock::time_point now, std::chrono::milliseconds lingerFor,
                                 Personality thenAs) {
    if (present_) {
        QueueRecord(MakeDestroy());
        Record(Direction::Sent, EventKind::Destroy, {});
        ++counters_.departures;
        present_ = false;
        open_ = false;
    }
    // Cleared even when the device is already absent: no planned action survives a departure,
    // including repeats and earlier return plans.
    timeline_.clear();
    // kStaysAway plans no appearance, so the device stays off the bus.
    if (returnAfter == kStaysAway) return;
    Pending p;
    p.what = Pending::What::Appear;
    p.due = now + returnAfter;
    p.next = next;
    p.lingerFor = lingerFor;
    p.thenAs = thenAs;
    Plan(std::move(p));
}

void DeviceEmulator::Impl::SendInput(const Bytes& report) {
    // Once more than kMaxPendingOutput bytes are unsent, the report is dropped and counted rather
    // than queued.
    if (out_.size() - outStart_ > kMaxPendingOutput) {
        ++counters_.inputsDropped;
        return;
    }
    QueueRecord(MakeInput(report));
    ++counters_.inputsSent;
    Record(Direction::Sent, EventKind::Input, report);
}

void DeviceEmulator::Impl::LeaveOnStop() {
    std::lock_guard<std::mutex> lock(mutex_);
    timeline_.clear();
    // No destroy is sent when the device is absent or when the peer has gone and cannot receive
    // it.
    if (!present_ || peerClosed_) return;
    QueueRecord(MakeDestroy());
    Record(Direction::Sent, EventKind::Destroy, {});
    ++counters_.departures;
    present_ = false;
}

void DeviceEmulator::Impl::QueueRecord(const uhid_event& ev) {
    // Nothing is queued once the peer is gone.
    if (peerClosed_) return;
    const auto* p = reinterpret_cast<const uint8_t*>(&ev);
    out_.insert(out_.end(), p, p + kRecordSize);
}

void DeviceEmulator::Impl::Flush() {
    while (outStart_ < out_.size()) {
        const uint8_t* p = out_.data() + outStart_;
        std::size_t left = out_.size() - outStart_;
        // The kernel's /dev/uhid takes one record per write() yet reports the whole buffer as
        // written: a second record in the same write would be lost.
        ssize_t n = isSocket_ ? ::send(fd_, p, left, MSG_NOSIGNAL)
                              : ::write(fd_, p, std::min(left, kRecordSize));
        // A partial write advances outStart_, and the rest is retried.
        if (n > 0) {
            outStart_ += std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Would block: the rest waits for POLLOUT in Run.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // Zero bytes written or any other error counts as the peer going away.
        PeerGone();
        return;
    }
    // Reset only once everything is written, which keeps outStart_ valid.
    out_.clear();
    outStart_ = 0;
}

void DeviceEmulator::Impl::FlushBounded() {
    auto end = Clock::now() + kLeaveFlushTime;
    for (;;) {
        Flush();
        if (out_.empty()) return;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) return;
        pollfd pfd{fd_, POLLOUT, 0};
        // A poll error or timeout abandons whatever is left.
        if (::poll(&pfd, 1, int(left.count())) <= 0) return;
    }
}

void DeviceEmulator::Impl::PeerGone() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Runs its effects once, however many read or write failures report the loss.
    if (peerClosed_) return;
    peerClosed_ = true;
    present_ = false;
    open_ = false;
    // Planned actions and unsent records are discarded, since nobody can receive them.
    timeline_.clear();
    out_.clear();
    outStart_ = 0;
    Record(Direction::Received, EventKind::PeerClosed, {});
}

void DeviceEmulator::Impl::Record(Direction d, EventKind kind, Bytes bytes) {
    // Stamped with the personality current at recording time, so a Create carries the new one.
    LogEvent ev{Clock::now(), d, kind, personality_, std::move(bytes)};
    // Events for the callback are queued even when logCapacity is 0.
    if (config_.onEvent) toDeliver_.push_back(ev);
    if (config_.logCapacity == 0) return;
    // Once the log is full, the oldest entry goes first.
    if (log_.size() >= config_.logCapacity) log_.pop_front();
    log_.push_back(std::move(ev));
}

void DeviceEmulator::Impl::Deliver() {
    std::vector<LogEvent> events;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events.swap(toDeliver_);
    }
    // Notifies even when there are no events, since counters may have changed in this pass.
    changed_.notify_all();
    // Callbacks run on the device thread without the mutex, so they may call the locking
    // accessors.
    for (const LogEvent& ev : events) config_.onEvent(ev);
}

Counters DeviceEmulator::Impl::SnapshotLocked() const {
    Counters c = counters_;
    // Flags and device figures are read under the same lock as the counters, so the snapshot is
    // consistent.
    c.present = present_;
    c.open = open_;
    c.peerClosed = peerClosed_;
    c.personality = personality_;
    c.flashImageSize = device_.FlashImageSize();
    c.flashBytesWritten = device_.FlashBytesWritten();
    c.dspBlocksStored = device_.DspBlocksStored();
    c.faultsStruck = device_.FaultsStruck();
    c.diverged = divergence_.has_value();
    return c;
}

DeviceEmulator::DeviceEmulator(Config config) : impl_(std::make_unique<Impl>(std::move(config))) {}
DeviceEmulator::~DeviceEmulator() = default;

bool DeviceEmulator::Attach(int fd) { return impl_->Attach(fd); }

int DeviceEmulator::AttachSocketPair() {
    int fds[2];
    // The emulator keeps fds[0], and the caller receives fds[1] to exchange uhid records over.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return -1;
    if (!Attach(fds[0])) {
        ::close(fds[1]);
        return -1;
    }
    return fds[1];
}

bool DeviceEmulator::ConnectUnix(const std::string& path, std::string* error) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL.
    if (path.size() >= sizeof addr.sun_path) {
        if (error) *error = "socket path too long: " + path;
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error) *error = SystemError("socket");
        return false;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (error) *error = SystemError("cannot connect to " + path);
        ::close(fd);
        return false;
    }
    // Attach closes fd when it fails, so fd is not closed here.
    if (!Attach(fd)) {
        if (error) *error = "the emulator is already attached";
        return false;
    }
    return true;
}

bool DeviceEmulator::OpenUhid(std::string* error) {
    constexpr char kUhidPath[] = "/dev/uhid";
    int fd = ::open(kUhidPath, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        if (error) {
            *error = SystemError(std::string("cannot open ") + kUhidPath);
            if (errno == ENOENT || errno == ENODEV)
                *error += " (this kernel offers no uhid; try: modprobe uhid)";
            else if (errno == EACCES || errno == EPERM)
                *error += " (creating HID devices needs root or write access to /dev/uhid)";
        }
        return false;
    }
    if (!Attach(fd)) {
        if (error) *error = "the emulator is already attached";
        return false;
    }
    return true;
}

void DeviceEmulator::Stop() { impl_->Stop(); }

Counters DeviceEmulator::GetCounters() const { return impl_->Snapshot(); }
std::optional<Divergence> DeviceEmulator::GetDivergence() const { return impl_->GetDivergence(); }

namespace {

std::string hexList(const Bytes& bytes) {
    std::string text;
    char byte[4];
    for (uint8_t b : bytes) {
        // Lowercase hex pairs separated by single spaces, with no leading space.
        std::snprintf(byte, sizeof byte, "%s%02x", text.empty() ? "" : " ", b);
        text += byte;
    }
    return text;
}

}  // namespace

std::string DescribeDivergence(const Divergence& d) {
    std::size_t at = 0;
    // Counts the matching leading bytes; if one report is a prefix of the other, the result is the
    // shorter length. Example: expected 01 02 03 and received 01 05 give byte 1.
    while (at < d.expected.size() && at < d.received.size() && d.expected[at] == d.received[at])
        ++at;
    return "diverged at output report " + std::to_string(d.index) + " (line " +
           std::to_string(d.line) + " of the recording), first at byte " + std::to_string(at) +
           ": expected " + hexList(d.expected) + "; received " + hexList(d.received);
}
std::vector<LogEvent> DeviceEmulator::Log() const { return impl_->Log(); }

bool DeviceEmulator::WaitFor(const std::function<bool(const Counters&)>& pred,
                             std::chrono::milliseconds timeout) const {
    return impl_->WaitFor(pred, timeout);
}

bool DeviceEmulator::WaitForInputs(uint64_t count, std::chrono::milliseconds timeout) const {
    return WaitFor([&](const Counters& c) { return c.inputsSent >= count; }, timeout);
}

bool DeviceEmulator::WaitForAppearance(Personality p, uint64_t count,
                                       std::chrono::milliseconds timeout) const {
    return WaitFor([&](const Counters& c) { return c.appearances[std::size_t(p)] >= count; },
                   timeout);
}

Bytes DeviceEmulator::Flash() const {
    // The lambda returns a copy made while the lock is held, so the caller gets a stable snapshot
    // of memory.
    return impl_->WithDevice([](const Device& d) { return d.Flash(); });
}

Bytes DeviceEmulator::DspMemory() const {
    return impl_->WithDevice([](const Device& d) { return d.DspMemory(); });
}

Verification DeviceEmulator::VerifyFlash(const uint8_t* expected, std::size_t size) const {
    return impl_->WithDevice([&](const Device& d) { return d.VerifyFlash(expected, size); });
}

Verification DeviceEmulator::VerifyDsp(const uint8_t* expected, std::size_t size) const {
    return impl_->WithDevice([&](const Device& d) { return d.VerifyDsp(expected, size); });
}

}  // namespace emu
