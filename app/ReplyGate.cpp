/*
 * Implements the reply gate as a few calls in order. expect sets the interval; noteWrite starts it
 * at the write and arms the timer; open either reports how many milliseconds are still left or
 * lets replies through and hands back the report kept early. pass and keep fill that early report
 * while an answer is expected. take rejects a repeat of the answer last taken, and startRun seeds
 * that answer from the newest report seen.
 */
#include "app/ReplyGate.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "protocol/IspFrame.h"

ReplyGate::ReplyGate(std::atomic<bool>& rxEnabled, std::function<void(int ms)> armTimer,
                     std::function<Clock::time_point()> now)
    : rxEnabled_(rxEnabled), armTimer_(std::move(armTimer)), now_(std::move(now)) {}

void ReplyGate::expect(int intervalMs) {
    std::lock_guard<std::mutex> guard(mutex_);
    written_ = false;
    early_.reset();
    pendingMs_ = intervalMs;
    keeping_ = intervalMs != 0;
}

void ReplyGate::noteWrite() {
    int interval = 0;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Taking the interval and zeroing it means only the first write after expect starts the
        // interval; any later write returns here without arming a timer.
        interval = std::exchange(pendingMs_, 0);
        if (interval == 0) return;
        written_ = true;
        opensAt_ = now_() + std::chrono::milliseconds(interval);
    }
    // Called after the lock is released, so an armTimer_ that calls back into the gate cannot
    // deadlock on mutex_.
    armTimer_(interval);
}

// The window's timers may fire a little early (they are aligned to save wake-ups); the gate
// never opens before its whole interval has passed since the write.
ReplyGate::Opening ReplyGate::open() {
    std::lock_guard<std::mutex> guard(mutex_);
    const Clock::duration left = written_ ? opensAt_ - now_() : Clock::duration::zero();
    if (left > Clock::duration::zero())
        return {int(std::chrono::ceil<std::chrono::milliseconds>(left).count()), std::nullopt};
    keeping_ = written_ = false;
    rxEnabled_ = true;
    return {0, std::exchange(early_, std::nullopt)};
}

void ReplyGate::close() {
    std::lock_guard<std::mutex> guard(mutex_);
    pendingMs_ = 0;
    keeping_ = written_ = false;
    early_.reset();
    rxEnabled_ = false;
}

bool ReplyGate::pass(const uint8_t* data, std::size_t size) {
    std::lock_guard<std::mutex> guard(mutex_);
    noteSeen(data, size);
    if (rxEnabled_) return true;
    keepIfExpected(data, size);
    return false;
}

void ReplyGate::keep(const uint8_t* report) {
    std::lock_guard<std::mutex> guard(mutex_);
    keepIfExpected(report, kRawReplyLength);
}

// Under mutex_. A short report is zero-padded, as every report is.
void ReplyGate::keepIfExpected(const uint8_t* data, std::size_t size) {
    if (!keeping_) return;
    early_.emplace();
    std::copy_n(data, std::min(size, early_->size()), early_->begin());
}

// Under mutex_.
void ReplyGate::noteSeen(const uint8_t* data, std::size_t size) {
    newestSeen_.fill(0);
    std::copy_n(data, std::min(size, newestSeen_.size()), newestSeen_.begin());
}

bool ReplyGate::take(const uint8_t* report, uint32_t frameSum) {
    const bool repeat = std::memcmp(report, lastTaken_.data(), lastTaken_.size()) == 0;
    // A repeat still passes when its isp::EchoSum equals frameSum, so an identical report that
    // does answer this frame is taken.
    if (repeat && isp::EchoSum(report) != frameSum) return false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        rxEnabled_ = false;
    }
    std::copy_n(report, lastTaken_.size(), lastTaken_.begin());
    return true;
}

void ReplyGate::startRun() {
    std::lock_guard<std::mutex> guard(mutex_);
    lastTaken_ = newestSeen_;
}
