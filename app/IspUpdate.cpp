// The update chain: Start Program resets the device into its boot loader, MCU programming
// follows when the boot loader appears, the parameter read when the firmware returns, then DSP
// programming and the closing commands. Every wait on the way is bounded (app/IspPhase.cpp).
#include "app/Isp.h"
#include "app/Texts.h"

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
