/*
 * Small OS helpers: a monotonic nanosecond counter, full writes to standard error and SIGPIPE
 * blocking. It also holds SyncCall, which runs a function on a MainLoop's thread and waits for the
 * result, and QueueLoop, a task queue drained by the thread that constructed it through runUntil.
 */
#include "platform/os/Os.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace os {

// Nanoseconds since steady_clock's epoch, to match counterFrequency's 1e9 ticks per second. A
// difference of 2'500'000 is 2.5 ms.
int64_t counterNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t counterFrequency() { return 1'000'000'000; }

bool WriteStandardError(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += std::size_t(n);
    }
    return true;
}

// pthread_sigmask changes only the calling thread's mask, and threads created afterwards inherit
// it.
void BlockBrokenPipeSignal() {
    sigset_t brokenPipe;
    sigemptyset(&brokenPipe);
    sigaddset(&brokenPipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &brokenPipe, nullptr);
}

// Idle until posted, then Pending. Running while fn executes, Done when it finishes, and Idle
// again once the caller has collected the result.
enum class CallPhase { Idle, Pending, Running, Done };

struct SyncCall::State {
    std::mutex mutex;
    std::condition_variable changed;
    CallPhase phase = CallPhase::Idle;
    bool cancelled = false;
};

SyncCall::SyncCall(MainLoop& loop) : loop_(loop), state_(std::make_shared<State>()) {}

SyncCall::~SyncCall() { cancel(); }

bool SyncCall::call(const std::function<void()>& fn) {
    // On the loop's own thread, fn runs directly, because posting and then waiting would block the
    // thread that has to run the task.
    if (loop_.isMainThread()) {
        if (cancelled()) return false;
        fn();
        return true;
    }
    std::shared_ptr<State> state = state_;
    {
        std::lock_guard<std::mutex> guard(state->mutex);
        if (state->cancelled) return false;
        state->phase = CallPhase::Pending;
    }
    // The posted task holds the state, not this object: it may run after a cancelled caller left.
    loop_.post([state, fn] {
        {
            std::lock_guard<std::mutex> guard(state->mutex);
            // The task skips fn if the call was cancelled first, or if the caller already gave up
            // and reset the phase to Idle.
            if (state->cancelled || state->phase != CallPhase::Pending) return;
            state->phase = CallPhase::Running;
        }
        fn();
        {
            std::lock_guard<std::mutex> guard(state->mutex);
            state->phase = CallPhase::Done;
        }
        state->changed.notify_all();
    });
    std::unique_lock<std::mutex> guard(state->mutex);
    // A cancel arriving while fn is Running still waits for fn to finish, so anything fn refers to
    // outlives its run.
    state->changed.wait(guard, [&] {
        return state->phase == CallPhase::Done ||
               (state->cancelled && state->phase != CallPhase::Running);
    });
    bool ran = state->phase == CallPhase::Done;
    // After the reset to Idle, a posted task that runs late sees no Pending phase and does
    // nothing.
    state->phase = CallPhase::Idle;
    return ran;
}

void SyncCall::cancel() {
    {
        std::lock_guard<std::mutex> guard(state_->mutex);
        // Cancellation is never undone: every later call returns false without running fn.
        state_->cancelled = true;
    }
    state_->changed.notify_all();
}

bool SyncCall::cancelled() const {
    std::lock_guard<std::mutex> guard(state_->mutex);
    return state_->cancelled;
}

QueueLoop::QueueLoop() : owner_(std::this_thread::get_id()) {}

void QueueLoop::post(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        queue_.push_back(std::move(fn));
    }
    ready_.notify_all();
}

bool QueueLoop::isMainThread() const { return std::this_thread::get_id() == owner_; }

bool QueueLoop::runUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        std::function<void()> next;
        {
            std::unique_lock<std::mutex> guard(mutex_);
            // On timeout the result is pred's value at that moment. The task runs outside the
            // lock, so it may post further tasks.
            if (!ready_.wait_until(guard, deadline, [&] { return !queue_.empty(); })) return pred();
            next = std::move(queue_.front());
            queue_.pop_front();
        }
        next();
    }
    return true;
}

}  // namespace os
