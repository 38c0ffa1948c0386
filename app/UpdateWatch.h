// Where an update started by Start Program stands and what it waits for: its phase, the parts
// it has done, the bounded waits and the trace's summary. The window asks tick() at each look;
// the answer is nothing, a step text to show, or a wait that ran out with the box that says so.
//
// Every wait of an update is bounded: the reply to each frame, the boot loader's arrival after
// the reset request, the firmware's return after MCU Reset. A wait that lasts shows what the
// updater waits for; one that runs out ends the update.
//
// Threads: the main thread, except noteWrite, which the link worker calls after each frame it
// writes; what it touches is atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "link/Lusb.h"

// The link's wait period for each procedure. It bounds nothing: it sets the cadence at which the
// link reports a missing reply overdue.
constexpr int kResetRequestLinkPeriodMs = 5000;
constexpr int kIspLinkPeriodMs = LUsb::kDefaultWaitPeriodMs;
constexpr int kParameterLinkPeriodMs = 5000;
constexpr int kDspLinkPeriodMs = 10000;
constexpr int kClosingLinkPeriodMs = 500;

// How an update paces the boot loader and how long it waits for the device. The defaults are
// the updater's own; tests shorten them to run many updates quickly.
//
// A reply is never given up before the link itself would first call it overdue in that phase
// (seven silent wait periods of the phase's link), so a slow device that answers within what its
// link allows is never failed. Start Program gets far more: the boot loader erases its whole
// flash before it answers. The arrival and return waits are ten times what the slowest device we
// have measured needs (three seconds off the bus at each restart: the boot loader on the bus 4.1 s
// after the click, the firmware back 3.5 s after MCU Reset).
struct UpdateTiming {
    // The boot loader's answer to an ISP frame is taken no earlier than this after the write.
    int gateFastMs = 20;            // a data frame with more image after it, and Connect ...
    int gateSlowMs = 200;           // ... the last two data frames (and later runs' first steps)
    int gateStartProgramMs = 1000;  // Start Program: the boot loader erases the flash first
    // The longest wait for a reply, counted from the write (and after the gate of an ISP frame).
    int resetRequestReplyMs = LUsb::OverdueAfterMs(kResetRequestLinkPeriodMs);  // 35 s
    int ispReplyMs = LUsb::OverdueAfterMs(kIspLinkPeriodMs);                    // 5.6 s
    int startProgramReplyMs = 30000;  // the erase of the whole flash, with a wide margin
    int parameterReplyMs = LUsb::OverdueAfterMs(kParameterLinkPeriodMs);  // 35 s
    int dspReplyMs = LUsb::OverdueAfterMs(kDspLinkPeriodMs);              // 70 s
    int bootLoaderArrivalMs = 40000;  // the boot loader on the bus, counted from Start Program
    int runModeReturnMs = 40000;      // the firmware back on the bus, counted from MCU Reset
    int waitTextAfterMs = 2000;       // a wait this long shows what the updater waits for
    int watchEveryMs = 250;           // how often the waits are looked at
};

// It decides which disconnections are part of the update and which interrupt it, and whether
// the update may report success.
enum class UpdatePhase {
    Idle,
    AwaitingBootLoader,  // reset request sent, waiting for the boot loader
    ProgrammingMcu,
    AwaitingRunMode,  // MCU Reset sent, waiting for the firmware to come back
    ReadingParameters,
    AwaitingDsp,  // parameter table complete, DSP programming about to start
    ProgrammingDsp,
    Closing,  // DSP programmed, closing commands pending
};

// What the window sees when the watch looks.
struct UpdateSight {
    bool replyAwaited = false;  // a frame is in flight on the link
    bool holdsBootLoader = false;
    bool holdsRunMode = false;
    bool startProgramStep = false;  // the ISP frame in flight is Start Program
    int gateMs = 0;                 // the gate of the last ISP frame; 0 outside ISP
    std::string stepText;           // the step text shown now
};

// The name the trace and the recording give a phase.
const char* PhaseName(UpdatePhase phase);

class UpdateWatch {
public:
    using Clock = std::chrono::steady_clock;

    // The parts of an update; success needs all four done.
    struct Done {
        bool mcuImageComplete = false;
        bool mcuChecksumError = false;  // the image failed its checksum (its box is shown)
        bool mcuProgrammed = false;
        bool parametersRead = false;
        bool dspProgrammed = false;
    };

    // What a look found.
    struct Verdict {
        enum class Kind { Nothing, ShowText, RanOut };
        Kind kind = Kind::Nothing;
        std::string text;  // ShowText: the step text; RanOut: the box
        // RanOut: the step text that a wait text stood over, to be shown again.
        std::optional<std::string> stepBack;
    };

    explicit UpdateWatch(const UpdateTiming& timing,
                         std::function<Clock::time_point()> now = Clock::now);

    UpdatePhase phase() const { return phase_; }
    // The waits of the new phase count from now.
    void enter(UpdatePhase phase);
    // A run-mode device came while the boot loader was awaited.
    void noteOtherMode();
    // Link worker: a frame was written.
    void noteWrite();
    // A step set its own text: a wait text shown later stands over that one.
    void noteStepText();

    Done done;
    bool succeeded() const;

    Verdict tick(const UpdateSight& sight);

    // The trace's first and last lines of an update; the last names its recording, if any.
    void traceStart(bool inBootLoader);
    void traceEnd(const std::string& result, const std::string& recording = {}) const;

private:
    // What an update waits for: shown after a while, ended with a box when it runs out.
    struct Wait {
        const char* waitingFor;
        const char* ranOut;
        Clock::time_point since;
        int limitMs;
        bool showAtOnce;  // the device is there in the other mode: say what is awaited now
    };
    std::optional<Wait> currentWait(const UpdateSight& sight) const;
    Wait replyWait(const char* ranOut, int limitMs, const UpdateSight& sight) const;
    Verdict ranOut(const Wait& wait);
    Verdict showWaitText(const Wait& wait, Clock::duration waited, const std::string& shown);

    const UpdateTiming& timing_;
    const std::function<Clock::time_point()> now_;

    UpdatePhase phase_ = UpdatePhase::Idle;
    Clock::time_point phaseSince_;
    std::atomic<Clock::rep> lastWrite_{0};  // time_since_epoch of the last frame written
    bool waitTextShown_ = false;
    bool otherModeSeen_ = false;
    std::string stepBeforeWait_;

    std::atomic<uint64_t> framesWritten_{0};
    uint64_t framesAtStart_ = 0;
    Clock::time_point startedAt_;
};
