/*
 * Tracks where an update stands and, on each tick, turns its phase into at most one bounded wait.
 * A reply wait counts from the last frame written or from the phase start, whichever is later. An
 * arrival wait counts from the phase start. tick() compares the time waited with the wait's limit
 * and with the wait-text delay, and answers with nothing, a text to show, or a ran-out verdict.
 * The link worker feeds noteWrite through atomics, and each wait counts from the last enter().
 */
#include "app/UpdateWatch.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "app/Texts.h"
#include "app/Trace.h"

namespace {

using Ms = std::chrono::milliseconds;

}  // namespace

const char* PhaseName(UpdatePhase phase) {
    switch (phase) {
        case UpdatePhase::Idle: return "idle";
        case UpdatePhase::AwaitingBootLoader: return "waiting for the boot loader";
        case UpdatePhase::ProgrammingMcu: return "programming the MCU";
        case UpdatePhase::AwaitingRunMode: return "waiting for the firmware to return";
        case UpdatePhase::ReadingParameters: return "reading the parameters";
        case UpdatePhase::AwaitingDsp: return "about to program the DSP";
        case UpdatePhase::ProgrammingDsp: return "programming the DSP";
        case UpdatePhase::Closing: return "closing";
    }
    // Reached only by a value outside the listed phases.
    return "?";
}

// timing_ is kept as a reference, so the UpdateTiming must outlive the watch; a supplied clock can
// stand in for steady_clock.
UpdateWatch::UpdateWatch(const UpdateTiming& timing, std::function<Clock::time_point()> now)
    : timing_(timing), now_(std::move(now)) {}

// Only a real change is traced, but the phase clock always restarts and an earlier other-mode
// device is always forgotten, so entering the same phase again restarts its arrival wait.
void UpdateWatch::enter(UpdatePhase phase) {
    if (phase != phase_) trace::Line(std::string("phase: ") + PhaseName(phase));
    phase_ = phase;
    phaseSince_ = now_();
    otherModeSeen_ = false;
}

void UpdateWatch::noteOtherMode() {
    // Only the boot-loader wait reads this; in any other phase the note is dropped.
    if (phase_ == UpdatePhase::AwaitingBootLoader) otherModeSeen_ = true;
}

void UpdateWatch::noteWrite() {
    ++framesWritten_;
    // Kept as a raw count so that one atomic carries it across threads; replyWait rebuilds the
    // time point from it.
    lastWrite_ = now_().time_since_epoch().count();
}

void UpdateWatch::noteStepText() { waitTextShown_ = false; }

bool UpdateWatch::succeeded() const {
    // mcuChecksumError plays no part: success needs only the four completion flags.
    return done.mcuImageComplete && done.mcuProgrammed && done.parametersRead && done.dspProgrammed;
}

UpdateWatch::Verdict UpdateWatch::tick(const UpdateSight& sight) {
    const std::optional<Wait> wait = currentWait(sight);
    if (!wait) return {};
    // Example: a reply wait with a 200 ms gate and a 5600 ms limit runs out at 5.8 s; from 2 s
    // until then a wait text counts the seconds.
    const Clock::duration waited = now_() - wait->since;
    // The limit is checked before the text, so a wait that runs out ends the update rather than
    // showing one more count.
    if (waited >= Ms(wait->limitMs)) return ranOut(*wait);
    if (waited >= Ms(timing_.waitTextAfterMs) || wait->showAtOnce)
        return showWaitText(*wait, waited, sight.stepText);
    // Below the text delay with no wait text up, the step text already stands.
    if (!waitTextShown_) return {};
    // The device answered: back to the step under way.
    waitTextShown_ = false;
    return {Verdict::Kind::ShowText, stepBeforeWait_, std::nullopt};
}

