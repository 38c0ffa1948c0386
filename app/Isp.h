// The main window TfmIsp: the updater's controller. It owns every piece of controller state and
// is the only place where a procedure advances. Its implementation is split by concern:
// IspWindow.cpp (layout, messages, reply dispatch), IspDevice.cpp (device detection),
// IspReport.cpp (report I/O), IspMcu.cpp (MCU in-system programming), IspDsp.cpp (parameter
// read and DSP programming), IspUpdate.cpp (the update chain).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/Recorder.h"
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

// The link's wait period for each procedure. It bounds nothing: it sets the cadence at which the
// link reports a missing reply overdue.
constexpr int kResetRequestLinkPeriodMs = 5000;
constexpr int kIspLinkPeriodMs = LUsb::kDefaultWaitTimeoutMs;
constexpr int kParameterLinkPeriodMs = 5000;
constexpr int kDspLinkPeriodMs = 10000;
constexpr int kClosingLinkPeriodMs = 500;

// How an update paces the boot loader and how long it waits for the device. The defaults are
// the updater's own; tests shorten them to run many updates quickly.
//
// A reply is never given up before the link itself would first call it overdue in that phase
// (seven silent wait periods of the phase's link), so a slow device that answers within what its
// link allows is never failed. Start Program gets far more: the boot loader erases its whole
// flash before it answers. The arrival and return waits are ten times what the slowest device we
// have measured needs (three seconds off the bus at each restart: the boot loader on the bus 4.1 s
// after the click, the firmware back 3.5 s after MCU Reset).
struct UpdateTiming {
    // The boot loader's answer to an ISP frame is taken no earlier than this after the write.
    int gateFastMs = 20;            // a data frame with more image after it, and Connect ...
    int gateSlowMs = 200;           // ... the last two data frames (and later runs' first steps)
    int gateStartProgramMs = 1000;  // Start Program: the boot loader erases the flash first
    // The longest wait for a reply, counted from the write (and after the gate of an ISP frame).
    int resetRequestReplyMs = LUsb::OverdueAfterMs(kResetRequestLinkPeriodMs);  // 35 s
    int ispReplyMs = LUsb::OverdueAfterMs(kIspLinkPeriodMs);                    // 5.6 s
    int startProgramReplyMs = 30000;  // the erase of the whole flash, with a wide margin
    int parameterReplyMs = LUsb::OverdueAfterMs(kParameterLinkPeriodMs);  // 35 s
    int dspReplyMs = LUsb::OverdueAfterMs(kDspLinkPeriodMs);              // 70 s
    int bootLoaderArrivalMs = 40000;  // the boot loader on the bus, counted from Start Program
    int runModeReturnMs = 40000;      // the firmware back on the bus, counted from MCU Reset
    int waitTextAfterMs = 2000;       // a wait this long shows what the updater waits for
    int watchEveryMs = 250;           // how often the waits are looked at
};
// Where an update started by Start Program stands. It decides which disconnections are part of
// the update and which interrupt it, and whether the update may report success.
enum class UpdatePhase {
    Idle,
    AwaitingBootLoader,  // reset request sent, waiting for the boot loader
    ProgrammingMcu,
    AwaitingRunMode,  // MCU Reset sent, waiting for the firmware to come back
    ReadingParameters,
    AwaitingDsp,  // parameter table complete, DSP programming about to start
    ProgrammingDsp,
    Closing,  // DSP programmed, closing commands pending
};

class TfmIsp : public ui::Form, public LinkOwner {
public:
    explicit TfmIsp(std::unique_ptr<hid::Backend> hidBackend);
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
    ui::Timer tmWaitWatch;  // the bounded waits of an update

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

    // Where the images come from (tests load small tables).
    HexTable mcuTable;
    WordTable dspTable;

    // Pacing and time-outs of an update.
    UpdateTiming timing;

    // What an update asks of the machine and the desktop (app/IspDesk.cpp): none unless set.
    std::unique_ptr<desk::Session> desktop = desk::MakeNoSession();

    // Each update's traffic, for a replay at the bench (app/Recorder.h): none without a folder.
    // Its hooks are the lines marked "recording:".
    Recorder recorder;

    // Progress of the update started by Start Program.
    UpdatePhase updatePhase = UpdatePhase::Idle;
    bool mcuImageComplete = false;
    bool mcuChecksumError = false;
    bool mcuProgrammed = false;
    bool parametersRead = false;
    bool dspProgrammed = false;

