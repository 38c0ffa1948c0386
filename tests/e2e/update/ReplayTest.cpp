// A recorded update played back by the emulated device against a fresh updater: a whole update
// comes out the same, each recorded failure ends in the same box in the same phase, and an
// updater that sends one byte differently is told where.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/Texts.h"
#include "emulator/Recording.h"
#include "tests/support/TraceLines.h"
#include "tests/support/UpdaterHarness.h"

namespace {

using harness::FastDevice;
using harness::Harness;
using harness::SmallImages;
using harness::TraceLines;

constexpr int kMcuBytes = 300;
constexpr int kDspWords = 40;

// The recording the trace's end line names.
std::string recordingNamedBy(const TraceLines& trace) {
    const std::regex named(R"(update ended: .*; recorded in (/.+\.jsonl)$)");
    std::smatch match;
    for (const std::string& line : trace.lines())
        if (std::regex_search(line, match, named)) return match[1];
    return {};
}

std::shared_ptr<emu::Recording> load(const std::string& path) {
    auto recording = std::make_shared<emu::Recording>();
    std::string error;
    EXPECT_TRUE(emu::LoadRecording(path, recording.get(), &error)) << error;
    return recording;
}

// The step texts but the waits' (their seconds depend on the machine's load).
std::vector<std::string> stepsOf(const Harness& h) {
    std::vector<std::string> steps;
    for (const std::string& step : h.steps)
        if (step.find(" s)") == std::string::npos) steps.push_back(step);
    return steps;
}

// The first box of a recording and the last phase of the update before it (the update goes
// idle just before its box).
std::pair<std::string, std::string> phaseAndBox(const emu::Recording& recording) {
    std::string phase;
    for (const emu::RecordedEvent& event : recording.events) {
        if (event.kind == emu::RecordedEvent::Kind::Phase && event.text != "idle")
            phase = event.text;
        if (event.kind == emu::RecordedEvent::Kind::Box) return {phase, event.text};
    }
    return {phase, ""};
}

struct UpdateRun {
    std::vector<std::string> steps;
    std::vector<std::string> boxes;
    std::string recording;  // the path of the run's own recording
    std::vector<emu::Bytes> received;
};

// One update against the device, started as soon as Start Program is offered, up to its first
// box. The harness is gone when this returns, so its recording is complete.
UpdateRun update(const SmallImages& images, emu::Config device, const UpdateTiming& timing,
                 const std::function<void(emu::DeviceEmulator&)>& check = {}) {
    TraceLines trace;
    UpdateRun run;
    {
        Harness h;
        h.UseImages(images);
        h.isp().setup().timing = timing;
        emu::DeviceEmulator& emulator = h.Attach(std::move(device));
        h.Start();
        EXPECT_TRUE(h.WaitForStartEnabled());
        h.isp().btnStartProgram.Click();
        EXPECT_TRUE(h.WaitFor([&] { return !h.boxes.empty(); }));
        run.steps = stepsOf(h);
        for (const ui::BoxRecord& box : h.boxes) run.boxes.push_back(box.text);
        run.received = harness::ReceivedReports(emulator);
        if (check) check(emulator);
    }
    run.recording = recordingNamedBy(trace);
    EXPECT_FALSE(run.recording.empty()) << "the trace names no recording";
    return run;
}

emu::Config replayOf(const std::string& path) {
    emu::Config config;
    config.replay = load(path);
    return config;
}

TEST(Replay, AWholeUpdatePlaysBackTheSameAgainstAFreshUpdater) {
    const SmallImages images(kMcuBytes, kDspWords);
    const UpdateTiming timing;
    const UpdateRun recorded = update(images, FastDevice(), timing);
    ASSERT_EQ(recorded.boxes, std::vector<std::string>{text::kProgramOk});

    const UpdateRun replayed =
        update(images, replayOf(recorded.recording), timing, [&](emu::DeviceEmulator& device) {
            const harness::SmallImages& i = images;
            const std::vector<uint8_t> flash = harness::LoadedMcuImage(i.mcu());
            const std::vector<uint8_t> dsp = harness::LoadedDspImage(i.dsp());
            EXPECT_TRUE(device.VerifyFlash(flash.data(), flash.size()).ok);
            EXPECT_TRUE(device.VerifyDsp(dsp.data(), dsp.size()).ok);
            EXPECT_FALSE(device.GetCounters().diverged);
        });
    EXPECT_EQ(replayed.boxes, std::vector<std::string>{text::kProgramOk});
    EXPECT_EQ(replayed.steps, recorded.steps);
    EXPECT_GT(replayed.steps.size(), 10u);
}

TEST(Replay, EachRecordedFailureEndsInTheSameBoxInTheSamePhase) {
    struct Row {
        const char* name;
        emu::FaultKind kind;
        const char* stage;
        const char* box;
        const char* phase;
    };
    const Row rows[] = {
        {"silence during DSP programming", emu::FaultKind::NoReply, "dsp:1",
         text::kNoAnswerDuringDsp, "programming the DSP"},
        {"unplugged in the middle of MCU programming", emu::FaultKind::Unplug, "data:middle",
         text::kUnpluggedDuringMcu, "programming the MCU"},
        {"a wrong echo sum at Start Program", emu::FaultKind::WrongSum, "isp:0x85",
         text::kProgramStartError, "programming the MCU"},
    };
    const SmallImages images(kMcuBytes, kDspWords);
    const UpdateTiming timing = harness::ShortTiming();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        emu::Config faulty = FastDevice();
        emu::Fault fault;
        fault.kind = row.kind;
        fault.returnAs = emu::ReturnAs::Never;
        std::string error;
        ASSERT_TRUE(emu::ParseStage(row.stage, &fault.at, &error)) << error;
        faulty.faults.push_back(fault);

        const UpdateRun recorded = update(images, faulty, timing);
        ASSERT_EQ(recorded.boxes, std::vector<std::string>{row.box});
        const UpdateRun replayed = update(images, replayOf(recorded.recording), timing);
        EXPECT_EQ(replayed.boxes, recorded.boxes);
        const auto expected = std::make_pair(std::string(row.phase), std::string(row.box));
        EXPECT_EQ(phaseAndBox(*load(recorded.recording)), expected);
        EXPECT_EQ(phaseAndBox(*load(replayed.recording)), expected);
    }
}

