// Device detection: a device of ours arriving or leaving, what panel 1 and the buttons show
// then, and read errors.
#include <cstdio>

#include "app/DeviceModes.h"
#include "app/Isp.h"
#include "app/Texts.h"
#include "app/Trace.h"

namespace {

// The system's text for an error code, trimmed of trailing blanks, control characters and full
// stops, at most 255 characters.
std::string readErrorText(uint32_t error) {
    constexpr std::size_t kMaxMessage = 255;
    std::string message = ui::SystemErrorMessage(error).substr(0, kMaxMessage);
    while (!message.empty()) {
        unsigned char last = static_cast<unsigned char>(message.back());
        if (last > ' ' && last != '.') break;
        message.pop_back();
    }
    return text::kReadError + message;
}

// For the trace: mode, IDs and node.
std::string describe(const hid::Device& device) {
    char ids[16];
    std::snprintf(ids, sizeof ids, "%04x:%04x", device.VendorID(), device.ProductID());
    const char* mode = isBootLoader(device) ? "boot loader" : "run mode";
    return std::string(mode) + " " + ids + " at " + device.Path();
}

}  // namespace

void TfmIsp::HidCtlDeviceChange() { HidCtl->Enumerate(); }

bool TfmIsp::HidCtlEnumerate(hid::Device& device, int index) {
    if (isBootLoader(device))
        checkOut(index, DeviceMode::BootLoader);
    else if (isRunMode(device))
        checkOut(index, DeviceMode::RunMode);
    return true;
}

void TfmIsp::checkOut(int index, DeviceMode mode) {
    hid::Device* checkedOut = nullptr;
    if (!HidCtl->CheckOutByIndex(checkedOut, index)) return;
    {
        std::lock_guard guard(deviceMutex);
        hidDevice = checkedOut;
    }
    trace::Line("device arrived: " + describe(*checkedOut));
    setup_.recorder.deviceArrived(checkedOut->VendorID(),
                                  checkedOut->ProductID());  // recording: arrival
    const bool runMode = mode == DeviceMode::RunMode;
    sbStatus.SetPanelText(1, runMode ? text::kDetectRunHid : text::kDetectUpdateHid);
    bnSecurity.SetEnabled(true);
    bnDspPorgram.SetEnabled(runMode);
    if (runMode) {
        bnMcuProgram.SetEnabled(true);
        // While the boot loader is awaited, a run-mode device does not offer Start Program:
        // the arrival wait decides, and its box offers it.
        if (runStep == 0 && updateActive == 0)
            enableStartProgram();
        else if (runStep == 3)
            bnSecurity.Click();
        watch.noteOtherMode();
    } else if (updateActive == 0) {
        enableStartProgram();
    }
    // A device in the other mode than the one awaited: the wait says at once what it waits for.
    watchWaits();
}

void TfmIsp::HidCtlDeviceUnplug(hid::Device& device) {
    if (!isBootLoader(device) && !isRunMode(device)) return;
    trace::Line("device removed: " + describe(device));
    setup_.recorder.deviceRemoved(device.VendorID(), device.ProductID());  // recording: removal
    {
        // Taken while the link worker writes: once cleared, no write uses the device again.
        std::lock_guard guard(deviceMutex);
        hidDevice = nullptr;
    }
    // The link the wait after MCU Reset was to drop goes now; a tick later would instead drop
    // the link of a device that came back quickly.
    if (isBootLoader(device)) tmWaitDisconnect.SetEnabled(false);
    hid::Device* released = &device;
    HidCtl->CheckIn(released);
    sbStatus.SetPanelText(1, text::kNoDevice);
    bnDspPorgram.SetEnabled(false);
    bnMcuProgram.SetEnabled(true);
    btnStartProgram.SetEnabled(false);
    closeLink();
    switch (watch.phase()) {
        case UpdatePhase::ProgrammingMcu: interruptUpdate(text::kUnpluggedDuringMcu); break;
        case UpdatePhase::ReadingParameters:
        case UpdatePhase::AwaitingDsp:
            // The firmware is in place; when the device returns the read starts over. A DSP
            // start already armed would otherwise send its first block into the new read.
            tmRunStep.SetEnabled(false);
            tmDspProgram.SetEnabled(false);
            runStep = 3;
            enterPhase(UpdatePhase::AwaitingRunMode);
            break;
        case UpdatePhase::ProgrammingDsp: interruptUpdate(text::kUnpluggedDuringDsp); break;
        case UpdatePhase::Closing: interruptUpdate(text::kUnpluggedBeforeClosing); break;
        default:  // the disconnections an update expects
            break;
    }
}

void TfmIsp::showNoDevice() {
    if (hidDevice != nullptr) return;
    sbStatus.SetPanelText(1, text::kNoDevice);
    bnDspPorgram.SetEnabled(false);
    bnMcuProgram.SetEnabled(false);
}

void TfmIsp::HidCtlDeviceDataError(hid::Device& device, uint32_t error) {
    (void)device;
    trace::Line("read error on " + device.Path() + ": " + ui::SystemErrorMessage(error));
    showBox(readErrorText(error), ui::MsgType::Information);
}