// A device in the other mode than the one awaited does not decide the wait: many devices show
// themselves for a moment in their old mode while they restart. The wait goes on, says at once
// what it waits for, and only when it runs out with that device still there says what happened.
std::optional<UpdateWatch::Wait> UpdateWatch::currentWait(const UpdateSight& sight) const {
    switch (phase_) {
        case UpdatePhase::AwaitingBootLoader: {
            // While the reset request is in flight, its reply is what is awaited; the arrival wait
            // runs only after that.
            if (sight.replyAwaited)
                return replyWait(text::kNoAnswerToResetRequest, timing_.resetRequestReplyMs, sight);
            // The boot loader's absence is blamed on a restart into run mode only if a run-mode
            // device was noted in this phase and one is still held now.
            const bool cameBackRunning = otherModeSeen_ && sight.holdsRunMode;
            return Wait{
                text::kWaitingForBootLoader,
                cameBackRunning ? text::kRestartedWithoutBootLoader : text::kBootLoaderDidNotAppear,
                phaseSince_, timing_.bootLoaderArrivalMs, cameBackRunning};
        }
        case UpdatePhase::ProgrammingMcu:
            return replyWait(
                text::kNoAnswerDuringMcu,
                sight.startProgramStep ? timing_.startProgramReplyMs : timing_.ispReplyMs, sight);
        case UpdatePhase::AwaitingRunMode:
            return Wait{
                text::kWaitingForRunMode,
                sight.holdsBootLoader ? text::kFirmwareDidNotStart : text::kRunModeDidNotReturn,
                phaseSince_, timing_.runModeReturnMs, sight.holdsBootLoader};
        case UpdatePhase::ReadingParameters:
            return replyWait(text::kNoAnswerDuringParameters, timing_.parameterReplyMs, sight);
        case UpdatePhase::AwaitingDsp:
        case UpdatePhase::ProgrammingDsp:
        case UpdatePhase::Closing:
            // DSP programming and the closing commands share one reply limit.
            return replyWait(text::kNoAnswerDuringDsp, timing_.dspReplyMs, sight);
        case UpdatePhase::Idle: break;
    }
    return std::nullopt;
}

// Counted from the last frame written (or the phase's start, before its first frame), after
// the reply gate of an ISP frame. Any progress writes a frame, so a device that stops answering,
// or answers with nothing the update can use, is caught here.
UpdateWatch::Wait UpdateWatch::replyWait(const char* ranOut, int limitMs,
                                         const UpdateSight& sight) const {
    // Before any write the stored count is 0, and max with phaseSince_ also keeps a frame from an
    // earlier phase from making this phase's wait run out early.
    const Clock::time_point written{Clock::duration(lastWrite_.load())};
    // The gate is added to the limit so that a frame's gate never counts against its reply;
    // outside ISP the gate is 0.
    return Wait{text::kWaitingForReply, ranOut, std::max(written, phaseSince_),
                sight.gateMs + limitMs, false};
}

UpdateWatch::Verdict UpdateWatch::showWaitText(const Wait& wait, Clock::duration waited,
                                               const std::string& shown) {
    // The step text is saved only on the first show, so later refreshes do not save the wait text
    // itself.
    if (!waitTextShown_) stepBeforeWait_ = shown;
    waitTextShown_ = true;
    const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(waited).count();
    std::string text = std::string(wait.waitingFor) + " (" + std::to_string(seconds) + " s)";
    // The text changes once a second, so most ticks answer nothing and the window gets no new
    // text.
    if (text == shown) return {};
    return {Verdict::Kind::ShowText, std::move(text), std::nullopt};
}

UpdateWatch::Verdict UpdateWatch::ranOut(const Wait& wait) {
    char limit[32];
    // Example: a limit of 5800 ms is written as 5.8 s.
    std::snprintf(limit, sizeof limit, "%.1f s", wait.limitMs / 1000.0);
    trace::Line(std::string("time-out: ") + wait.waitingFor + ", nothing after " + limit);
    Verdict verdict{Verdict::Kind::RanOut, wait.ranOut, std::nullopt};
    // stepBack is set only when a wait text replaced the step text, so the window can put that
    // text back.
    if (waitTextShown_) verdict.stepBack = stepBeforeWait_;
    waitTextShown_ = false;
    return verdict;
}

void UpdateWatch::traceStart(bool inBootLoader) {
    startedAt_ = now_();
    // framesWritten_ runs on across updates; this mark lets traceEnd count only the frames of this
    // update.
    framesAtStart_ = framesWritten_;
    trace::Line(std::string("update started with the device in ") +
                (inBootLoader ? "its boot loader" : "run mode"));
}

void UpdateWatch::traceEnd(const std::string& result, const std::string& recording) const {
    const double seconds = std::chrono::duration<double>(now_() - startedAt_).count();
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.1f s", seconds);
    trace::Line("update ended: " + result + "; " + duration + ", " +
                std::to_string(framesWritten_ - framesAtStart_) + " frames sent" +
                (recording.empty() ? "" : "; recorded in " + recording));
}
