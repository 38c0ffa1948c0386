// The update chain: Start Program resets the device into its boot loader, MCU programming
// follows when the boot loader appears, the parameter read when the firmware returns, then DSP
// programming and the closing commands.
#include <cstdio>

#include "app/Isp.h"
#include "app/Texts.h"
#include "app/Trace.h"

void TfmIsp::btnStartProgramClick() {
    btnStartProgram.SetEnabled(false);
    bnMcuProgram.Click();
}

void TfmIsp::bnMcuProgramClick() {
    traceUpdateStart();
    mcuImageComplete = mcuProgrammed = parametersRead = dspProgrammed = false;
    // The image is checked before the device is asked to reset: an image that did not load
    // completely is never programmed, and the device is left running its firmware.
    loadMcuImage(kMcuImageCapacity);
    if (!mcuImageComplete) {
        abandonUpdate();
        // A checksum error has had its own box already.
        if (!mcuChecksumError) showBox(text::kImageIncomplete, ui::MsgType::Error);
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

bool TfmIsp::updateSucceeded() const {
    return mcuImageComplete && mcuProgrammed && parametersRead && dspProgrammed;
}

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

void TfmIsp::traceUpdateStart() {
    updateStartedAt = Clock::now();
    framesAtStart = framesWritten;
    trace::Line(std::string("update started with the device in ") +
                (holdsBootLoader() ? "its boot loader" : "run mode"));
    // recording: update start
    recorder.startUpdate(MakeRecordingHeader(timing, mcuTable, dspTable,
                                             hidDevice != nullptr ? hidDevice->ProductID() : 0));
}

void TfmIsp::traceUpdateEnd(const std::string& result) {
    const double seconds = std::chrono::duration<double>(Clock::now() - updateStartedAt).count();
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.1f s", seconds);
    const std::string recording = recorder.endUpdate(result);  // recording: update end
    trace::Line("update ended: " + result + "; " + duration + ", " +
                std::to_string(framesWritten - framesAtStart) + " frames sent" +
                (recording.empty() ? "" : "; recorded in " + recording));
}
