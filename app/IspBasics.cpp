// The window's basic operations, which every step of it uses: the status bar's texts, the boxes,
// the image listing and the log, and the link to the held device (which device that is, opening
// and closing the link). Nothing here calls back into the steps.
#include "app/DeviceModes.h"
#include "app/Fhiddata.h"
#include "app/Fprogdata.h"
#include "app/Isp.h"
#include "app/Texts.h"
#include "app/Trace.h"

void TfmIsp::SendCmd(const LCmd& cmd, bool append, int mode) {
    if (!usbProc) return;
    usbProc->Submit(BuildFrame(cmd, mode), append);
}

void TfmIsp::setStepText(const std::string& step) {
    watch.noteStepText();
    showStepText(step);
}

void TfmIsp::showStepText(const std::string& step) {
    sbStatus.SetSimpleText(step);
    pbProgress.SetCaption(step);
    if (observers_.onStepText) observers_.onStepText(step);
}

std::string TfmIsp::stepText() const { return sbStatus.SimpleText(); }

std::string TfmIsp::devicePanel() const { return sbStatus.PanelText(1); }

void TfmIsp::setBusy(bool busy) { sbStatus.SetColor(busy ? ui::clRed : ui::clBtnFace); }

void TfmIsp::listImage(const uint8_t* bytes, int count, uint32_t base) {
    fmProgData->moShowCode.SetText(FormatImageListing(bytes, count, base));
}

void TfmIsp::logLine(const std::string& line) {
    if (fmHidData) fmHidData->AddLine(line);
}

void TfmIsp::showBox(const std::string& text, ui::MsgType type) {
    trace::Line("box: " + text);
    setup_.recorder.boxShown(text);  // recording: box
    announceEnd(text);
    ui::MessageDlg(text, type);
}

bool TfmIsp::holdsBootLoader() const { return hidDevice != nullptr && isBootLoader(*hidDevice); }

bool TfmIsp::holdsRunMode() const { return hidDevice != nullptr && isRunMode(*hidDevice); }

void TfmIsp::enableStartProgram() {
    btnStartProgram.SetEnabled(true);
    if (observers_.onStartEnabled) observers_.onStartEnabled();
}

// The link's wait period only decides when a missing reply is reported overdue.
bool TfmIsp::openLink(int waitTimeoutMs, LinkReports reports) {
    usbProc = std::make_shared<LUsbProc>(&linkCalls);
    if (!usbProc->Start()) return false;
    if (reports == LinkReports::TakenAtOnce) rxEnabled = true;
    usbProc->SetWaitTimeout(waitTimeoutMs);
    return true;
}

void TfmIsp::dropLink() {
    if (!usbProc) return;
    usbProc->Stop();
    usbProc.reset();
    replyGate.close();
}

void TfmIsp::closeLink() {
    dropLink();
    ispStep = kIspIdle;
    setBusy(false);
    sbStatus.SetPanelText(0, text::kDisconnect);
    pbProgress.SetPosition(0);
}
