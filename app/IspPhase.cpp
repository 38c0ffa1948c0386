// The phases of an update and their ends: entering a phase, the bounded waits that watch it,
// abandoning or interrupting the update, and the trace's first and last lines. The steps call
// these; these call only the window's basic operations and the desktop's part.
#include "app/Isp.h"
#include "app/Texts.h"

// The bounded waits of an update: the watch says what a wait shows and when it runs out, and
// Start Program is offered again whenever a device is attached.
void TfmIsp::enterPhase(UpdatePhase phase) {
    guardUpdate(phase);
    if (phase != watch.phase()) setup_.recorder.phaseEntered(PhaseName(phase));  // recording: phase
    watch.enter(phase);
    if (phase == UpdatePhase::Idle) {
        tmWaitWatch.SetEnabled(false);
        return;
    }
    tmWaitWatch.SetInterval(setup_.timing.watchEveryMs);
    tmWaitWatch.SetEnabled(true);
}

void TfmIsp::tmWaitWatchTimer() { watchWaits(); }

void TfmIsp::watchWaits() {
    const UpdateWatch::Verdict verdict = watch.tick(updateSight());
    switch (verdict.kind) {
        case UpdateWatch::Verdict::Kind::Nothing: break;
        case UpdateWatch::Verdict::Kind::ShowText: showStepText(verdict.text); break;
        case UpdateWatch::Verdict::Kind::RanOut: waitRanOut(verdict); break;
    }
}

UpdateSight TfmIsp::updateSight() const {
    UpdateSight sight;
    sight.replyAwaited = usbProc && usbProc->InFlight();
    sight.holdsBootLoader = holdsBootLoader();
    sight.holdsRunMode = holdsRunMode();
    sight.startProgramStep = ispStep == kIspStartProgram;
    sight.gateMs = ispStep >= kIspConnect ? gateMs : 0;
    sight.stepText = stepText();
    return sight;
}

void TfmIsp::waitRanOut(const UpdateWatch::Verdict& verdict) {
    // A boot loader still held after MCU Reset is offered for programming again.
    if (watch.phase() == UpdatePhase::AwaitingRunMode && holdsBootLoader())
        sbStatus.SetPanelText(1, text::kDetectUpdateHid);
    if (verdict.stepBack) setStepText(*verdict.stepBack);
    interruptUpdate(verdict.text.c_str());
}

bool TfmIsp::updateSucceeded() const { return watch.succeeded(); }

void TfmIsp::stopUpdateTimers() {
    for (ui::Timer* timer :
         {&tmMcuProg, &tmUsbWait, &tmWaitDisconnect, &tmDspProgram, &tmRunStep, &tmWaitWatch})
        timer->SetEnabled(false);
}

// Ends the update without success and lets the user start again from whatever mode the device
// is in.
void TfmIsp::abandonUpdate() {
    stopUpdateTimers();
    updateActive = 0;
    runStep = 0;
    enterPhase(UpdatePhase::Idle);
    if (hidDevice != nullptr) enableStartProgram();
}

void TfmIsp::interruptUpdate(const char* message) {
    closeLink();
    abandonUpdate();
    traceUpdateEnd(std::string("failed: ") + message);
    showBox(message, ui::MsgType::Error);
}

// The trace's first and last lines of an update, and its recording.
void TfmIsp::traceUpdateStart() {
    watch.traceStart(holdsBootLoader());
    // recording: update start
    setup_.recorder.startUpdate(
        MakeRecordingHeader(setup_.timing, setup_.mcuTable, setup_.dspTable,
                            hidDevice != nullptr ? hidDevice->ProductID() : 0));
}

void TfmIsp::traceUpdateEnd(const std::string& result) {
    watch.traceEnd(result, setup_.recorder.endUpdate(result));  // recording: update end
}
