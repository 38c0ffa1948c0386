// The main window: construction, layout, start-up state, the wiring of its handlers and of its
// link, message routing and the outer frame of the reply dispatcher. The top of the window's
// files: it calls into the others, and none of them calls into it.
#include <exception>

#include "app/Fhiddata.h"
#include "app/Fprogdata.h"
#include "app/Isp.h"
#include "app/Texts.h"

TfmIsp* fmIsp = nullptr;

namespace {

// The bottom two bars fill the client area exactly: the progress bar at y 97 is 17 high, and the
// status bar at y 114 is 19 high, which ends at 133, the client height. Both are 364 wide.
constexpr ui::Rect kOuter{0, 0, 380, 172};
constexpr int kClientWidth = 364;
constexpr int kClientHeight = 133;
constexpr const char* kFormFont = "MS Sans Serif";
constexpr int kFormFontPixels = 11;
constexpr int kLabelFontPixels = 16;
constexpr int kButtonFontPixels = 13;
// Panel 0 starts with the link text kDisconnect. Panel 1 shows the device state, which other code
// replaces with kNoDevice or kDetectUpdateHid. Together the panels take 230 of the 364 pixels.
constexpr int kPanel0Width = 180;
constexpr int kPanel1Width = 50;

// tmUsbWait starts with a 100 ms interval, but openReplyGate sets the interval itself before each
// restart. tmWaitDisconnect closes the link 500 ms after MCU Reset.
constexpr int kUsbWaitLayoutMs = 100;
constexpr int kWaitDisconnectMs = 500;
constexpr int kStepTimerMs = 100;

}  // namespace

// The Start Program button, at x 64 to 305 and y 56 to 86, covers the area of the Security, DSP
// and MCU buttons. In the body, handlers are connected before FormCreate sets the starting state.
TfmIsp::TfmIsp(std::unique_ptr<hid::DeviceSource> hidBackend)
    : ui::Form("fmIsp", text::kCaption, kOuter, kClientWidth, kClientHeight,
               ui::Position::DesktopCenter),
      lbHidShow(*this, "lbHidShow", {80, 24, 201, 20}, text::kDeviceUpdate, true),
      bnSecurity(*this, "bnSecurity", {64, 60, 80, 25}, text::kSecurity),
      pbProgress(*this, "pbProgress", {0, 97, 364, 17}),
      sbStatus(*this, "sbStatus", {0, 114, 364, 19}),
      bnMcuProgram(*this, "bnMcuProgram", {224, 60, 80, 25}, text::kMcuProg),
      bnDspPorgram(*this, "bnDspPorgram", {144, 60, 80, 25}, text::kDspProg),
      btnStartProgram(*this, "btnStartProgram", {64, 56, 241, 30}, text::kStartProgram),
      Memory1(*this, "Memory1", text::kMenuMemory),
      HidData1(*this, "HidData1", text::kMenuHidData),
      HidCtl(std::make_unique<hid::Controller>(ui::Application::Instance()->MainLoop(),
                                               std::move(hidBackend))),
      tmUsbWait(kUsbWaitLayoutMs),
      tmWaitDisconnect(kWaitDisconnectMs),
      tmDspProgram(kStepTimerMs),
      tmMcuProg(kStepTimerMs),
      tmRunStep(kStepTimerMs) {
    createLayout();
    connectHandlers();
    SetWindowProc([this](ui::Message& message) { windowHook(message); });
    FormCreate();
}

// The HID controller is stopped before the link is dropped. The wait for link workers comes last
// and is bounded by LUsb::kStopWaitMs.
TfmIsp::~TfmIsp() {
    HidCtl->Stop();
    dropLink();
    LUsb::WaitForAllWorkers(LUsb::kStopWaitMs);
}

// Among the buttons, only MCU Program starts enabled; other code enables Start Program later. The
// progress bar's 0 to 100 range holds until bnMcuProgramClick sets the image's range.
void TfmIsp::createLayout() {
    SetFont(kFormFont, kFormFontPixels);
    lbHidShow.SetFont(kFormFont, kLabelFontPixels);
    for (ui::Button* button : {&bnSecurity, &bnMcuProgram, &bnDspPorgram, &btnStartProgram})
        button->SetFont(kFormFont, kButtonFontPixels);
    bnSecurity.SetEnabled(false);
    bnSecurity.SetTabOrder(3);
    pbProgress.SetAlign(ui::Align::Bottom);
    pbProgress.SetRange(0, 100);
    pbProgress.SetTabOrder(0);
    sbStatus.SetAlign(ui::Align::Bottom);
    sbStatus.AddPanel(text::kDisconnect, kPanel0Width);
    sbStatus.AddPanel(text::kNoDevceLayout, kPanel1Width);
    sbStatus.SetColor(ui::clBtnFace);
    bnMcuProgram.SetTabOrder(1);
    bnDspPorgram.SetEnabled(false);
    bnDspPorgram.SetTabOrder(4);
    btnStartProgram.SetEnabled(false);
    btnStartProgram.SetTabOrder(5);
    Memory1.SetVisible(false);
    HidData1.SetVisible(false);
}

