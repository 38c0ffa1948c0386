// Whole updates against an emulated device that misbehaves: unplugged at every stage, wrong echo
// sums, missing replies, reports it should never send, read errors, and the window closed in the
// middle of each phase. Every row checks that the window stays responsive, that the right box (if
// any) is shown, that " Program OK !! " is shown only while the device holds both images, and
// that a new update afterwards completes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/Texts.h"
#include "tests/support/UpdaterHarness.h"

namespace {

using harness::FastDevice;
using harness::Harness;
using harness::kWaitMs;
using harness::SmallImages;
using Ms = std::chrono::milliseconds;

// 300 MCU bytes: Start Program and five data frames. 40 DSP words: blocks 0 to 5.
constexpr int kMcuBytes = 300;
constexpr int kDspWords = 40;
constexpr int kMiddleDspBlock = 3;
constexpr int kLastDspBlock = 5;

constexpr int kTickMs = 20;
constexpr int kTicksToShowLife = 3;
// The device returns quickly after an unplug of its own.
constexpr Ms kReturnAfter{30};
// A Stop from within the window's handlers would wait the link's whole stop wait; closing the
// window must end well inside it.
constexpr int kPromptCloseMs = LUsb::kStopWaitMs / 5;
constexpr int kWorkersEndMs = 1000;

constexpr uint8_t kIspConnect = 0x80;
constexpr uint8_t kIspSync = 0x81;
constexpr uint8_t kIspFirmwareVersion = 0x82;
constexpr uint8_t kIspDeviceId = 0x83;
constexpr uint8_t kIspReadConfig = 0x84;
constexpr uint8_t kIspStartProgram = 0x85;
constexpr uint8_t kIspMcuReset = 0x86;

// Where a stage of the update is, as the emulator's fault plans name it.
emu::StagePoint ispCommand(int command, int occurrence = 1) {
    return {emu::Stage::IspCommand, command, emu::kAny, occurrence};
}
emu::StagePoint dataFrame(int index) { return {emu::Stage::DataFrame, emu::kAny, index}; }
emu::StagePoint paramRequest(int index) { return {emu::Stage::ParamRequest, emu::kAny, index}; }
emu::StagePoint dspBlock(int index) { return {emu::Stage::DspBlock, emu::kAny, index}; }
emu::StagePoint runCommand(int code, int occurrence = 1) {
    return {emu::Stage::RunCommand, code, emu::kAny, occurrence};
}

emu::Fault fault(emu::FaultKind kind, emu::StagePoint at, std::optional<int> value = {}) {
    emu::Fault f;
    f.kind = kind;
    f.at = at;
    f.value = value;
    f.returnAfter = kReturnAfter;
    return f;
}

emu::Config deviceWith(std::vector<emu::Fault> faults,
                       emu::Personality start = emu::Personality::RunMode) {
    emu::Config config = FastDevice(start);
    config.faults = std::move(faults);
    return config;
}

// A row's name as a test's name: letters and digits, the rest underscores.
std::string testName(std::string name) {
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

std::size_t threadCount() {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++count;
    }
    return count;
}

// One row: the updater on a hidden window with one emulated device attached, a timer that shows
// the window's loop is alive, every box recorded (and at each success box whether the device
// really holds both images), and the link's status messages.
class FaultRun {
public:
    explicit FaultRun(emu::Config config, const UpdateTiming& timing = {})
        : images_(kMcuBytes, kDspWords) {
        h.UseImages(images_);
        h.isp().setup().timing = timing;
        ui::SetMessageBoxObserver([this](const ui::BoxRecord& box) { recordBox(box); }, 0);
        h.isp().SetWindowProc([this](ui::Message& message) {
            if (message.Msg == WM_USB_STATUS) linkStatuses.push_back(int(message.WParam));
            h.isp().windowHook(message);
        });
        ticker_.OnTimer = [this] { ++ticks_; };
        ticker_.SetEnabled(true);
        device = &h.Attach(std::move(config));
        h.Start();
        ready = h.WaitForStartEnabled();
    }

    ~FaultRun() {
        ticker_.SetEnabled(false);
        ui::SetMessageBoxObserver([](const ui::BoxRecord&) {}, 0);
    }

    TfmIsp& isp() { return h.isp(); }

    // Where the updater stands, for failure messages.
    std::string where() {
        const emu::Counters c = device->GetCounters();
        return "step '" + isp().stepText() + "', ispStep " + std::to_string(isp().ispStep) +
               ", phase " + std::to_string(int(isp().updateWatch().phase())) + ", runStep " +
               std::to_string(isp().runStep) + ", device in/out " + std::to_string(c.inputsSent) +
               "/" + std::to_string(c.outputsReceived) + ", boxes " +
               std::to_string(h.boxes.size());
    }

    bool responsive() {
        const int before = ticks_;
        return h.WaitFor([&] { return ticks_ >= before + kTicksToShowLife; });
    }

    int boxesWith(const std::string& text) const {
        int count = 0;
        for (const ui::BoxRecord& box : h.boxes) count += box.text == text;
        return count;
    }

    void unplug() {
        device->Stop();
        h.WaitFor([&] { return isp().hidDevice == nullptr; });
    }

    void plugIn(emu::Personality personality) { device = &h.Attach(FastDevice(personality)); }

