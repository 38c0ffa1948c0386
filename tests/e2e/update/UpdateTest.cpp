// Whole updates against the emulated device: the chain from Start Program to the success box,
// what goes over the wire, and the reply gate. Faults and interruptions are in tests/e2e/faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <numeric>

#include "app/Texts.h"
#include "tests/support/UpdaterHarness.h"

namespace {

using harness::FastDevice;
using harness::Harness;
using harness::SmallImages;

constexpr uint8_t kIspData = 0x00;
constexpr uint8_t kIspReset = 0x86;

std::vector<emu::Bytes> ispFrames(const emu::DeviceEmulator& device) {
    std::vector<emu::Bytes> frames;
    for (const emu::LogEvent& event : device.Log())
        if (event.kind == emu::EventKind::Output &&
            event.personality == emu::Personality::BootLoader && event.bytes.size() > 1)
            frames.emplace_back(event.bytes.begin() + 1, event.bytes.end());
    return frames;
}

std::vector<int> ispCommands(const emu::DeviceEmulator& device) {
    std::vector<int> commands;
    for (const emu::Bytes& frame : ispFrames(device)) commands.push_back(frame[0]);
    return commands;
}

std::vector<int> expectedRunModeCodes(bool fromRunMode, int dspBlocks) {
    std::vector<int> codes;
    if (fromRunMode) codes = {cmd::kOpen, cmd::kIapReset};
    codes.push_back(cmd::kOpen);
    codes.push_back(cmd::kParamBlock);
    codes.push_back(cmd::kUnlock);
    for (int i = 1; i <= 10; ++i) codes.push_back(cmd::kParamBlock);
    codes.push_back(cmd::kOpen);
    for (int i = 0; i < dspBlocks; ++i) codes.push_back(cmd::kDspBlock);
    codes.push_back(cmd::kKeepAlive);
    codes.push_back(cmd::kClose);
    return codes;
}

TEST(WholeUpdate, FromRunModeProgramsBothImagesInProtocolOrder) {
    Harness h;
    SmallImages images(200, 40);
    h.UseImages(images);
    emu::DeviceEmulator& device = h.Attach(FastDevice());
    h.Start();
    ASSERT_TRUE(h.WaitForStartEnabled());
    ASSERT_TRUE(h.RunUpdate());
    ASSERT_TRUE(h.WaitFor(
        [&] { return !h.runModeReplies.empty() && h.runModeReplies.back().code == cmd::kClose; }));
    harness::ExpectDeviceHoldsImages(h, device);
    // 4 + 4 * 40 = 164 image bytes: blocks 0..5.
    EXPECT_EQ(harness::RunModeCodes(device), expectedRunModeCodes(true, 6));
    const std::vector<int> expectedIsp = {0x80, 0x81,     0x82,     0x83,     0x84,     0x81,
                                          0x85, kIspData, kIspData, kIspData, kIspReset};
    EXPECT_EQ(ispCommands(device), expectedIsp);
    TfmIsp& isp = h.isp();
    EXPECT_EQ(isp.runStep, 0);
    EXPECT_EQ(isp.updateActive, 0);
    EXPECT_FALSE(isp.btnStartProgram.Enabled());
    ASSERT_TRUE(isp.usbProc);
    EXPECT_EQ(isp.sbStatus.GetColor(), ui::clBtnFace);
    EXPECT_EQ(h.boxes.size(), 1u);
    EXPECT_EQ(h.boxes[0].type, ui::MsgType::Information);
    // The device came back within 500 ms of MCU Reset; its parameter read kept its link.
    EXPECT_EQ(std::memcmp(isp.paramTable, emu::DefaultParameterTable().data(), kParamTableSize), 0);
    EXPECT_EQ(isp.dspKey, emu::DeriveKey(emu::DefaultParameterTable()));
}

TEST(WholeUpdate, FromTheBootLoaderStartsProgrammingAtOnce) {
    Harness h;
    SmallImages images(100, 8);
    h.UseImages(images);
    emu::DeviceEmulator& device = h.Attach(FastDevice(emu::Personality::BootLoader));
    h.Start();
    ASSERT_TRUE(h.WaitForStartEnabled());
    ASSERT_TRUE(h.RunUpdate());
    harness::ExpectDeviceHoldsImages(h, device);
    std::vector<int> codes = harness::RunModeCodes(device);
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.front(), cmd::kOpen);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), int(cmd::kIapReset)), 0);
}