void TfmIsp::connectHandlers() {
    btnStartProgram.OnClick = [this] { btnStartProgramClick(); };
    bnMcuProgram.OnClick = [this] { bnMcuProgramClick(); };
    bnSecurity.OnClick = [this] { bnSecurityClick(); };
    bnDspPorgram.OnClick = [this] { bnDspPorgramClick(); };
    Memory1.OnClick = [this] { Memory1Click(); };
    HidData1.OnClick = [this] { HidData1Click(); };
    tmUsbWait.OnTimer = [this] { tmUsbWaitTimer(); };
    tmWaitDisconnect.OnTimer = [this] { tmWaitDisconnectTimer(); };
    tmDspProgram.OnTimer = [this] { tmDspProgramTimer(); };
    tmMcuProg.OnTimer = [this] { tmMcuProgTimer(); };
    tmRunStep.OnTimer = [this] { tmRunStepTimer(); };
    tmWaitWatch.OnTimer = [this] { tmWaitWatchTimer(); };
    OnClose = [this] { FormClose(); };

    // These calls are the link's only ways back into the window: messages, one output report per
    // frame through writeReport, the main loop, and new timers.
    linkCalls.sendMessage = [this](uint32_t msg, uintptr_t wParam, intptr_t lParam,
                                   os::SyncCall& call) {
        return SendMessage(msg, wParam, lParam, call);
    };
    linkCalls.postMessage = [this](uint32_t msg, uintptr_t wParam, intptr_t lParam) {
        PostMessage(msg, wParam, lParam);
    };
    linkCalls.writeOutput = [this](const uint8_t* bytes, int32_t count) {
        writeReport(bytes, count);
    };
    linkCalls.mainThreadLoop = []() -> os::MainLoop& {
        return ui::Application::Instance()->MainLoop();
    };
    linkCalls.newTimer = [](int intervalMs, std::function<void()> onTick) {
        auto timer = std::make_unique<ui::Timer>(intervalMs);
        timer->OnTimer = std::move(onTick);
        return std::unique_ptr<os::Timer>(std::move(timer));
    };

    hid::Events& events = HidCtl->events;
    // Each HID event runs its handler inside ui::RunGuarded.
    events.OnDeviceChange = [this] { ui::RunGuarded([this] { HidCtlDeviceChange(); }); };
    events.OnEnumerate = [this](hid::Device& device, int index) {
        // result starts true, so if HidCtlEnumerate does not return, enumeration goes on as if the
        // device had been accepted.
        bool result = true;
        ui::RunGuarded([&] { result = HidCtlEnumerate(device, index); });
        return result;
    };
    events.OnDeviceUnplug = [this](hid::Device& device) {
        ui::RunGuarded([&] { HidCtlDeviceUnplug(device); });
    };
    events.OnDeviceData = [this](hid::Device& device, uint8_t reportId, const uint8_t* data,
                                 uint16_t size) {
        ui::RunGuarded([&] { HidCtlDeviceData(device, reportId, data, size); });
    };
    events.OnDeviceDataError = [this](hid::Device& device, uint32_t error) {
        ui::RunGuarded([&] { HidCtlDeviceDataError(device, error); });
    };
    // Every report read is recorded first, and only then does the reply gate decide whether it
    // passes.
    events.PassReport = [this](const uint8_t* data, std::size_t size) {
        setup_.recorder.reportRead(data, size);  // recording: every report read, before the gate
        return replyGate.pass(data, size);
    };
    // A system device change becomes WM_DEVICECHANGE, which windowHook handles.
    events.OnSystemDeviceChange = [this] { SendMessage(WM_DEVICECHANGE, 0, 0); };
    events.OnAccessProblem = [this](const std::string& problem) {
        setStepText(problem);
        if (observers_.onAccessProblem) observers_.onAccessProblem(problem);
    };
}

// FormCreate runs last in the constructor and shows the no-device state with no update under way.
void TfmIsp::FormCreate() {
    showNoDevice();
    updateActive = 0;
    runStep = 0;
}

// The link is closed before the guard is released.
void TfmIsp::FormClose() {
    closeLink();
    releaseGuard();
}

// WM_DEVICECHANGE is consumed here and never reaches DefaultWindowProc.
void TfmIsp::windowHook(ui::Message& message) {
    if (message.Msg == WM_DEVICECHANGE) {
        if (hidDevice == nullptr) showNoDevice();
        return;
    }
    DefaultWindowProc(message);
}

// For WM_USB_FRAME, WParam carries a pointer to the reply's bytes. WM_USB_STATUS falls through to
// the base dispatcher.
void TfmIsp::Dispatch(ui::Message& message) {
    switch (message.Msg) {
        case WM_USB_FRAME:
            dispatchReply(*reinterpret_cast<const ByteVector*>(message.WParam));
            break;
        case WM_USB_STATUS:  // overdue replies and worker ends change nothing here
        default: ui::Form::Dispatch(message);
    }
}

// An idle step means run mode. Steps from Connect to Reset go to the ISP handler, and any other
// value drops the reply. Reset has already set idle when its reply arrives.
void TfmIsp::dispatchReply(const ByteVector& frame) {
    const LCmd reply(frame);
    if (ispStep == kIspIdle) {
        handleRunModeReply(reply);
    } else if (ispStep >= kIspConnect && ispStep <= kIspReset) {
        handleIspReply(reply);
    }
}

void TfmIsp::Memory1Click() { fmProgData->ShowModal(); }

// The log window opens 10 pixels to the right of this window, with its top edge level with this
// window's.
void TfmIsp::HidData1Click() {
    constexpr int kGap = 10;
    fmHidData->ShowLog();
    fmHidData->SetLeft(Left() + Width() + kGap);
    fmHidData->SetTop(Top());
}
