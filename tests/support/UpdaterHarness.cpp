/*
 * Runs the updater's windows on a virtual HID hub with emulated devices, in a temporary state
 * folder made once per process. The constructor hooks observers that record message boxes, step
 * texts, run-mode replies and boot-loader frame writes. The wait helpers turn the application's
 * event loop until a condition holds. The destructor checks the recorded writes against the reply
 * gates of the timing in force. Free functions read a device's log to give the reports and
 * run-mode codes it received, and compare its memory with the images the harness loaded.
 */
#include "tests/support/UpdaterHarness.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "app/Texts.h"

namespace harness {

namespace {
// Each logged output report starts with one report-ID byte, so a frame's bytes start at index 1.
constexpr std::size_t kReportIdBytes = 1;  // before each output report in the device's log

// The updater records every update in the user's state folder: in tests, a folder of the
// process's own, never the real home. It is removed at the end unless a test failed: then the
// recordings of the failed updates are there to replay.
class TestStateFolder {
public:
    TestStateFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "dsp-state-XXXXXX");
        // mkdtemp replaces the XXXXXX in place, so pattern then names the folder that was made.
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
        path_ = pattern;
        setenv("XDG_STATE_HOME", path_.c_str(), 1);
    }
    ~TestStateFolder() {
        // Runs at process exit, after every test, so the failure count covers the whole run.
        if (testing::UnitTest::GetInstance()->failed_test_count() > 0) {
            std::fprintf(stderr, "A test failed: the recordings of its updates are kept in %s\n",
                         path_.c_str());
            return;
        }
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TestStateFolder(const TestStateFolder&) = delete;
    TestStateFolder& operator=(const TestStateFolder&) = delete;

private:
    std::string path_;
};

}  // namespace

// A function-local static: the folder is made and XDG_STATE_HOME is set on the first call only,
// and the folder is dealt with at process exit.
void UseTestStateFolder() { static const TestStateFolder folder; }

void SetReplyLimits(UpdateTiming& timing, int ms) {
    // Sets all five reply limits (reset request, ISP, Start Program, parameter and DSP) to the
    // same value.
    for (int* limit : {&timing.resetRequestReplyMs, &timing.ispReplyMs, &timing.startProgramReplyMs,
                       &timing.parameterReplyMs, &timing.dspReplyMs})
        *limit = ms;
}

UpdateTiming ShortTiming() {
    UpdateTiming t;
    t.gateFastMs = 5;
    t.gateSlowMs = 15;
    t.gateStartProgramMs = 30;
    SetReplyLimits(t, 2000);
    t.bootLoaderArrivalMs = 3000;
    t.runModeReturnMs = 3000;
    t.waitTextAfterMs = 300;
    t.watchEveryMs = 50;
    return t;
}

namespace {

constexpr uint8_t kIspDataCommand = 0x00;
constexpr uint8_t kIspStartProgramCommand = 0x85;
constexpr uint8_t kIspResetCommand = 0x86;

bool isData(const std::vector<IspWrite>& writes, std::size_t i) {
    return i < writes.size() && writes[i].command == kIspDataCommand;
}

bool isReset(const std::vector<IspWrite>& writes, std::size_t i) {
    return i < writes.size() && writes[i].command == kIspResetCommand;
}

// A data frame among the last two of the image: MCU Reset follows within two frames.
bool isLastDataFrames(const std::vector<IspWrite>& writes, std::size_t i) {
    // With the writes data, data, data, MCU Reset, frame 2 is followed by a reset and frame 1 by a
    // data frame and then a reset, so both count; frame 0 does not.
    return isData(writes, i) &&
           (isReset(writes, i + 1) || (isData(writes, i + 1) && isReset(writes, i + 2)));
}

}  // namespace