    // Observers for the demo and tests; empty by default.
    std::function<void(const std::string&)> onStepText;
    std::function<void()> onStartEnabled;
    std::function<void(const LCmd&)> onRunModeReply;
    std::function<void(const std::string&)> onAccessProblem;
    // Called on the link worker after each frame is written, before its reply gate starts
    // counting (tests hold a reply in that moment).
    std::function<void(const uint8_t*, int32_t)> onFrameWritten;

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
    void writeReport(const uint8_t* bytes, int32_t count) override;
    void SendCmd(const LCmd& cmd, bool append, int mode);
    void startIsp();
    void sendIspStep();
    void handleIspReply(const LCmd& reply);
    void loadMcuImage(uint32_t capacity);
    void loadDspImage();
    void listImage(const uint8_t* bytes, int count, uint32_t base);
    // False (key unchanged) when the table's selector points outside the table.
    bool deriveDspKey();
    // Read-thread filter of input reports: passes them while the reply gate is open, keeps the
    // newest one that comes while an ISP frame's gate is closed.
    bool passReport(const uint8_t* data, std::size_t size);

    // LinkOwner.
    intptr_t SendLinkMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam,
                             os::SyncCall& call) override;
    void PostLinkMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam) override;
    os::MainLoop& LinkLoop() override;

    // The step text of the status bar, also shown over the progress bar.
    void setStepText(const std::string& text);
    std::string stepText() const;
    std::string devicePanel() const;
    bool updateSucceeded() const;

private:
    using Clock = std::chrono::steady_clock;
    using Report = std::array<uint8_t, kRawReplyLength>;
    // What an update waits for: shown after a while, ended with a box when it runs out.
    struct Wait {
        const char* waitingFor;
        const char* ranOut;
        Clock::time_point since;
        int limitMs;
        bool showAtOnce;  // the device is there in the other mode: say what is awaited now
    };

    void createLayout();
    void connectHandlers();
    // Whether the held device's reports are taken as soon as the link is open (run mode) or
    // only when the reply gate of an ISP frame opens.
    enum class LinkReports { TakenAtOnce, ThroughGate };
    // A new link to the held device; false when its worker could not start (the link is kept).
    bool openLink(int waitTimeoutMs, LinkReports reports);
    void dropLink();
    void enterPhase(UpdatePhase phase);
    std::optional<Wait> currentWait() const;
    Wait replyWait(const char* ranOut, int limitMs) const;
    void watchWaits();
    void waitRanOut(const Wait& wait);
    void showWaitText(const Wait& wait, Clock::duration waited);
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
    void expectIspReply(int gateMs);
    void armReplyGate();
    void openReplyGate();
    Clock::duration gateTimeLeft();
    void closeReplyGate();
    void keepEarlyReport(const uint8_t* report);
    void keepIfExpected(const uint8_t* data, std::size_t size);
    void takeReport(uint8_t reportId, const uint8_t* report);
    void failIspStep(const char* message, bool dropLinkFirst);
    void rejectParameters();
    void abandonUpdate();
    void interruptUpdate(const char* message);
    void showBox(const std::string& text, ui::MsgType type);
    void traceUpdateStart();
    void guardUpdate(UpdatePhase next);
    void announceEnd(const std::string& box);
    void releaseGuard();
    void traceUpdateEnd(const std::string& result);
    void stopUpdateTimers();
    // Image bytes from offset on, at most count of them, inside the image buffer.
    struct ImageSpan {
        const uint8_t* bytes;
        std::size_t count;
    };
    ImageSpan imageSpan(int32_t offset, int32_t count) const;
    void logLine(const std::string& line);

    bool isStaleIspRepeat(const uint8_t* report) const;

    std::mutex deviceMutex;                      // hidDevice against the link worker's writes
    uint8_t lastIspReply[kRawReplyLength] = {};  // the boot loader's answer last taken

    // The reply gate of the ISP frame in flight, shared by the main thread, the link worker
    // (which starts its interval when it writes the frame) and the read threads (which keep
    // early reports).
    struct ReplyGate {
        int pendingMs = 0;            // the interval to start at the next write; 0: none
        bool keeping = false;         // handed over, gate not yet open: reports are kept
        bool written = false;         // written: the interval runs until opensAt
        Clock::time_point opensAt{};  // the write plus the interval
        std::optional<Report> early;  // the newest report kept
    };
    std::mutex gateMutex;
    ReplyGate gate;
    int gateMs = 0;  // main thread: the gate of the last ISP frame sent, for its reply's wait

    // Waits (main thread, but the last write is noted by the link worker).
    Clock::time_point phaseSince;
    std::atomic<Clock::rep> lastWrite{0};  // time_since_epoch of the last frame written
    bool waitTextShown = false;
    bool otherModeSeen = false;  // a run-mode device came while the boot loader was awaited
    std::string stepBeforeWait;

    // For the trace's summary of an update.
    std::atomic<uint64_t> framesWritten{0};
    uint64_t framesAtStart = 0;
    Clock::time_point updateStartedAt;
    bool endToAnnounce = false;  // an update has ended and its box is still to come
};

extern TfmIsp* fmIsp;