TEST(WholeUpdate, EmbeddedDspImageGoesOutIn764Blocks) {
    Harness h;
    SmallImages images(60, 0);
    h.UseMcuImage(images);
    emu::DeviceEmulator& device = h.Attach(FastDevice());
    h.Start();
    ASSERT_TRUE(h.WaitForStartEnabled());
    ASSERT_TRUE(h.RunUpdate());
    harness::ExpectDeviceHoldsImages(h, device);
    const std::vector<int> codes = harness::RunModeCodes(device);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), int(cmd::kDspBlock)), 764);
    EXPECT_EQ(h.isp().dspBlockCount, 763);
    EXPECT_EQ(h.isp().pbProgress.Max(), 763);
    // The last block carries the final 12 image bytes and 20 zero bytes, XORed with the key.
    emu::Bytes last;
    for (const emu::Bytes& report : harness::ReceivedReports(device))
        if (report.size() > 8 && report[5] == cmd::kDspBlock) last = report;
    ASSERT_GE(last.size(), 43u);
    const uint32_t key = h.isp().dspKey;
    for (int i = 12; i < 32; ++i) EXPECT_EQ(last[8 + i], uint8_t(key >> (8 * (i % 4)))) << i;
    EXPECT_NE(std::find(h.steps.begin(), h.steps.end(), "Dsp Progrmming 763"), h.steps.end());
}

// Frames and gates of a 200-byte image, first run after start.
TEST(WholeUpdate, IspFramesOfASmallImage) {
    Harness h;
    SmallImages images(200, 8);
    h.UseImages(images);
    std::vector<int> gates;  // the reply gate armed after each frame, read as the next step begins
    int progressMax = 0;
    h.isp().observers().onStepText = [&](const std::string& step) {
        h.steps.push_back(step);
        gates.push_back(h.isp().tmUsbWait.Interval());
        if (step == "Mcu Programing 0") progressMax = h.isp().pbProgress.Max();
    };
    emu::DeviceEmulator& device = h.Attach(FastDevice(emu::Personality::BootLoader));
    h.Start();
    ASSERT_TRUE(h.WaitForStartEnabled());
    ASSERT_TRUE(h.RunUpdate());
    const std::vector<emu::Bytes> frames = ispFrames(device);
    ASSERT_EQ(frames.size(), 11u);
    const std::vector<uint8_t> image = h.ExpectedFlash();
    auto sum = [](const emu::Bytes& b) { return std::accumulate(b.begin(), b.end(), 0u); };
    auto imageSum = [&](int from, int to) {
        return std::accumulate(image.begin() + from, image.begin() + to + 1, 0u);
    };
    const unsigned expectedSums[] = {129,
                                     133,
                                     133,
                                     135,
                                     137,
                                     131,
                                     336 + imageSum(0, 47),
                                     5 + imageSum(48, 103),
                                     7 + imageSum(104, 159),
                                     9 + imageSum(160, 199),
                                     145};
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].size(), 64u) << i;
        EXPECT_EQ(sum(frames[i]), expectedSums[i]) << i;
    }
    EXPECT_EQ(frames[7][4], 5);  // data packet numbers 5, 7, 9
    EXPECT_EQ(frames[9][4], 9);
    EXPECT_EQ(frames[10][4], 11);
    EXPECT_EQ(frames[6][12], 200);
    // Steps: Connect .. Start Program, then Mcu Programing 0, 1, 2, MCU Reset.
    std::vector<std::string> isp(h.steps.begin(), h.steps.begin() + 12);
    const std::vector<std::string> expectedSteps = {"Connect",
                                                    "Sync Package",
                                                    "Get Firmware Version",
                                                    "Get Device ID",
                                                    "Device ID : 4D3C2B1A, 00000000, 00000000",
                                                    "Read Config",
                                                    "Sync Program",
                                                    "Start Program",
                                                    "Mcu Programing 0",
                                                    "Mcu Programing 1",
                                                    "Mcu Programing 2",
                                                    "MCU Reset"};
    EXPECT_EQ(isp, expectedSteps);
    // Gates seen as each following step begins: 20 ms through Sync Program, 1000 ms after Start
    // Program, 20 ms after the first data frame, 200 ms after the last two.
    const std::vector<int> expectedGates = {20, 20, 20, 20, 20, 20, 20, 1000, 20, 200, 200};
    EXPECT_EQ(std::vector<int>(gates.begin() + 1, gates.begin() + 12), expectedGates);
    EXPECT_EQ(progressMax, 4);
}

