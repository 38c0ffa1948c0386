// Parameter read and DSP programming: the device's parameter table gives the key that every
// DSP block is XORed with; the blocks go out one per acknowledgement.
#include "app/Isp.h"
#include "app/Texts.h"

void TfmIsp::bnSecurityClick() {
    if (devicePanel() != text::kDetectRunHid) return;
    if (!usbProc) openLink(kParameterLinkPeriodMs, LinkReports::TakenAtOnce);
    usbProc->SetKeepAliveSuspended(true);
    SendCmd(CM_MCS_CMD(cmd::kGroup, cmd::kOpen), true, MODE_FRAMED);
    paramBlockIndex = 0;
    SendCmd(param::RowRequest(0), true, MODE_FRAMED);
    ispStep = kIspIdle;
    setBusy(true);
    setStepText(text::kStepParameterData);
    if (updateActive) enterPhase(UpdatePhase::ReadingParameters);
}

void TfmIsp::handleRunModeReply(const LCmd& reply) {
    if (observers_.onRunModeReply) observers_.onRunModeReply(reply);
    const ByteVector payload = reply.data;
    if (reply.code == cmd::kDspBlock) {
        handleDspReply();
    } else if (reply.code == cmd::kParamBlock) {
        // During an update, a parameter block outside the read is a stray and changes nothing.
        if (updateActive && watch.phase() != UpdatePhase::ReadingParameters) return;
        handleParameterReply(payload);
    }
}

void TfmIsp::handleParameterReply(const ByteVector& payload) {
    if (paramBlockIndex == 0) SendCmd(param::UnlockCommand(), true, MODE_FRAMED);
    ++paramBlockIndex;
    const bool lastBlock = paramBlockIndex >= param::kRows;
    if (!param::StoreRow(payload, lastBlock, paramTable)) return rejectParameters();
    if (!lastBlock) {
        SendCmd(param::RowRequest(uint8_t(paramBlockIndex)), true, MODE_FRAMED);
        return;
    }
    if (!deriveDspKey()) return rejectParameters();
    runStep = 2;
    tmRunStep.SetEnabled(true);
    if (updateActive) {
        watch.done.parametersRead = true;
        enterPhase(UpdatePhase::AwaitingDsp);
    }
}

// A reply too short for its row, a row outside the table or a selector outside the table ends
// the read: a key made from it would scramble the DSP program.
void TfmIsp::rejectParameters() {
    if (updateActive) interruptUpdate(text::kBadParameters);
}

bool TfmIsp::deriveDspKey() {
    const std::optional<uint32_t> key = param::DeriveKey(paramTable);
    if (!key) return false;
    dspKey = *key;
    return true;
}

void TfmIsp::bnDspPorgramClick() {
    if (hidDevice == nullptr) return;
    dropLink();
    if (!openLink(kDspLinkPeriodMs, LinkReports::TakenAtOnce)) return;
    usbProc->SetKeepAliveSuspended(true);
    SendCmd(CM_MCS_CMD(cmd::kGroup, cmd::kOpen), true, MODE_FRAMED);
    ispStep = kIspIdle;
    setStepText(text::kStepDspProgram);
    tmDspProgram.SetEnabled(true);
    setBusy(true);
    bnMcuProgram.SetEnabled(false);
    bnDspPorgram.SetEnabled(false);
}

void TfmIsp::loadDspImage() { imageSize = LoadDspImage(setup_.dspTable, imageBuffer); }

void TfmIsp::tmDspProgramTimer() {
    tmDspProgram.SetEnabled(false);
    setBusy(true);
    loadDspImage();
    listImage(imageBuffer, imageSize, 0);
    dspBlockIndex = 0;
    SendCmd(CM_MCS_DSP_BYTE_PROG(0, imageBuffer, dspKey), true, MODE_FRAMED);
    dspBlockCount = imageSize / CM_MCS_DSP_BYTE_PROG::kBlockBytes;
    pbProgress.SetRange(0, dspBlockCount);
    pbProgress.SetPosition(0);
    dspBlockIndex = 0;
    if (updateActive) enterPhase(UpdatePhase::ProgrammingDsp);
}

void TfmIsp::handleDspReply() {
    // During an update only the blocks being sent are acknowledged.
    if (updateActive && watch.phase() != UpdatePhase::ProgrammingDsp) return;
    setStepText(text::kStepDspProgramming + std::to_string(dspBlockIndex));
    pbProgress.SetPosition(dspBlockIndex);
    if (dspBlockIndex < dspBlockCount) {
        ++dspBlockIndex;
        SendCmd(CM_MCS_DSP_BYTE_PROG(dspBlockIndex, imageBuffer, dspKey), true, MODE_FRAMED);
        return;
    }
    completeDspProgramming();
}

void TfmIsp::completeDspProgramming() {
    ispStep = kIspIdle;
    pbProgress.SetPosition(0);
    setBusy(false);
    sbStatus.SetPanelText(0, text::kDisconnect);
    bnMcuProgram.SetEnabled(true);
    bnDspPorgram.SetEnabled(true);
    tmRunStep.SetEnabled(true);
    if (updateActive) {
        watch.done.dspProgrammed = true;
        enterPhase(UpdatePhase::Closing);
    }
}