std::vector<std::string> GateViolations(const std::vector<IspWrite>& writes,
                                        const UpdateTiming& timing) {
    std::vector<std::string> violations;
    // The last frame has no successor, so it has no spacing to check.
    for (std::size_t i = 0; i + 1 < writes.size(); ++i) {
        if (isReset(writes, i)) continue;
        // Start Program takes its own gate even at the end of the image; with ShortTiming the gaps
        // are 30, 15 and 5 ms.
        const int gateMs = writes[i].command == kIspStartProgramCommand ? timing.gateStartProgramMs
                           : isLastDataFrames(writes, i)                ? timing.gateSlowMs
                                                                        : timing.gateFastMs;
        // Both times were taken after a write returned, so this is the gap from one frame's write
        // returning to the next frame's write returning.
        const auto spacing = writes[i + 1].written - writes[i].written;
        if (spacing >= std::chrono::milliseconds(gateMs)) continue;
        // snprintf cuts a longer message to fit the 160 bytes.
        char text[160];
        std::snprintf(text, sizeof text,
                      "ISP frame %zu (command 0x%02X) was followed after %.3f ms, before its "
                      "%d ms gate",
                      i, writes[i].command,
                      std::chrono::duration<double, std::milli>(spacing).count(), gateMs);
        violations.emplace_back(text);
    }
    return violations;
}

// Re-enumeration in either direction takes 20 ms and the device leaves 2 ms after replying; every
// other setting keeps the Config default.
emu::Config FastDevice(emu::Personality start) {
    emu::Config config;
    config.start = start;
    config.timing.toBootLoader = std::chrono::milliseconds(20);
    config.timing.toRunMode = std::chrono::milliseconds(20);
    config.timing.leaveAfterReply = std::chrono::milliseconds(2);
    return config;
}

Harness::Harness() : Harness(desk::MakeNoSession()) {}

// hub_ is declared before windows_, so it exists when MakeBackend is called. The comma expression
// sets the state folder before UpdaterWindows is made. The images start as the embedded tables.
Harness::Harness(std::unique_ptr<desk::Session> desktop)
    : windows_((UseTestStateFolder(),
                std::make_unique<UpdaterWindows>(hub_.MakeBackend(), std::move(desktop)))),
      mcu_(EmbeddedMcuHex()),
      dsp_(EmbeddedDspWords()) {
    ui::SetMessageBoxObserver([this](const ui::BoxRecord& box) { boxes.push_back(box); }, 0);
    isp().observers().onStepText = [this](const std::string& step) { steps.push_back(step); };
    isp().observers().onRunModeReply = [this](const LCmd& reply) {
        runModeReplies.push_back(reply);
    };
    // Link worker: the frames written to a boot loader (framed ones belong to run mode).
    recordIspWrite = [this](const uint8_t* bytes, int32_t count) {
        // Frames that start with kDle are framed run-mode frames, so only boot-loader writes are
        // kept. The mutex is needed because the link worker thread calls this.
        if (count <= 0 || bytes[0] == kDle) return;
        std::lock_guard<std::mutex> guard(writesMutex_);
        writes_.push_back({bytes[0], std::chrono::steady_clock::now()});
    };
    isp().observers().onFrameWritten = recordIspWrite;
}

Harness::~Harness() {
    // The gate check has to run while windows_ still exists, because the timing is read through
    // isp().
    for (const std::string& violation : GateViolations(ispWrites(), isp().setup().timing))
        ADD_FAILURE() << violation;
    // The windows go before the emulators are stopped, and the box observer is cleared last.
    windows_.reset();
    for (auto& device : devices) device->Stop();
    ui::SetMessageBoxObserver({}, -1);
}

emu::DeviceEmulator& Harness::Attach(emu::Config config) {
    devices.push_back(std::make_unique<emu::DeviceEmulator>(std::move(config)));
    hub_.AddConnection(devices.back()->AttachSocketPair());
    return *devices.back();
}

void Harness::Start() { windows_->Start(false); }

// The tables point into images, so images must outlive any update that uses them, and they are
// both stored and set in the window's setup.
void Harness::UseImages(const SmallImages& images) {
    mcu_ = images.mcu();
    dsp_ = images.dsp();
    isp().setup().mcuTable = mcu_;
    isp().setup().dspTable = dsp_;
}

void Harness::UseMcuImage(const SmallImages& images) {
    mcu_ = images.mcu();
    isp().setup().mcuTable = mcu_;
}

bool Harness::WaitFor(const std::function<bool()>& pred, int timeoutMs) {
    // Returns whether pred became true before timeoutMs ran out, with the event loop turning
    // meanwhile.
    return ui::Application::Instance()->RunUntil(pred, timeoutMs);
}