struct SizeCase {
    int imageBytes;
    int dataFrames;
    std::vector<int> bytesPerFrame;
};

TEST(WholeUpdate, DataFramesByImageSize) {
    const SizeCase cases[] = {
        {40, 1, {0}},   {48, 1, {0}},      {49, 1, {1}},
        {104, 1, {56}}, {105, 2, {56, 1}}, {160, 2, {56, 56}},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.imageBytes);
        Harness h;
        SmallImages images(c.imageBytes, 8);
        h.UseImages(images);
        emu::DeviceEmulator& device = h.Attach(FastDevice(emu::Personality::BootLoader));
        h.Start();
        ASSERT_TRUE(h.WaitForStartEnabled());
        ASSERT_TRUE(h.RunUpdate());
        std::vector<int> carried;
        int offset = 48;
        for (const emu::Bytes& frame : ispFrames(device)) {
            if (frame[0] != kIspData) continue;
            int n = std::clamp(c.imageBytes - offset, 0, 56);
            carried.push_back(n);
            offset += n;
            for (int i = 8 + n; i < 64; ++i) ASSERT_EQ(frame[i], 0) << "frame byte " << i;
        }
        EXPECT_EQ(carried, c.bytesPerFrame);
        harness::ExpectDeviceHoldsImages(h, device);
    }
}

TEST(WholeUpdate, SecondRunIsPacedSlowerAndShowsTheOldConfiguration) {
    Harness h;
    SmallImages images(120, 8);
    h.UseImages(images);
    std::vector<int> gates;
    h.isp().observers().onStepText = [&](const std::string& step) {
        h.steps.push_back(step);
        gates.push_back(h.isp().tmUsbWait.Interval());
    };
    emu::DeviceEmulator& first = h.Attach(FastDevice());
    h.Start();
    ASSERT_TRUE(h.WaitForStartEnabled());
    ASSERT_TRUE(h.RunUpdate());
    // Unplug and plug in again: Start Program comes back.
    first.Stop();
    ASSERT_TRUE(h.WaitFor([&] { return h.isp().hidDevice == nullptr; }));
    h.steps.clear();
    gates.clear();
    h.Attach(FastDevice());
    ASSERT_TRUE(h.WaitForStartEnabled());
    ASSERT_TRUE(h.RunUpdate()) << (h.boxes.empty() ? "" : h.boxes.back().text) << " "
                               << (h.steps.empty() ? "" : h.steps.back()) << " inputs "
                               << h.devices.back()->GetCounters().inputsSent << " outputs "
                               << h.devices.back()->GetCounters().outputsReceived << " rx "
                               << h.isp().rxEnabled << " gate " << h.isp().tmUsbWait.Enabled();
    auto at = std::find(h.steps.begin(), h.steps.end(), "Sync Package");
    ASSERT_NE(at, h.steps.end());
    EXPECT_EQ(gates[std::size_t(at - h.steps.begin())], 200);
    EXPECT_NE(std::find(h.steps.begin(), h.steps.end(), "Device ID : 4D3C2B1A, 11223344, 55667788"),
              h.steps.end());
}

