#include "tests/support/UpdaterHarness.h"

#include "app/Texts.h"

namespace harness {

namespace {
constexpr std::size_t kReportIdBytes = 1;  // before each output report in the device's log
}  // namespace

emu::Config FastDevice(emu::Personality start) {
    emu::Config config;
    config.start = start;
    config.timing.toBootLoader = std::chrono::milliseconds(20);
    config.timing.toRunMode = std::chrono::milliseconds(20);
    config.timing.leaveAfterReply = std::chrono::milliseconds(2);
    return config;
}

Harness::Harness() : Harness(desk::MakeNoSession()) {}

Harness::Harness(std::unique_ptr<desk::Session> desktop)
    : windows_(std::make_unique<UpdaterWindows>(hub_.MakeBackend(), std::move(desktop))),
      mcu_(EmbeddedMcuHex()),
      dsp_(EmbeddedDspWords()) {
    ui::SetMessageBoxObserver([this](const ui::BoxRecord& box) { boxes.push_back(box); }, 0);
    isp().onStepText = [this](const std::string& step) { steps.push_back(step); };
    isp().onRunModeReply = [this](const LCmd& reply) { runModeReplies.push_back(reply); };
}

Harness::~Harness() {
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

void Harness::UseImages(const SmallImages& images) {
    mcu_ = images.mcu();
    dsp_ = images.dsp();
    isp().mcuTable = mcu_;
    isp().dspTable = dsp_;
}

void Harness::UseMcuImage(const SmallImages& images) {
    mcu_ = images.mcu();
    isp().mcuTable = mcu_;
}

bool Harness::WaitFor(const std::function<bool()>& pred, int timeoutMs) {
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
    ui::Application::Instance()->RunUntil([] { return false; }, ms);
}

bool Harness::RunUpdate(int timeoutMs) {
    const std::size_t before = boxes.size();
    isp().btnStartProgram.Click();
    WaitFor([&] { return boxes.size() > before; }, timeoutMs);
    return boxes.size() > before && boxes[before].text == text::kProgramOk;
}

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
        const std::size_t codeAt = kReportIdBytes + kFrameCodeOffset;
        if (event.bytes.size() > codeAt && event.bytes[kReportIdBytes] == kDle &&
            event.bytes[kReportIdBytes + 1] == kStx)
            codes.push_back(event.bytes[codeAt]);
    }
    return codes;
}

}  // namespace harness