    // The flash lives on the emulator last programmed (a replacement stands for the same device
    // plugged in again); the DSP memory on the one the updater holds.
    emu::Verification deviceHoldsImages() {
        const emu::DeviceEmulator* flashDevice = nullptr;
        for (const auto& d : h.devices)
            if (d->GetCounters().flashImageSize != 0) flashDevice = d.get();
        if (flashDevice == nullptr) return {false, "no device was ever programmed"};
        const emu::DeviceEmulator* held = h.CheckedOutDevice();
        if (held == nullptr) return {false, "the updater holds no device"};
        const std::vector<uint8_t> flash = h.ExpectedFlash();
        const std::vector<uint8_t> dsp = h.ExpectedDsp();
        emu::Verification f = flashDevice->VerifyFlash(flash.data(), flash.size());
        if (!f.ok) return f;
        return held->VerifyDsp(dsp.data(), dsp.size());
    }

    // From whatever state the row left: Start Program is offered (after a success only a new
    // attachment offers it), and the update completes with both images in place.
    void expectNewUpdateCompletes() {
        if (boxesWith(text::kProgramOk) > 0) {
            unplug();
            plugIn(emu::Personality::RunMode);
        }
        ASSERT_TRUE(h.WaitForStartEnabled()) << "dead end: " << where();
        const std::size_t before = h.boxes.size();
        EXPECT_TRUE(h.RunUpdate()) << (h.boxes.size() > before ? h.boxes[before].text : "no box");
        emu::Verification held = deviceHoldsImages();
        EXPECT_TRUE(held.ok) << held.text;
        EXPECT_TRUE(responsive());
        expectNoFalseSuccess();
        // No box came late from the row's own fault, before or during the new update.
        EXPECT_EQ(h.boxes.size(), before + 1) << (h.boxes.empty() ? "" : h.boxes.back().text);
    }

    void expectNoFalseSuccess() {
        for (const std::string& why : falseSuccess) ADD_FAILURE() << "success box while " << why;
        falseSuccess.clear();
    }

    Harness h;
    emu::DeviceEmulator* device = nullptr;
    bool ready = false;
    std::vector<int> linkStatuses;
    std::vector<std::string> falseSuccess;

private:
    void recordBox(const ui::BoxRecord& box) {
        h.boxes.push_back(box);
        if (box.text != text::kProgramOk) return;
        emu::Verification held = deviceHoldsImages();
        if (!held.ok) falseSuccess.push_back(held.text);
    }