TEST(Replay, AnUpdaterThatSendsOneByteDifferentlyIsToldWhere) {
    const SmallImages images(kMcuBytes, kDspWords);
    SmallImages changed(kMcuBytes, kDspWords);
    changed.words[kDspWords / 2] ^= 0x01;  // one byte of one DSP block
    const UpdateTiming timing = harness::ShortTiming();
    const UpdateRun recorded = update(images, FastDevice(), timing);
    const UpdateRun live = update(changed, FastDevice(), timing);
    // Where the two updaters' traffic parts, as the device saw it: the replay must say the same.
    std::size_t first = 0;
    while (first < recorded.received.size() && first < live.received.size() &&
           recorded.received[first] == live.received[first])
        ++first;
    ASSERT_LT(first, recorded.received.size());

    std::optional<emu::Divergence> divergence;
    update(changed, replayOf(recorded.recording), timing, [&](emu::DeviceEmulator& device) {
        EXPECT_TRUE(device.WaitFor([](const emu::Counters& c) { return c.diverged; },
                                   std::chrono::milliseconds(harness::kWaitMs)));
        divergence = device.GetDivergence();
    });
    ASSERT_TRUE(divergence.has_value());
    EXPECT_EQ(divergence->index, first);
    EXPECT_EQ(emu::Bytes(divergence->expected.begin() + 1, divergence->expected.end()),
              recorded.received[first]);
    EXPECT_EQ(emu::Bytes(divergence->received.begin() + 1, divergence->received.end()),
              live.received[first]);
    EXPECT_GT(divergence->line, 1);
}

}  // namespace