bool Harness::WaitForBox(const std::string& text, int timeoutMs) {
    return WaitFor(
        [&] {
            for (const ui::BoxRecord& box : boxes)
                if (box.text == text) return true;
            return false;
        },
        timeoutMs);
}

bool Harness::WaitForStartEnabled(int timeoutMs) {
    return WaitFor([&] { return isp().btnStartProgram.Enabled(); }, timeoutMs);
}

void Harness::Pump(int ms) {
    // The predicate is never true, so the loop always runs for the whole time.
    ui::Application::Instance()->RunUntil([] { return false; }, ms);
}

bool Harness::RunUpdate(int timeoutMs) {
    // Only boxes shown after the click count. The update succeeded only if the first new box is
    // the success text. A timeout or any other first box gives false.
    const std::size_t before = boxes.size();
    isp().btnStartProgram.Click();
    WaitFor([&] { return boxes.size() > before; }, timeoutMs);
    return boxes.size() > before && boxes[before].text == text::kProgramOk;
}

// The hub names each connection's device by the order of the connections, as devices holds them.
emu::DeviceEmulator* Harness::CheckedOutDevice() {
    const hid::Device* held = isp().hidDevice;
    if (held == nullptr) return nullptr;
    const std::string path = held->Path();
    const std::string prefix = "uhid-socket:";
    if (path.rfind(prefix, 0) != 0) return nullptr;
    // A path such as "uhid-socket:1" gives index 1 and so devices[1]; an index past the end gives
    // nullptr.
    const std::size_t index = std::stoul(path.substr(prefix.size()));
    return index < devices.size() ? devices[index].get() : nullptr;
}

std::vector<IspWrite> Harness::ispWrites() const {
    // Returns a copy, so the caller can read it while the link worker keeps adding writes.
    std::lock_guard<std::mutex> guard(writesMutex_);
    return writes_;
}

// The loader's output from the same tables, so the expected bytes match what an update programs.
std::vector<uint8_t> Harness::ExpectedFlash() const { return LoadedMcuImage(mcu_); }

std::vector<uint8_t> Harness::ExpectedDsp() const { return LoadedDspImage(dsp_); }

std::vector<emu::Bytes> ReceivedReports(const emu::DeviceEmulator& device) {
    std::vector<emu::Bytes> reports;
    for (const emu::LogEvent& event : device.Log())
        if (event.kind == emu::EventKind::Output && !event.bytes.empty())
            reports.emplace_back(event.bytes.begin() + 1, event.bytes.end());
    return reports;
}

std::vector<int> RunModeCodes(const emu::DeviceEmulator& device) {
    std::vector<int> codes;
    for (const emu::LogEvent& event : device.Log()) {
        if (event.kind != emu::EventKind::Output || event.personality != emu::Personality::RunMode)
            continue;
        // A report counts only when its bytes after the report ID start with DLE STX and it is
        // long enough to hold the code byte.
        const std::size_t codeAt = kReportIdBytes + kFrameCodeOffset;
        if (event.bytes.size() > codeAt && event.bytes[kReportIdBytes] == kDle &&
            event.bytes[kReportIdBytes + 1] == kStx)
            codes.push_back(event.bytes[codeAt]);
    }
    return codes;
}

void ExpectDeviceHoldsImages(const Harness& h, const emu::DeviceEmulator& device) {
    const std::vector<uint8_t> flash = h.ExpectedFlash();
    const std::vector<uint8_t> dsp = h.ExpectedDsp();
    const emu::Verification f = device.VerifyFlash(flash.data(), flash.size());
    const emu::Verification d = device.VerifyDsp(dsp.data(), dsp.size());
    // EXPECT rather than ASSERT, so a flash mismatch still lets the DSP result be reported.
    EXPECT_TRUE(f.ok) << f.text;
    EXPECT_TRUE(d.ok) << d.text;
}

void ShowStepText(TfmIsp& isp, const std::string& step) {
    isp.sbStatus.SetSimpleText(step);
    isp.pbProgress.SetCaption(step);
}

}  // namespace harness
