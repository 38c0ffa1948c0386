// The reply gate of an ISP frame: the boot loader's answer is taken no earlier than the gate's
// interval after the frame was written. The newest report that comes from the frame's hand-over
// to the link until then is kept and taken when the gate opens, so a boot loader that answers
// once, promptly, is heard too, even before the write has returned.
//
// Threads. Main thread: expect, open, close, keep, take, startRun. Link worker: noteWrite, which
// arms the window's timer through the callback. HID read threads: pass. The window's rxEnabled
// flag is set and cleared here under mutex_, so that pass sees it together with the gate; mutex_
// guards every field but lastTaken_, which is the main thread's alone.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "protocol/Lcmd.h"

class ReplyGate {
public:
    using Clock = std::chrono::steady_clock;
    using Report = std::array<uint8_t, kRawReplyLength>;

    // armTimer(ms) asks for open() to be called ms from now; now() is the clock the interval
    // is counted on.
    ReplyGate(std::atomic<bool>& rxEnabled, std::function<void(int ms)> armTimer,
              std::function<Clock::time_point()> now = Clock::now);

    // Before the frame is handed to the link; 0: the frame's answer is never taken.
    void expect(int intervalMs);
    // Once the frame is written: the interval counts from here.
    void noteWrite();

    // What open() found: still closed for waitMs more, or open with the report kept, if any.
    struct Opening {
        int waitMs = 0;
        std::optional<Report> early;
    };
    Opening open();
    // No answer is awaited any more: reports wait for the next frame.
    void close();

    // A report that comes while the gate is closed is kept when an answer is expected; true
    // when it goes on to the window.
    bool pass(const uint8_t* data, std::size_t size);
    // A report that reached the window all the same while the gate was closed.
    void keep(const uint8_t* report);
    // Whether a report answers the frame whose byte sum is frameSum. The boot loader repeats its
    // latest answer until the next frame reaches it: a repeat of the answer last taken does not
    // answer a new frame. A report taken closes the gate: one report per opening.
    bool take(const uint8_t* report, uint32_t frameSum);
    // A new run. A boot loader left by an earlier run (of this process or another) still repeats
    // what it said last until the run's first frame reaches it: the newest report seen counts as
    // the answer last taken, so that such a repeat does not answer the first frame.
    void startRun();

private:
    void keepIfExpected(const uint8_t* data, std::size_t size);
    void noteSeen(const uint8_t* data, std::size_t size);

    std::atomic<bool>& rxEnabled_;
    const std::function<void(int ms)> armTimer_;
    const std::function<Clock::time_point()> now_;

    std::mutex mutex_;
    int pendingMs_ = 0;            // the interval to start at the next write; 0: none
    bool keeping_ = false;         // handed over, gate not yet open: reports are kept
    bool written_ = false;         // written: the interval runs until opensAt_
    Clock::time_point opensAt_{};  // the write plus the interval
    std::optional<Report> early_;  // the newest report kept
    Report newestSeen_{};          // the newest report that came, kept or not

    Report lastTaken_{};  // the boot loader's answer last taken
};