TEST(IspSequence, ProgramIndexOfLowPacketNumbers) {
    Harness h;
    struct Case {
        int packetNo;
        int programIndex;
    };
    for (Case c : {Case{2, 0}, Case{1, -1}, Case{0, -1}, Case{5, 1}}) {
        h.isp().ispStep = 9;
        h.isp().packetNo = c.packetNo;
        h.isp().imageSize = 200;
        h.isp().imageOffset = 48;
        h.isp().sendIspStep();  // no link: built, not sent
        EXPECT_EQ(h.isp().programIndex, c.programIndex) << c.packetNo;
    }
    EXPECT_FALSE(h.isp().tmUsbWait.Enabled());
}

class NoDevice : public hid::Device {
public:
    uint16_t VendorID() const override { return kVendorId; }
    uint16_t ProductID() const override { return kBootLoaderProductId; }
    int OutputReportLength() const override { return 65; }
    int InputReportLength() const override { return 65; }
    bool WriteReport(const uint8_t*, std::size_t) override { return false; }
    std::string Path() const override { return "none"; }
    bool IsCheckedOut() const override { return true; }
};

TEST(IspSequence, StaleRepeatOfThePreviousAnswerDoesNotCloseTheGate) {
    Harness h;
    NoDevice device;
    TfmIsp& isp = h.isp();
    auto answer = [](uint32_t sum, uint8_t packet) {
        std::vector<uint8_t> report(64, 0);
        for (int i = 0; i < 4; ++i) report[std::size_t(i)] = uint8_t(sum >> (8 * i));
        report[4] = packet;
        return report;
    };
    const std::vector<uint8_t> previous = answer(129, 2), current = answer(133, 3);
    isp.ispStep = 3;
    isp.frameSum = 129;
    isp.rxEnabled = true;
    isp.HidCtlDeviceData(device, 0, previous.data(), 64);
    EXPECT_FALSE(isp.rxEnabled);  // taken: it answers the frame it echoes
    // The next frame is out and its gate open; a late repeat of the previous answer arrives.
    isp.frameSum = 133;
    isp.rxEnabled = true;
    isp.HidCtlDeviceData(device, 0, previous.data(), 64);
    EXPECT_TRUE(isp.rxEnabled);
    isp.HidCtlDeviceData(device, 0, current.data(), 64);
    EXPECT_FALSE(isp.rxEnabled);
    // Two frames with the same sum: the same answer again is taken as the reply.
    isp.rxEnabled = true;
    isp.HidCtlDeviceData(device, 0, current.data(), 64);
    EXPECT_FALSE(isp.rxEnabled);
}

// A boot loader that answers each frame once, not again until the next frame.
emu::Config singleReplyBootLoader() {
    emu::Config config = FastDevice(emu::Personality::BootLoader);
    config.timing.bootLoaderReplies = emu::ReplyModel::Single;
    return config;
}

