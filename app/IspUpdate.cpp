// The update chain: Start Program resets the device into its boot loader, MCU programming
// follows when the boot loader appears, the parameter read when the firmware returns, then DSP
// programming and the closing commands. Every wait on the way is bounded (UpdateWatch).
#include "app/Isp.h"
#include "app/Texts.h"
#include "app/Trace.h"

void TfmIsp::btnStartProgramClick() {
    btnStartProgram.SetEnabled(false);
    bnMcuProgram.Click();
}

void TfmIsp::bnMcuProgramClick() {
    traceUpdateStart();
    watch.done = {};
    // The image is checked before the device is asked to reset: an image that did not load
    // completely is never programmed, and the device is left running its firmware.
    loadMcuImage(kMcuImageCapacity);
    if (!watch.done.mcuImageComplete) {
        abandonUpdate();
        // A checksum error has had its own box already.
        if (!watch.done.mcuChecksumError) showBox(text::kImageIncomplete, ui::MsgType::Error);
        traceUpdateEnd("not started: the MCU image is incomplete");
        return;
    }
    if (devicePanel() == text::kDetectRunHid) {
        if (!usbProc) openLink(kResetRequestLinkPeriodMs, LinkReports::TakenAtOnce);
        usbProc->SetKeepAliveSuspended(true);
        SendCmd(CM_MCS_CMD(cmd::kGroup, cmd::kOpen), true, MODE_FRAMED);
        SendCmd(CM_MCS_IAP_RESET(cmd::kIapReset), true, MODE_FRAMED);
    }
    setBusy(true);
    listImage(imageBuffer, imageSize, 0);
    pbProgress.SetRange(0, imageSize / kIspDataBytes + 1);
    bnMcuProgram.SetEnabled(false);
    updateActive = 1;
    enterPhase(UpdatePhase::AwaitingBootLoader);
    tmMcuProg.SetEnabled(true);
}

void TfmIsp::tmMcuProgTimer() {
    if (devicePanel() != text::kDetectUpdateHid) return;
    tmMcuProg.SetEnabled(false);
    runStep = 3;
    ispStep = kIspConnect;
    enterPhase(UpdatePhase::ProgrammingMcu);
    startIsp();
    setBusy(true);
}

void TfmIsp::tmUsbWaitTimer() { openReplyGate(); }

void TfmIsp::tmWaitDisconnectTimer() {
    tmWaitDisconnect.SetEnabled(false);
    closeLink();
}

void TfmIsp::tmRunStepTimer() {
    tmRunStep.SetEnabled(false);
    switch (runStep) {
        case 3: runStep = 2; break;
        case 2:
            bnDspPorgram.Click();
            runStep = 1;
            break;
        case 1:
            if (!updateSucceeded()) return interruptUpdate(text::kUpdateIncomplete);
            SendCmd(CM_MCS_CMD(cmd::kGroup, cmd::kKeepAlive), true, MODE_FRAMED);
            if (usbProc) {
                usbProc->SetWaitTimeout(kClosingLinkPeriodMs);
                usbProc->SetKeepAliveSuspended(false);
            }
            runStep = 0;
            updateActive = 0;
            enterPhase(UpdatePhase::Idle);
            traceUpdateEnd("success");
            showBox(text::kProgramOk, ui::MsgType::Information);
            SendCmd(CM_MCS_CMD(cmd::kGroup, cmd::kClose), true, MODE_FRAMED);
            break;
        default: break;
    }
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

void TfmIsp::showBox(const std::string& text, ui::MsgType type) {
    trace::Line("box: " + text);
    recorder.boxShown(text);  // recording: box
    announceEnd(text);
    ui::MessageDlg(text, type);
}

// The bounded waits of an update: the watch says what a wait shows and when it runs out, and
// Start Program is offered again whenever a device is attached.
void TfmIsp::enterPhase(UpdatePhase phase) {
    guardUpdate(phase);
    if (phase != watch.phase()) recorder.phaseEntered(PhaseName(phase));  // recording: phase
    watch.enter(phase);
    if (phase == UpdatePhase::Idle) {
        tmWaitWatch.SetEnabled(false);
        return;
    }
    tmWaitWatch.SetInterval(timing.watchEveryMs);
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

// The trace's first and last lines of an update, and its recording.
void TfmIsp::traceUpdateStart() {
    watch.traceStart(holdsBootLoader());
    // recording: update start
    recorder.startUpdate(MakeRecordingHeader(timing, mcuTable, dspTable,
                                             hidDevice != nullptr ? hidDevice->ProductID() : 0));
}

void TfmIsp::traceUpdateEnd(const std::string& result) {
    watch.traceEnd(result, recorder.endUpdate(result));  // recording: update end
}
