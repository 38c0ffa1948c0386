// The main window TfmIsp: the updater's controller. It owns every piece of controller state and
// is the only place where a procedure advances. It keeps the names and handlers the behaviour
// gives it; the machinery the updater adds lives in classes of its own that the window calls:
// ReplyGate (the boot loader's replies, met on three threads) and UpdateWatch (the update's
// phase, its bounded waits and the trace's summary). Its implementation is split in layers, each
// file calling only the ones below it: IspWindow.cpp (construction, layout, the wiring of the
// handlers and of the link, message routing and reply dispatch); the steps: IspUpdate.cpp (the
// update chain), IspMcu.cpp (MCU in-system programming), IspDsp.cpp (parameter read and DSP
// programming), IspDevice.cpp (device detection), IspReport.cpp (report I/O); IspPhase.cpp (the
// update's phases, its bounded waits and its ends); IspBasics.cpp (status texts, boxes, the log
// and the link); IspDesk.cpp (what an update asks of the desktop).
//
// Threads: the window's state is the main thread's, but for hidDevice (deviceMutex guards it
// against the link worker's writes) and rxEnabled (read by the HID read threads, set under the
// reply gate's lock); ReplyGate and UpdateWatch state their own rules.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/Recorder.h"
#include "app/ReplyGate.h"
#include "app/UpdateWatch.h"
#include "images/Images.h"
#include "link/Lusb.h"
#include "platform/desk/Desk.h"
#include "platform/hid/Hid.h"
#include "platform/ui/Ui.h"
#include "protocol/IspFrame.h"
#include "protocol/Lcmd.h"
#include "protocol/Parameters.h"

constexpr uint32_t WM_DEVICECHANGE = 0x219;

constexpr std::size_t kImageBufferSize = 0x11800;  // 71,680
constexpr uint32_t kMcuImageCapacity = 0x11000;    // 69,632

// ispStep values with a meaning of their own.
constexpr int kIspIdle = 1;
constexpr int kIspConnect = 2;
constexpr int kIspStartProgram = 8;
constexpr int kIspData = 9;
constexpr int kIspReset = 10;

// What a caller sets up before an update; the defaults serve the installed program.
struct UpdaterSetup {
    // Where the images come from (tests load small tables).
    HexTable mcuTable = EmbeddedMcuHex();
    WordTable dspTable = EmbeddedDspWords();
    // Pacing and time-outs of an update.
    UpdateTiming timing;
    // What an update asks of the machine and the desktop (app/IspDesk.cpp): none unless set.
    std::unique_ptr<desk::Session> desktop = desk::MakeNoSession();
    // Each update's traffic, for a replay at the bench (app/Recorder.h): none without a folder.
    // Its hooks are the window's lines marked "recording:".
    Recorder recorder;
};

// Observers for the demo and tests; empty by default.
struct UpdaterObservers {
    std::function<void(const std::string&)> onStepText;
    std::function<void()> onStartEnabled;
    std::function<void(const LCmd&)> onRunModeReply;
    std::function<void(const std::string&)> onAccessProblem;
    // Called on the link worker after each frame is written, before its reply gate starts
    // counting (tests hold a reply in that moment).
    std::function<void(const uint8_t*, int32_t)> onFrameWritten;
};

class TfmIsp : public ui::Form {
public:
    explicit TfmIsp(std::unique_ptr<hid::DeviceSource> hidBackend);
    ~TfmIsp() override;

    // Controls, in creation order (a later control lies above an earlier one).
    ui::Label lbHidShow;
    ui::Button bnSecurity;
    ui::ProgressBar pbProgress;
    ui::StatusBar sbStatus;
    ui::Button bnMcuProgram;
    ui::Button bnDspPorgram;
    ui::Button btnStartProgram;
    ui::MenuItem Memory1;
    ui::MenuItem HidData1;
    std::unique_ptr<hid::Controller> HidCtl;
    ui::Timer tmUsbWait;
    ui::Timer tmWaitDisconnect;
    ui::Timer tmDspProgram;
    ui::Timer tmMcuProg;
    ui::Timer tmRunStep;

    // The private members among these stand where they always did: the window's parts are made
    // and destroyed in the same order.
private:
    ui::Timer tmWaitWatch;  // the bounded waits of an update

public:
    // Controller state.
    std::shared_ptr<LUsbProc> usbProc;
    uint8_t imageBuffer[kImageBufferSize] = {};
    int32_t ispStep = 0;
    int32_t packetNo = 0;
    int32_t programIndex = 0;
    uint32_t deviceId = 0;
    uint32_t configWord0 = 0;
    uint32_t configWord1 = 0;
    int32_t imageSize = 0;
    int32_t imageOffset = 0;
    uint32_t frameSum = 0;
    // Read by the HID read threads too, so that reports the gate would drop are dropped there.
    std::atomic<bool> rxEnabled{false};
    int32_t dspBlockIndex = 0;
    int32_t dspBlockCount = 0;
    uint8_t paramTable[kParamTableSize] = {};
    uint32_t dspKey = 0;
    int32_t paramBlockIndex = 0;
    int32_t updateActive = 0;
    int32_t runStep = 0;
    hid::Device* hidDevice = nullptr;

