// Every wait of an update is bounded: the reply to each frame, the boot loader's arrival after
// the reset request, the firmware's return after MCU Reset. A wait that lasts shows what the
// updater waits for; one that runs out ends the update with a box that says what happened, and
// Start Program is offered again whenever a device is attached.
#include <cstdio>

#include "app/Isp.h"
#include "app/Texts.h"
#include "app/Trace.h"

namespace {

using Ms = std::chrono::milliseconds;

const char* phaseName(UpdatePhase phase) {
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
    return "?";
}

}  // namespace

void TfmIsp::enterPhase(UpdatePhase phase) {
    guardUpdate(phase);
    if (phase != updatePhase) {
        trace::Line(std::string("phase: ") + phaseName(phase));
        recorder.phaseEntered(phaseName(phase));  // recording: phase change
    }
    updatePhase = phase;
    phaseSince = Clock::now();
    otherModeSeen = false;
    if (phase == UpdatePhase::Idle) {
        tmWaitWatch.SetEnabled(false);
        return;
    }
    tmWaitWatch.SetInterval(timing.watchEveryMs);
    tmWaitWatch.SetEnabled(true);
}

void TfmIsp::tmWaitWatchTimer() { watchWaits(); }

void TfmIsp::watchWaits() {
    const std::optional<Wait> wait = currentWait();
    if (!wait) return;
    const Clock::duration waited = Clock::now() - wait->since;
    if (waited >= Ms(wait->limitMs)) return waitRanOut(*wait);
    if (waited >= Ms(timing.waitTextAfterMs) || wait->showAtOnce)
        showWaitText(*wait, waited);
    else if (waitTextShown)
        setStepText(stepBeforeWait);  // the device answered: back to the step under way
}

// A device in the other mode than the one awaited does not decide the wait: many devices show
// themselves for a moment in their old mode while they restart. The wait goes on, says at once
// what it waits for, and only when it runs out with that device still there says what happened.
std::optional<TfmIsp::Wait> TfmIsp::currentWait() const {
    switch (updatePhase) {
        case UpdatePhase::AwaitingBootLoader: {
            if (usbProc && usbProc->InFlight())
                return replyWait(text::kNoAnswerToResetRequest, timing.resetRequestReplyMs);
            const bool cameBackRunning = otherModeSeen && holdsRunMode();
            return Wait{
                text::kWaitingForBootLoader,
                cameBackRunning ? text::kRestartedWithoutBootLoader : text::kBootLoaderDidNotAppear,
                phaseSince, timing.bootLoaderArrivalMs, cameBackRunning};
        }
        case UpdatePhase::ProgrammingMcu:
            return replyWait(text::kNoAnswerDuringMcu, ispStep == kIspStartProgram
                                                           ? timing.startProgramReplyMs
                                                           : timing.ispReplyMs);
        case UpdatePhase::AwaitingRunMode:
            return Wait{text::kWaitingForRunMode,
                        holdsBootLoader() ? text::kFirmwareDidNotStart : text::kRunModeDidNotReturn,
                        phaseSince, timing.runModeReturnMs, holdsBootLoader()};
        case UpdatePhase::ReadingParameters:
            return replyWait(text::kNoAnswerDuringParameters, timing.parameterReplyMs);
        case UpdatePhase::AwaitingDsp:
        case UpdatePhase::ProgrammingDsp:
        case UpdatePhase::Closing: return replyWait(text::kNoAnswerDuringDsp, timing.dspReplyMs);
        case UpdatePhase::Idle: break;
    }
    return std::nullopt;
}

// Counted from the last frame written (or the phase's start, before its first frame), after
// the reply gate of an ISP frame. Any progress writes a frame, so a device that stops answering,
// or answers with nothing the update can use, is caught here.
TfmIsp::Wait TfmIsp::replyWait(const char* ranOut, int limitMs) const {
    const Clock::time_point written{Clock::duration(lastWrite.load())};
    const int gate = ispStep >= kIspConnect ? gateMs : 0;
    return Wait{text::kWaitingForReply, ranOut, std::max(written, phaseSince), gate + limitMs,
                false};
}

void TfmIsp::showWaitText(const Wait& wait, Clock::duration waited) {
    if (!waitTextShown) stepBeforeWait = stepText();
    waitTextShown = true;
    const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(waited).count();
    const std::string shown = std::string(wait.waitingFor) + " (" + std::to_string(seconds) + " s)";
    if (shown != stepText()) showStepText(shown);
}

void TfmIsp::waitRanOut(const Wait& wait) {
    char limit[32];
    std::snprintf(limit, sizeof limit, "%.1f s", wait.limitMs / 1000.0);
    trace::Line(std::string("time-out: ") + wait.waitingFor + ", nothing after " + limit);
    // A boot loader still held after MCU Reset is offered for programming again.
    if (updatePhase == UpdatePhase::AwaitingRunMode && holdsBootLoader())
        sbStatus.SetPanelText(1, text::kDetectUpdateHid);
    if (waitTextShown) setStepText(stepBeforeWait);
    interruptUpdate(wait.ranOut);
}