// Both reply models update: a boot loader that answers each frame once, long before the gate
// opens, is heard, and the frames still leave no sooner than their gates allow.
TEST(IspSequence, BootLoaderThatAnswersOnceBeforeTheGateUpdates) {
    Harness h;
    SmallImages images(200, 8);
    h.UseImages(images);
    emu::DeviceEmulator& device = h.Attach(singleReplyBootLoader());
    h.Start();
    ASSERT_TRUE(h.WaitForStartEnabled());
    ASSERT_TRUE(h.RunUpdate()) << (h.boxes.empty() ? "no box" : h.boxes.back().text);
    harness::ExpectDeviceHoldsImages(h, device);
    // Gates of the 11 frames: 20 ms up to the first data frame (1000 ms after Start Program),
    // 200 ms after the last two; the device's clock sees at least half of each (its own
    // receipt of two frames can be late by different amounts on a loaded machine).
    const int gates[] = {20, 20, 20, 20, 20, 20, 1000, 20, 200, 200};
    std::vector<emu::Clock::time_point> received;
    for (const emu::LogEvent& event : device.Log())
        if (event.kind == emu::EventKind::Output &&
            event.personality == emu::Personality::BootLoader)
            received.push_back(event.time);
    ASSERT_EQ(received.size(), 11u);
    for (std::size_t i = 0; i + 1 < received.size(); ++i)
        EXPECT_GE(received[i + 1] - received[i], std::chrono::milliseconds(gates[i] / 2)) << i;
}

// A boot loader that answers each frame once, so fast that the answer is read before the
// updater's write has returned: the link's worker holds every ISP frame between its write and its
// gate until the answer has passed the read thread's filter. Each answer is kept and taken.
TEST(IspSequence, AnswerReadBeforeTheWriteReturnsIsKept) {
    Harness h;
    SmallImages images(200, 8);
    h.UseImages(images);
    emu::DeviceEmulator& device = h.Attach(singleReplyBootLoader());

    std::mutex mutex;
    std::condition_variable filteredMore;
    int filtered = 0;  // reports through the read thread's filter
    hid::Events& events = h.isp().HidCtl->events;
    events.PassReport = [&, pass = events.PassReport](const uint8_t* data, std::size_t size) {
        const bool passed = pass(data, size);
        std::lock_guard<std::mutex> guard(mutex);
        ++filtered;
        filteredMore.notify_all();
        return passed;
    };
    int ispFrames = 0;  // worker thread
    int heldUntilAnswered = 0;
    h.isp().observers().onFrameWritten = [&, record = h.recordIspWrite](const uint8_t* bytes,
                                                                        int32_t count) {
        record(bytes, count);
        if (bytes[0] == kDle) return;  // framed: a run-mode frame, taken without a gate
        std::unique_lock<std::mutex> lock(mutex);
        ++ispFrames;
        // In the boot loader every frame is answered by exactly one report.
        if (filteredMore.wait_for(lock, std::chrono::milliseconds(harness::kWaitMs),
                                  [&] { return filtered >= ispFrames; }))
            ++heldUntilAnswered;
    };
    h.Start();
    ASSERT_TRUE(h.WaitForStartEnabled());
    ASSERT_TRUE(h.RunUpdate()) << (h.boxes.empty() ? "no box" : h.boxes.back().text);
    harness::ExpectDeviceHoldsImages(h, device);
    std::lock_guard<std::mutex> guard(mutex);
    EXPECT_EQ(ispFrames, 11);  // up to MCU Reset, whose answer is never taken
    EXPECT_EQ(heldUntilAnswered, ispFrames);
}