    SmallImages images_;
    ui::Timer ticker_{kTickMs};
    int ticks_ = 0;
};

// ---------------------------------------------------------------------------------------------

// Every phase of an update against every event that can meet it, as one table. Each row: the
// window's loop stays alive; the run ends in " Program OK !! " (only while the device holds both
// images) or in exactly one box, the one the row names, with Start Program offered whenever a
// device is attached; and afterwards (the device attached again where it stayed away) a new
// update completes. Waits are shortened through the updater's timing, so a time-out row takes
// a few seconds.
//
// Pairs left out, because they cannot happen:
// - frame events (silence, garbage, an oversized frame, a wrong echo sum, an early reply) while
//   the device is off the bus waiting to come back: there is no frame to answer;
// - a wrong echo sum and an early reply in run mode: its replies carry no echo sum and are not
//   paced by a gate;
// - frame events at the closing commands: they are sent after the result is shown;
// - unplugs at the MCU Reset frame: the device leaves the bus there anyway, which is the wait
//   for the run-mode return.

enum class Event {
    StaysAway,       // unplugged, not back
    BackInRunMode,   // unplugged, back running its firmware
    BackBootLoader,  // unplugged, back in its boot loader
    Silence,         // the frame is not answered
    Garbage,         // random reports before the reply
    Oversized,       // a framed report claiming more than a report holds, before the reply
    WrongSum,        // an ISP reply with a wrong echo sum
    EarlyReply,      // the boot loader answers once, before the gate opens
    WindowClosed,
};

const char* eventName(Event event) {
    switch (event) {
        case Event::StaysAway: return "unplugged, stays away";
        case Event::BackInRunMode: return "unplugged, back in run mode";
        case Event::BackBootLoader: return "unplugged, back as boot loader";
        case Event::Silence: return "silence";
        case Event::Garbage: return "garbage reports";
        case Event::Oversized: return "oversized framed reply";
        case Event::WrongSum: return "wrong echo sum";
        case Event::EarlyReply: return "one early reply";
        case Event::WindowClosed: return "window closed";
    }
    return "?";
}

enum class Where {
    ResetFrame,    // the reset request: answered, then the device leaves for its boot loader
    IspFrame,      // a boot-loader frame; the device may misbehave at it in every way
    McuReset,      // the boot loader's last frame
    RunFrame,      // a run-mode frame
    OffBus,        // the device left at this frame: the update waits for it to come back
    ClosingPhase,  // no frame: the test acts when the update stands in its closing phase
};

// A box text, or nullptr for " Program OK !! ".
using Outcome = const char*;
constexpr Outcome kCompletes = nullptr;

struct PhaseRow {
    const char* name;
    Where where;
    emu::StagePoint at;
    Outcome staysAway, backInRunMode, backBootLoader, silence, wrongSum;
};

// The one step whose frame has the byte sum of the step before it: Sync Package with packet 2
// (0x81 + 2 + 2) and Get Firmware Version with packet 3 (0x82 + 3).
bool sharesTheSumOfTheStepBefore(const PhaseRow& phase) {
    return phase.at.stage == emu::Stage::IspCommand && phase.at.code == kIspFirmwareVersion;
}

// What each event may lead to, where the phase row does not name it: reports to be ignored are
// ignored, and an early reply is taken. A stray report that reaches the boot loader's side
// after the reply gate has opened is the first report after the gate, and the step takes it
// for the answer: its echo sum is wrong, so the step's box is as true an outcome as success.
// Likewise, where a silent step's frame has the sum of the step before, a repeat of that step's
// answer still on its way when the frame is written echoes the right sum and is taken, as the
// echo check takes any report with the right sum; the device then answers the next steps, and
// success is as true an outcome as the time-out.
std::vector<Outcome> expected(const PhaseRow& phase, Event event) {
    switch (event) {
        case Event::StaysAway: return {phase.staysAway};
        case Event::BackInRunMode: return {phase.backInRunMode};
        case Event::BackBootLoader: return {phase.backBootLoader};
        case Event::Silence:
            if (sharesTheSumOfTheStepBefore(phase)) return {phase.silence, kCompletes};
            return {phase.silence};
        case Event::WrongSum: return {phase.wrongSum};
        case Event::Garbage:
        case Event::Oversized:
            if (phase.where == Where::IspFrame) return {kCompletes, phase.wrongSum};
            return {kCompletes};
        default: return {kCompletes};
    }
}

std::string textOf(Outcome outcome) { return outcome != kCompletes ? outcome : text::kProgramOk; }

std::vector<Event> eventsAt(Where where) {
    using E = Event;
    switch (where) {
        case Where::IspFrame:
            return {E::StaysAway, E::BackInRunMode, E::BackBootLoader, E::Silence,     E::Garbage,
                    E::Oversized, E::WrongSum,      E::EarlyReply,     E::WindowClosed};
        case Where::McuReset:
            return {E::Silence,  E::Garbage,    E::Oversized,
                    E::WrongSum, E::EarlyReply, E::WindowClosed};
        case Where::RunFrame:
        case Where::ResetFrame:
            return {E::StaysAway, E::BackInRunMode, E::BackBootLoader, E::Silence,
                    E::Garbage,   E::Oversized,     E::WindowClosed};
        case Where::OffBus:
        case Where::ClosingPhase:
            return {E::StaysAway, E::BackInRunMode, E::BackBootLoader, E::WindowClosed};
    }
    return {};
}

bool isUnplug(Event event) {
    return event == Event::StaysAway || event == Event::BackInRunMode ||
           event == Event::BackBootLoader;
}

emu::ReturnAs returnOf(Event event) {
    switch (event) {
        case Event::StaysAway: return emu::ReturnAs::Never;
        case Event::BackBootLoader: return emu::ReturnAs::BootLoader;
        default: return emu::ReturnAs::RunMode;
    }
}

// The device's fault plan for one row; none where the test itself acts.
std::vector<emu::Fault> faultsFor(const PhaseRow& phase, Event event) {
    if (phase.where == Where::ClosingPhase) return {};
    using K = emu::FaultKind;
    switch (event) {
        case Event::StaysAway:
        case Event::BackInRunMode:
        case Event::BackBootLoader: {
            emu::Fault f = fault(K::Unplug, phase.at);
            f.returnAs = returnOf(event);
            return {f};
        }
        case Event::Silence:
            // Unanswered and still there: a device that left would be the restart awaited.
            if (phase.where == Where::ResetFrame)
                return {fault(K::NoReply, phase.at), fault(K::Stay, phase.at)};
            return {fault(K::NoReply, phase.at)};
        case Event::Garbage: return {fault(K::Garbage, phase.at, 3)};
        case Event::Oversized: return {fault(K::OversizedLength, phase.at, 255)};
        case Event::WrongSum: return {fault(K::WrongSum, phase.at)};
        case Event::EarlyReply: return {fault(K::SingleReply, phase.at)};
        case Event::WindowClosed: {
            // Held in the phase: off the bus for good, or a frame left unanswered.
            if (phase.where == Where::OffBus || phase.where == Where::ResetFrame) {
                emu::Fault f = fault(K::Unplug, phase.at);
                f.returnAs = emu::ReturnAs::Never;
                return {f};
            }
            return {fault(K::NoReply, phase.at)};
        }
    }
    return {};
}

const PhaseRow kPhases[] = {
    // The reset request: the device leaves instead of answering it, or misbehaves at it.
    {"waiting for the boot loader", Where::ResetFrame, runCommand(cmd::kIapReset),
     text::kBootLoaderDidNotAppear, text::kRestartedWithoutBootLoader, kCompletes,
     text::kNoAnswerToResetRequest, nullptr},
    {"connect", Where::IspFrame, ispCommand(kIspConnect), text::kUnpluggedDuringMcu,
     text::kUnpluggedDuringMcu, text::kUnpluggedDuringMcu, text::kNoAnswerDuringMcu,
     text::kIspStartError},
    {"sync package", Where::IspFrame, ispCommand(kIspSync), text::kUnpluggedDuringMcu,
     text::kUnpluggedDuringMcu, text::kUnpluggedDuringMcu, text::kNoAnswerDuringMcu,
     text::kIspSyncError},
    {"firmware version", Where::IspFrame, ispCommand(kIspFirmwareVersion),
     text::kUnpluggedDuringMcu, text::kUnpluggedDuringMcu, text::kUnpluggedDuringMcu,
     text::kNoAnswerDuringMcu, text::kEraseAllError},
    {"device id", Where::IspFrame, ispCommand(kIspDeviceId), text::kUnpluggedDuringMcu,
     text::kUnpluggedDuringMcu, text::kUnpluggedDuringMcu, text::kNoAnswerDuringMcu,
     text::kGetIdError},
    {"read config", Where::IspFrame, ispCommand(kIspReadConfig), text::kUnpluggedDuringMcu,
     text::kUnpluggedDuringMcu, text::kUnpluggedDuringMcu, text::kNoAnswerDuringMcu,
     text::kEraseAllError},
    {"sync program", Where::IspFrame, ispCommand(kIspSync, 2), text::kUnpluggedDuringMcu,
     text::kUnpluggedDuringMcu, text::kUnpluggedDuringMcu, text::kNoAnswerDuringMcu,
     text::kEraseAllError},
    {"start program", Where::IspFrame, ispCommand(kIspStartProgram), text::kUnpluggedDuringMcu,
     text::kUnpluggedDuringMcu, text::kUnpluggedDuringMcu, text::kNoAnswerDuringMcu,
     text::kProgramStartError},
    {"first data frame", Where::IspFrame, dataFrame(0), text::kUnpluggedDuringMcu,
     text::kUnpluggedDuringMcu, text::kUnpluggedDuringMcu, text::kNoAnswerDuringMcu,
     text::kProgramDataError},
    {"middle data frame", Where::IspFrame, dataFrame(emu::kMiddleDataFrame),
     text::kUnpluggedDuringMcu, text::kUnpluggedDuringMcu, text::kUnpluggedDuringMcu,
     text::kNoAnswerDuringMcu, text::kProgramDataError},
    {"last data frame", Where::IspFrame, dataFrame(emu::kLastDataFrame), text::kUnpluggedDuringMcu,
     text::kUnpluggedDuringMcu, text::kUnpluggedDuringMcu, text::kNoAnswerDuringMcu,
     text::kProgramDataError},
    {"mcu reset", Where::McuReset, ispCommand(kIspMcuReset), nullptr, nullptr, nullptr, kCompletes,
     kCompletes},
    // The device leaves instead of answering MCU Reset.
    {"waiting for the run-mode return", Where::OffBus, ispCommand(kIspMcuReset),
     text::kRunModeDidNotReturn, kCompletes, text::kFirmwareDidNotStart, nullptr, nullptr},
    // Unplugged during the read, the device is waited for and the read starts over.
    {"parameter read", Where::RunFrame, paramRequest(5), text::kRunModeDidNotReturn, kCompletes,
     text::kFirmwareDidNotStart, text::kNoAnswerDuringParameters, nullptr},
    // The third command 16 opens DSP programming.
    {"between read and dsp", Where::RunFrame, runCommand(cmd::kOpen, 3), text::kRunModeDidNotReturn,
     kCompletes, text::kFirmwareDidNotStart, text::kNoAnswerDuringDsp, nullptr},
    {"first dsp block", Where::RunFrame, dspBlock(0), text::kUnpluggedDuringDsp,
     text::kUnpluggedDuringDsp, text::kUnpluggedDuringDsp, text::kNoAnswerDuringDsp, nullptr},
    {"middle dsp block", Where::RunFrame, dspBlock(kMiddleDspBlock), text::kUnpluggedDuringDsp,
     text::kUnpluggedDuringDsp, text::kUnpluggedDuringDsp, text::kNoAnswerDuringDsp, nullptr},
    {"last dsp block", Where::RunFrame, dspBlock(kLastDspBlock), text::kUnpluggedDuringDsp,
     text::kUnpluggedDuringDsp, text::kUnpluggedDuringDsp, text::kNoAnswerDuringDsp, nullptr},
    {"closing",
     Where::ClosingPhase,
     {},
     text::kUnpluggedBeforeClosing,
     text::kUnpluggedBeforeClosing,
     text::kUnpluggedBeforeClosing,
     nullptr,
     nullptr},
};

class PhaseEvents : public testing::TestWithParam<PhaseRow> {};

void PrintTo(const PhaseRow& row, std::ostream* out) { *out << row.name; }

// The row's event meets the update in its phase: the device's fault plan has struck, or, in the
// closing phase, the test acts itself.
void meetEvent(FaultRun& run, const PhaseRow& phase, Event event) {
    if (phase.where != Where::ClosingPhase) {
        ASSERT_TRUE(run.h.WaitFor([&] { return run.device->GetCounters().faultsStruck > 0; }))
            << run.where();
        return;
    }
    ASSERT_TRUE(
        run.h.WaitFor([&] { return run.isp().updateWatch().phase() == UpdatePhase::Closing; }));
    if (!isUnplug(event)) return;
    run.unplug();
    if (event != Event::StaysAway)
        run.plugIn(event == Event::BackBootLoader ? emu::Personality::BootLoader
                                                  : emu::Personality::RunMode);
}

void expectOutcome(FaultRun& run, const std::vector<Outcome>& outcomes) {
    ASSERT_TRUE(run.h.WaitFor([&] { return !run.h.boxes.empty(); })) << run.where();
    const std::string shown = run.h.boxes.front().text;
    const auto outcome = std::find_if(outcomes.begin(), outcomes.end(),
                                      [&](Outcome o) { return textOf(o) == shown; });
    ASSERT_NE(outcome, outcomes.end())
        << "box: " << shown << "; expected: " << textOf(outcomes[0]) << "; " << run.where();
    EXPECT_TRUE(run.responsive());
    EXPECT_EQ(run.h.boxes.size(), 1u);
    EXPECT_EQ(run.isp().updateWatch().phase(), UpdatePhase::Idle);
    run.expectNoFalseSuccess();
    if (*outcome == kCompletes || run.isp().hidDevice == nullptr) return;
    // Start Program is offered whenever a device is attached (the row plugs one in where none
    // is, and the new update starts from there).
    ASSERT_TRUE(run.h.WaitForStartEnabled()) << run.where();
}

// Closed in the middle of the phase: the window goes at once, and no worker or thread of the
// update outlives it.
void expectPromptClose(std::unique_ptr<FaultRun> run, std::size_t threadsBefore) {
    const auto closing = std::chrono::steady_clock::now();
    run->isp().Close();
    EXPECT_FALSE(run->isp().usbProc);
    EXPECT_EQ(run->boxesWith(text::kProgramOk), 0);
    run.reset();
    const auto closed = std::chrono::steady_clock::now();
    EXPECT_LT(std::chrono::duration_cast<Ms>(closed - closing).count(), kPromptCloseMs);
    EXPECT_TRUE(LUsb::WaitForAllWorkers(kWorkersEndMs));
    EXPECT_TRUE(ui::Application::Instance()->RunUntil(
        [&] { return threadCount() <= threadsBefore; }, kWaitMs))
        << threadCount() << " threads, " << threadsBefore << " before";
}

TEST_P(PhaseEvents, EndInOneTrueResultAndAWayForward) {
    const PhaseRow& phase = GetParam();
    // Threads the toolkit starts once for the process are not the updater's.
    { FaultRun warmUp(deviceWith({}), harness::ShortTiming()); }
    for (Event event : eventsAt(phase.where)) {
        SCOPED_TRACE(eventName(event));
        const std::size_t threadsBefore = threadCount();
        const emu::Personality start = phase.where == Where::IspFrame && event == Event::EarlyReply
                                           ? emu::Personality::BootLoader
                                           : emu::Personality::RunMode;
        auto run = std::make_unique<FaultRun>(deviceWith(faultsFor(phase, event), start),
                                              harness::ShortTiming());
        ASSERT_TRUE(run->ready);
        run->isp().btnStartProgram.Click();
        meetEvent(*run, phase, event);
        if (event == Event::WindowClosed) {
            expectPromptClose(std::move(run), threadsBefore);
            FaultRun again(deviceWith({}), harness::ShortTiming());
            ASSERT_TRUE(again.ready);
            ASSERT_TRUE(again.h.RunUpdate()) << again.where();
            continue;
        }
        expectOutcome(*run, expected(phase, event));
        // A device that comes back by itself is waited for: only one that stays away is
        // replaced, so that the new update never meets two devices.
        if (isUnplug(event) && event != Event::StaysAway) {
            ASSERT_TRUE(run->h.WaitFor([&] { return run->isp().hidDevice != nullptr; }))
                << "the device did not come back: " << run->where();
        }
        if (run->isp().hidDevice == nullptr) run->plugIn(emu::Personality::RunMode);
        run->expectNewUpdateCompletes();
    }
}

INSTANTIATE_TEST_SUITE_P(FaultMatrix, PhaseEvents, testing::ValuesIn(kPhases),
                         [](const testing::TestParamInfo<PhaseRow>& info) {
                             return testName(info.param.name);
                         });

// A device that answers its restart command but does not restart: the firmware ignores the
// reset request, or the boot loader stays after MCU Reset. The wait for the restart runs out
// with its box, and Start Program then starts over from the mode the device is in.
TEST(FaultMatrix, DeviceThatAnswersButDoesNotRestart) {
    struct Row {
        const char* name;
        emu::Fault fault;
        const char* box;
    } rows[] = {
        {"reset request ignored", fault(emu::FaultKind::Stay, runCommand(cmd::kIapReset)),
         text::kBootLoaderDidNotAppear},
        {"boot loader stays after mcu reset", fault(emu::FaultKind::Stay, ispCommand(kIspMcuReset)),
         text::kFirmwareDidNotStart},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FaultRun run(deviceWith({row.fault}), harness::ShortTiming());
        ASSERT_TRUE(run.ready);
        run.isp().btnStartProgram.Click();
        ASSERT_TRUE(run.h.WaitForBox(row.box)) << run.where();
        EXPECT_EQ(run.h.boxes.size(), 1u);
        EXPECT_TRUE(run.responsive());
        ASSERT_TRUE(run.h.WaitForStartEnabled()) << run.where();
        run.expectNewUpdateCompletes();
    }
}

// The slowest device the updater's own time-outs are made for: every frame answered after half a
// second, three seconds off the bus at each restart. It is never cut off; the test prints how
// long each wait took, the figures the time-outs are set against.
TEST(FaultMatrix, SlowHealthyDeviceIsNeverCutOff) {
    using Clock = std::chrono::steady_clock;
    emu::Config config = FastDevice();
    config.timing.latency = Ms(500);
    config.timing.toBootLoader = Ms(3000);
    config.timing.toRunMode = Ms(3000);
    FaultRun run(config);
    ASSERT_TRUE(run.ready);
    const UpdateTiming real;
    const auto start = Clock::now();
    auto secondsSince = [](Clock::time_point from) {
        return std::chrono::duration<double>(Clock::now() - from).count();
    };
    run.isp().btnStartProgram.Click();
    ASSERT_TRUE(run.h.WaitFor(
        [&] { return run.isp().updateWatch().phase() == UpdatePhase::ProgrammingMcu; }));
    const double arrival = secondsSince(start);
    ASSERT_TRUE(run.h.WaitFor(
        [&] { return run.isp().updateWatch().phase() == UpdatePhase::AwaitingRunMode; }));
    const auto reset = Clock::now();
    ASSERT_TRUE(run.h.WaitFor(
        [&] { return run.isp().updateWatch().phase() == UpdatePhase::ReadingParameters; }));
    const double back = secondsSince(reset);
    ASSERT_TRUE(run.h.WaitForBox(text::kProgramOk)) << run.where();
    EXPECT_EQ(run.h.boxes.size(), 1u);
    run.expectNoFalseSuccess();
    std::printf(
        "slow device: boot loader after %.1f s (limit %d s), firmware back after %.1f s "
        "(limit %d s), whole update %.1f s\n",
        arrival, real.bootLoaderArrivalMs / 1000, back, real.runModeReturnMs / 1000,
        secondsSince(start));
    EXPECT_LT(arrival * 1000, real.bootLoaderArrivalMs / 2);
    EXPECT_LT(back * 1000, real.runModeReturnMs / 2);
}

// A device seen in the other mode than the one the update waits for does not decide the wait:
// the update keeps waiting and says so at once, and only the wait running out with that device
// still there ends it with its box.
TEST(FaultMatrix, ADeviceInTheOtherModeDoesNotEndTheWait) {
    struct Row {
        const char* name;
        emu::StagePoint at;    // the device leaves here ...
        emu::ReturnAs backAs;  // ... and comes back in the mode it should have left
        UpdatePhase waiting;
        const char* panel;  // what the device panel says about it
        const char* waitText;
        const char* box;
    } rows[] = {
        {"boot loader back after mcu reset", ispCommand(kIspMcuReset), emu::ReturnAs::BootLoader,
         UpdatePhase::AwaitingRunMode, text::kDetectUpdateHid, text::kWaitingForRunMode,
         text::kFirmwareDidNotStart},
        {"run mode back after the reset request", runCommand(cmd::kIapReset),
         emu::ReturnAs::RunMode, UpdatePhase::AwaitingBootLoader, text::kDetectRunHid,
         text::kWaitingForBootLoader, text::kRestartedWithoutBootLoader},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        emu::Fault leaves = fault(emu::FaultKind::Unplug, row.at);
        leaves.returnAs = row.backAs;
        FaultRun run(deviceWith({leaves}), harness::ShortTiming());
        ASSERT_TRUE(run.ready);
        run.isp().btnStartProgram.Click();
        // Back in the mode it left and opened by the updater, which checks a device out (and
        // opens it) in one handler on its own thread, where this test's checks run too.
        const emu::Personality back = row.backAs == emu::ReturnAs::BootLoader
                                          ? emu::Personality::BootLoader
                                          : emu::Personality::RunMode;
        ASSERT_TRUE(run.h.WaitFor([&] {
            const emu::Counters c = run.device->GetCounters();
            return c.faultsStruck > 0 && c.open && c.personality == back &&
                   c.appearances[std::size_t(back)] == 2;
        })) << run.where();
        EXPECT_EQ(run.isp().devicePanel(), row.panel);
        EXPECT_TRUE(run.h.boxes.empty()) << run.h.boxes.front().text;
        EXPECT_EQ(run.isp().updateWatch().phase(), row.waiting);
        EXPECT_EQ(run.isp().stepText().rfind(row.waitText, 0), 0u) << run.isp().stepText();
        EXPECT_FALSE(run.isp().btnStartProgram.Enabled());
        ASSERT_TRUE(run.h.WaitForBox(row.box)) << run.where();
        EXPECT_EQ(run.h.boxes.size(), 1u);
        ASSERT_TRUE(run.h.WaitForStartEnabled()) << run.where();
        run.expectNewUpdateCompletes();
    }
}

// The last guard against a false success: an update that reaches its end with any part of it not
// done (here made so in its closing phase) shows that it did not complete, never success.
TEST(FaultMatrix, AnUpdateWithAPartMissingIsNeverReportedAsSuccess) {
    struct Row {
        const char* name;
        bool UpdateWatch::Done::*done;
    } rows[] = {
        {"mcu image incomplete", &UpdateWatch::Done::mcuImageComplete},
        {"mcu not programmed", &UpdateWatch::Done::mcuProgrammed},
        {"parameters not read", &UpdateWatch::Done::parametersRead},
        {"dsp not programmed", &UpdateWatch::Done::dspProgrammed},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FaultRun run(deviceWith({}), harness::ShortTiming());
        ASSERT_TRUE(run.ready);
        run.isp().btnStartProgram.Click();
        ASSERT_TRUE(
            run.h.WaitFor([&] { return run.isp().updateWatch().phase() == UpdatePhase::Closing; }));
        run.isp().updateWatch().done.*row.done = false;
        ASSERT_TRUE(run.h.WaitForBox(text::kUpdateIncomplete)) << run.where();
        EXPECT_EQ(run.h.boxes.size(), 1u);
        EXPECT_EQ(run.boxesWith(text::kProgramOk), 0);
        EXPECT_EQ(run.isp().updateWatch().phase(), UpdatePhase::Idle);
        run.expectNewUpdateCompletes();
    }
}

// Slow but healthy devices, each slow in one place, with the updater's own waits: every one is
// updated. The replies come as late as the link of their phase allows a device to answer; the
// restarts show the old mode for a moment first, as many devices do.
struct SlowRow {
    const char* name;
    emu::Fault slowness;
    const char* waitText;  // shown while the update waits for that device
};

class SlowButHealthy : public testing::TestWithParam<SlowRow> {};

void PrintTo(const SlowRow& row, std::ostream* out) { *out << row.name; }

TEST_P(SlowButHealthy, IsUpdated) {
    const SlowRow& row = GetParam();
    FaultRun run(deviceWith({row.slowness}));
    ASSERT_TRUE(run.ready);
    run.isp().btnStartProgram.Click();
    ASSERT_TRUE(run.h.WaitForBox(text::kProgramOk))
        << run.where() << ": " << (run.h.boxes.empty() ? "" : run.h.boxes[0].text);
    EXPECT_EQ(run.h.boxes.size(), 1u);
    EXPECT_GT(run.device->GetCounters().faultsStruck, 0u);
    const emu::Verification held = run.deviceHoldsImages();
    EXPECT_TRUE(held.ok) << held.text;
    run.expectNoFalseSuccess();
    const auto& steps = run.h.steps;
    EXPECT_TRUE(
        std::any_of(steps.begin(), steps.end(),
                    [&](const std::string& step) { return step.rfind(row.waitText, 0) == 0; }))
        << "no step began with: " << row.waitText;
}

emu::Fault slowReply(emu::StagePoint at, int ms) {
    return fault(emu::FaultKind::SlowReply, at, ms);
}

emu::Fault linger(emu::StagePoint at, int ms) { return fault(emu::FaultKind::Linger, at, ms); }

const SlowRow kSlowDevices[] = {
    {"reset request answered after 8 s", slowReply(runCommand(cmd::kIapReset), 8000),
     text::kWaitingForReply},
    {"isp frame answered after 4 s", slowReply(ispCommand(kIspDeviceId), 4000),
     text::kWaitingForReply},
    {"start program answered after 6 s", slowReply(ispCommand(kIspStartProgram), 6000),
     text::kWaitingForReply},
    {"parameter block answered after 8 s", slowReply(paramRequest(5), 8000),
     text::kWaitingForReply},
    {"dsp block answered after 8 s", slowReply(dspBlock(kMiddleDspBlock), 8000),
     text::kWaitingForReply},
    {"boot loader for 0.5 s after mcu reset", linger(ispCommand(kIspMcuReset), 500),
     text::kWaitingForRunMode},
    {"boot loader for 3 s after mcu reset", linger(ispCommand(kIspMcuReset), 3000),
     text::kWaitingForRunMode},
    {"run mode for a moment during the reset", linger(runCommand(cmd::kIapReset), 300),
     text::kWaitingForBootLoader},
};

INSTANTIATE_TEST_SUITE_P(FaultMatrix, SlowButHealthy, testing::ValuesIn(kSlowDevices),
                         [](const testing::TestParamInfo<SlowRow>& info) {
                             return testName(info.param.name);
                         });

// ---------------------------------------------------------------------------------------------

struct WrongSumRow {
    const char* name;
    emu::StagePoint at;
    const char* box;
    bool linkKept;
};

TEST(FaultMatrix, WrongEchoSumAtEveryIspStep) {
    const WrongSumRow rows[] = {
        {"connect", ispCommand(kIspConnect), text::kIspStartError, false},
        {"sync package", ispCommand(kIspSync), text::kIspSyncError, false},
        {"firmware version", ispCommand(kIspFirmwareVersion), text::kEraseAllError, true},
        {"device id", ispCommand(kIspDeviceId), text::kGetIdError, false},
        {"read config", ispCommand(kIspReadConfig), text::kEraseAllError, true},
        {"sync program", ispCommand(kIspSync, 2), text::kEraseAllError, true},
        {"start program", ispCommand(kIspStartProgram), text::kProgramStartError, true},
        {"first data frame", dataFrame(0), text::kProgramDataError, true},
        {"middle data frame", dataFrame(emu::kMiddleDataFrame), text::kProgramDataError, true},
        {"last data frame", dataFrame(emu::kLastDataFrame), text::kProgramDataError, true},
    };
    for (const WrongSumRow& row : rows) {
        SCOPED_TRACE(row.name);
        FaultRun run(
            deviceWith({fault(emu::FaultKind::WrongSum, row.at)}, emu::Personality::BootLoader));
        ASSERT_TRUE(run.ready);
        run.isp().btnStartProgram.Click();
        ASSERT_TRUE(run.h.WaitForBox(row.box));
        EXPECT_EQ(run.h.boxes.size(), 1u);
        EXPECT_EQ(run.h.boxes.front().type, ui::MsgType::Error);
        EXPECT_EQ(bool(run.isp().usbProc), row.linkKept);
        // Where the link stays, nothing reopens the reply gate: the sequence takes no more.
        EXPECT_FALSE(run.isp().tmUsbWait.Enabled());
        EXPECT_EQ(run.isp().updateWatch().phase(), UpdatePhase::Idle);
        EXPECT_EQ(run.isp().updateActive, 0);
        EXPECT_TRUE(run.isp().btnStartProgram.Enabled());
        EXPECT_EQ(run.isp().sbStatus.GetColor(), ui::clBtnFace);
        EXPECT_TRUE(run.responsive());
        EXPECT_EQ(run.boxesWith(text::kProgramOk), 0);
        run.expectNewUpdateCompletes();
    }
}

// ---------------------------------------------------------------------------------------------

struct StrayRow {
    const char* name;
    emu::Config device;
    const char* box;  // the first box; nullptr: " Program OK !! "
};

emu::Config deviceWithSelector(uint8_t selector) {
    emu::Config config = FastDevice();
    config.parameters[0] = selector;
    return config;
}

emu::Config singleReplyDevice() {
    emu::Config config = FastDevice(emu::Personality::BootLoader);
    config.timing.bootLoaderReplies = emu::ReplyModel::Single;
    return config;
}

// Reports a sound device would not send, beyond those of the phase table. A reply the update
// cannot use is not waited for forever: the reply time-out ends the update.
TEST(FaultMatrix, ReportsTheDeviceShouldNotSend) {
    using K = emu::FaultKind;
    const emu::Personality boot = emu::Personality::BootLoader;
    const char* bad = text::kBadParameters;
    const StrayRow rows[] = {
        {"short isp reply (8 bytes)",
         deviceWith({fault(K::ShortReport, ispCommand(kIspDeviceId), 8)}, boot), nullptr},
        // One byte holds the sum of a Get Device ID frame but not that of Start Program.
        {"short isp reply (1 byte) to get device id",
         deviceWith({fault(K::ShortReport, ispCommand(kIspDeviceId), 1)}, boot), nullptr},
        {"short isp reply (1 byte) to start program",
         deviceWith({fault(K::ShortReport, ispCommand(kIspStartProgram), 1)}, boot),
         text::kProgramStartError},
        {"short parameter reply (32 bytes)",
         deviceWith({fault(K::ShortReport, paramRequest(0), 32)}), text::kNoAnswerDuringParameters},
        {"short dsp acknowledgement (4 bytes)", deviceWith({fault(K::ShortReport, dspBlock(2), 4)}),
         text::kNoAnswerDuringDsp},
        {"every isp reply before the gate opens, once", singleReplyDevice(), nullptr},
        {"two isp replies back to back",
         deviceWith({fault(K::DoubleReply, dataFrame(emu::kMiddleDataFrame))}, boot), nullptr},
        {"two parameter replies back to back", deviceWith({fault(K::DoubleReply, paramRequest(4))}),
         nullptr},
        {"two dsp acknowledgements back to back", deviceWith({fault(K::DoubleReply, dspBlock(2))}),
         nullptr},
        {"unknown code for command 16", deviceWith({fault(K::UnknownCode, runCommand(cmd::kOpen))}),
         nullptr},
        {"unknown code for a parameter request",
         deviceWith({fault(K::UnknownCode, paramRequest(4))}), text::kNoAnswerDuringParameters},
        {"unknown code for a dsp block", deviceWith({fault(K::UnknownCode, dspBlock(1))}),
         text::kNoAnswerDuringDsp},
        {"row 10 among the first ten", deviceWith({fault(K::BadRowIndex, paramRequest(9), 10)}),
         bad},
        {"row 11 as the eleventh", deviceWith({fault(K::BadRowIndex, paramRequest(10), 11)}), bad},
        {"row 255", deviceWith({fault(K::BadRowIndex, paramRequest(0), 255)}), bad},
        // The highest selector whose key bytes lie inside the table, in the device's own table.
        {"selector 31", deviceWithSelector(31), nullptr},
        {"selector 32", deviceWith({fault(K::BadSelector, paramRequest(0), 32)}), bad},
        {"selector 255", deviceWith({fault(K::BadSelector, paramRequest(0), 255)}), bad},
    };
    for (const StrayRow& row : rows) {
        SCOPED_TRACE(row.name);
        FaultRun run(row.device, harness::ShortTiming());
        ASSERT_TRUE(run.ready);
        run.isp().btnStartProgram.Click();
        ASSERT_TRUE(run.h.WaitForBox(row.box != nullptr ? row.box : text::kProgramOk))
            << run.where();
        EXPECT_EQ(run.h.boxes.size(), 1u);
        EXPECT_TRUE(run.responsive());
        run.expectNoFalseSuccess();
        run.expectNewUpdateCompletes();
    }
}

// ---------------------------------------------------------------------------------------------

struct ReadErrorRow {
    const char* name;
    std::function<bool(const TfmIsp&)> when;
};

// The controller reports each failed read through its OnDeviceDataError event, on the main
// thread; the test raises that event itself, as the controller would.
TEST(FaultMatrix, ReadErrorsShowOneBoxEachAndTheUpdateGoesOn) {
    const ReadErrorRow rows[] = {
        {"while programming the mcu", [](const TfmIsp& isp) { return isp.ispStep == 9; }},
        {"while reading parameters",
         [](const TfmIsp& isp) {
             return isp.updateWatch().phase() == UpdatePhase::ReadingParameters;
         }},
        {"while programming the dsp",
         [](const TfmIsp& isp) {
             return isp.updateWatch().phase() == UpdatePhase::ProgrammingDsp;
         }},
    };
    const std::string readError = text::kReadError + ui::SystemErrorMessage(EIO);
    constexpr int kErrors = 2;
    for (const ReadErrorRow& row : rows) {
        SCOPED_TRACE(row.name);
        FaultRun run(deviceWith({}));
        ASSERT_TRUE(run.ready);
        run.isp().btnStartProgram.Click();
        ASSERT_TRUE(run.h.WaitFor([&] { return row.when(run.isp()); }));
        ASSERT_NE(run.isp().hidDevice, nullptr);
        for (int i = 0; i < kErrors; ++i)
            run.isp().HidCtl->events.OnDeviceDataError(*run.isp().hidDevice, EIO);
        ASSERT_TRUE(run.h.WaitForBox(text::kProgramOk));
        EXPECT_EQ(run.boxesWith(readError), kErrors);
        EXPECT_EQ(run.h.boxes.size(), std::size_t(kErrors) + 1);
        EXPECT_EQ(run.h.boxes.back().text, text::kProgramOk);
        EXPECT_TRUE(run.responsive());
        run.expectNoFalseSuccess();
        run.expectNewUpdateCompletes();
    }
}

// ---------------------------------------------------------------------------------------------

}  // namespace