    // What a caller sets up before an update, and what it observes of the window.
    UpdaterSetup& setup() { return setup_; }
    UpdaterObservers& observers() { return observers_; }
    // Where the update stands and what it waits for (tests mark a part of it not done).
    UpdateWatch& updateWatch() { return watch; }
    const UpdateWatch& updateWatch() const { return watch; }
    // The step text of the status bar, also shown over the progress bar; panel 1's text.
    std::string stepText() const;
    std::string devicePanel() const;
    // What each link of the window asks of it (a test may plant a link of its own).
    LinkOwner& linkOwner() { return linkCalls; }

private:
    UpdaterSetup setup_;
    UpdaterObservers observers_;

public:
    // Handlers.
    void FormCreate();
    void FormClose();
    void windowHook(ui::Message& message);
    void Dispatch(ui::Message& message) override;
    void dispatchReply(const ByteVector& frame);
    void btnStartProgramClick();
    void bnMcuProgramClick();
    void bnSecurityClick();
    void bnDspPorgramClick();
    void Memory1Click();
    void HidData1Click();
    void HidCtlDeviceChange();
    bool HidCtlEnumerate(hid::Device& device, int index);
    void HidCtlDeviceUnplug(hid::Device& device);
    void HidCtlDeviceDataError(hid::Device& device, uint32_t error);
    void HidCtlDeviceData(hid::Device& device, uint8_t reportId, const uint8_t* data,
                          uint16_t size);
    void tmUsbWaitTimer();
    void tmWaitDisconnectTimer();
    void tmMcuProgTimer();
    void tmRunStepTimer();
    void tmDspProgramTimer();
    void tmWaitWatchTimer();

    // Operations.
    void showNoDevice();
    void closeLink();
    void writeReport(const uint8_t* bytes, int32_t count);
    void SendCmd(const LCmd& cmd, bool append, int mode);
    void startIsp();
    void sendIspStep();
    void handleIspReply(const LCmd& reply);
    void loadMcuImage(uint32_t capacity);
    void loadDspImage();
    void listImage(const uint8_t* bytes, int count, uint32_t base);
    // False (key unchanged) when the table's selector points outside the table.
    bool deriveDspKey();

private:
    // Sets the step text of the status bar, also shown over the progress bar.
    void setStepText(const std::string& text);
    bool updateSucceeded() const;
    void createLayout();
    void connectHandlers();
    // Whether the held device's reports are taken as soon as the link is open (run mode) or
    // only when the reply gate of an ISP frame opens.
    enum class LinkReports { TakenAtOnce, ThroughGate };
    // A new link to the held device; false when its worker could not start (the link is kept).
    bool openLink(int waitTimeoutMs, LinkReports reports);
    void dropLink();
    void enterPhase(UpdatePhase phase);
    void watchWaits();
    UpdateSight updateSight() const;
    void waitRanOut(const UpdateWatch::Verdict& verdict);
    void showStepText(const std::string& text);
    bool holdsBootLoader() const;
    bool holdsRunMode() const;
    void setBusy(bool busy);
    void enableStartProgram();
    enum class DeviceMode { BootLoader, RunMode };
    void checkOut(int index, DeviceMode mode);
    void handleRunModeReply(const LCmd& reply);
    void handleParameterReply(const ByteVector& payload);
    void handleDspReply();
    void completeDspProgramming();
    void fillIspFrame(isp::Frame& frame);
    int replyGateMs() const;
    void openReplyGate();
    void takeReport(uint8_t reportId, const uint8_t* report);
    void failIspStep(const char* message, bool dropLinkFirst);
    void rejectParameters();
    void abandonUpdate();
    void interruptUpdate(const char* message);
    void showBox(const std::string& text, ui::MsgType type);
    void guardUpdate(UpdatePhase next);
    void announceEnd(const std::string& box);
    void releaseGuard();
    void traceUpdateStart();
    void traceUpdateEnd(const std::string& result);
    void stopUpdateTimers();
    // Image bytes from offset on, at most count of them, inside the image buffer.
    struct ImageSpan {
        const uint8_t* bytes;
        std::size_t count;
    };
    ImageSpan imageSpan(int32_t offset, int32_t count) const;
    void logLine(const std::string& line);

    std::mutex deviceMutex;  // hidDevice against the link worker's writes

    // What each link asks of the window, handed over as callables (set in connectHandlers).
    LinkCalls linkCalls;

    // The boot loader's replies, met on the link worker and the read threads too: the gate sets
    // rxEnabled under its own lock, and arms tmUsbWait to open itself.
    ReplyGate replyGate{rxEnabled, [this](int ms) {
                            tmUsbWait.SetInterval(ms);
                            tmUsbWait.Restart();
                        }};
    int gateMs = 0;  // main thread: the gate of the last ISP frame sent, for its reply's wait

    UpdateWatch watch{setup_.timing};  // where the update started by Start Program stands
    bool endToAnnounce = false;        // an update has ended and its box is still to come
};

extern TfmIsp* fmIsp;