// What comes while the gate of an ISP frame is closed: the newest report is kept and taken when
// the gate opens, under the same rules as any report.
TEST(IspSequence, ReportsBeforeTheGateOpensKeepTheNewest) {
    enum Kind { kAnswer, kStale, kWrongSum };
    struct Case {
        const char* name;
        std::vector<Kind> early;  // after the frame is written, before its gate opens
        bool takenAtOnce;         // the newest report is taken when the gate opens
        const char* box;
    };
    const Case cases[] = {
        {"one answer", {kAnswer}, true, nullptr},
        {"a late repeat of the previous answer, then the answer", {kStale, kAnswer}, true, nullptr},
        {"the answer, then a late repeat", {kAnswer, kStale}, false, nullptr},
        {"a wrong echo sum", {kWrongSum}, true, text::kEraseAllError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        TfmIsp& isp = h.isp();
        isp.setup().timing.gateFastMs = isp.setup().timing.gateSlowMs =
            300;  // the test acts inside the gate
        NoDevice device;
        isp.hidDevice = &device;
        auto answer = [&](uint32_t sum) {
            std::vector<uint8_t> report(64, 0);
            for (int i = 0; i < 4; ++i) report[std::size_t(i)] = uint8_t(sum >> (8 * i));
            report[4] = uint8_t(isp.packetNo + 1);
            return report;
        };
        auto deliver = [&](const std::vector<uint8_t>& report) {
            isp.HidCtlDeviceData(device, 0, report.data(), 64);
        };
        auto written = [&] { return isp.tmUsbWait.Enabled(); };
        // Sync Package, answered after its gate: that answer is the one a late repeat repeats.
        isp.ispStep = 3;
        isp.startIsp();
        ASSERT_TRUE(isp.usbProc);
        ASSERT_TRUE(h.WaitFor([&] { return isp.rxEnabled.load(); }));
        const std::vector<uint8_t> previous = answer(isp.frameSum);
        deliver(previous);
        ASSERT_TRUE(h.WaitFor([&] { return isp.ispStep == 4 && written(); }));
        // Get Firmware Version is out; its gate is closed.
        const std::vector<uint8_t> current = answer(isp.frameSum);
        for (Kind kind : c.early)
            deliver(kind == kAnswer  ? current
                    : kind == kStale ? previous
                                     : answer(isp.frameSum + 1));
        if (c.box != nullptr) {
            ASSERT_TRUE(h.WaitForBox(c.box));
            EXPECT_EQ(isp.ispStep, 4);
        } else if (c.takenAtOnce) {
            EXPECT_TRUE(h.WaitFor([&] { return isp.ispStep == 5; }));
        } else {
            // The stale newest is passed over when the gate opens, which then stays open.
            ASSERT_TRUE(h.WaitFor([&] { return isp.rxEnabled.load(); }));
            EXPECT_EQ(isp.ispStep, 4);
            deliver(current);
            EXPECT_TRUE(h.WaitFor([&] { return isp.ispStep == 5; }));
        }
        isp.closeLink();
        isp.hidDevice = nullptr;
    }
}

// The window's timers may fire early. A gate whose tick comes before its interval is over does
// not open: it waits for the rest, and the answer kept meanwhile is taken only then.
TEST(IspSequence, AGateWhoseTimerFiresEarlyStillWaitsItsWholeInterval) {
    Harness h;
    TfmIsp& isp = h.isp();
    constexpr int kGateMs = 300;
    isp.setup().timing.gateFastMs = isp.setup().timing.gateSlowMs = kGateMs;
    NoDevice device;
    isp.hidDevice = &device;
    isp.ispStep = 3;
    isp.startIsp();
    ASSERT_TRUE(isp.usbProc);
    ASSERT_TRUE(h.WaitFor([&] { return isp.tmUsbWait.Enabled(); }));  // written, gate counting
    const std::vector<harness::IspWrite> first = h.ispWrites();
    ASSERT_EQ(first.size(), 1u);
    isp.tmUsbWaitTimer();  // an early tick
    EXPECT_FALSE(isp.rxEnabled.load());
    EXPECT_TRUE(isp.tmUsbWait.Enabled());
    std::vector<uint8_t> answer(64, 0);
    for (int i = 0; i < 4; ++i) answer[std::size_t(i)] = uint8_t(isp.frameSum >> (8 * i));
    answer[4] = uint8_t(isp.packetNo + 1);
    isp.HidCtlDeviceData(device, 0, answer.data(), 64);
    EXPECT_EQ(isp.ispStep, 3);
    ASSERT_TRUE(h.WaitFor([&] { return h.ispWrites().size() == 2; }));
    EXPECT_EQ(isp.ispStep, 4);
    EXPECT_GE(h.ispWrites()[1].written - first[0].written, std::chrono::milliseconds(kGateMs));
    isp.closeLink();
    isp.hidDevice = nullptr;
}

}  // namespace
