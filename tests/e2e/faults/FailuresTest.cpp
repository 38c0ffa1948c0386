// Failures one at a time, each from a whole update against the emulated device: an unplug at
// each stage, a bad parameter table, an image that does not load. Each ends in its box, and a new
// update afterwards completes. A wrong echo sum at each boot-loader step has its rows in
// FaultMatrixTest.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "app/Texts.h"
#include "tests/support/UpdaterHarness.h"

namespace {

using harness::FastDevice;
using harness::Harness;
using harness::SmallImages;

constexpr uint8_t kIspReset = 0x86;

struct UnplugCase {
    const char* name;
    emu::StagePoint at;
    const char* box;  // nullptr: the update goes on by itself
};

// Each case runs a whole update on a fresh harness with one fault: the device is unplugged at the
// case's point and returns 30 ms later. The update either carries on by itself or ends in the
// case's box, and in both cases the device must end up holding both images.
TEST(Failures, UnplugAtEachStage) {
    const UnplugCase cases[] = {
        {"reset request", {emu::Stage::RunCommand, cmd::kIapReset}, nullptr},
        {"get device id", {emu::Stage::IspCommand, 0x83}, text::kUnpluggedDuringMcu},
        {"first data frame", {emu::Stage::DataFrame, emu::kAny, 0}, text::kUnpluggedDuringMcu},
        {"middle data frame",
         {emu::Stage::DataFrame, emu::kAny, emu::kMiddleDataFrame},
         text::kUnpluggedDuringMcu},
        {"last data frame",
         {emu::Stage::DataFrame, emu::kAny, emu::kLastDataFrame},
         text::kUnpluggedDuringMcu},
        {"mcu reset", {emu::Stage::IspCommand, kIspReset}, nullptr},
        {"parameter read", {emu::Stage::ParamRequest, emu::kAny, 4}, nullptr},
        {"first dsp block", {emu::Stage::DspBlock, emu::kAny, 0}, text::kUnpluggedDuringDsp},
        {"last dsp block", {emu::Stage::DspBlock, emu::kAny, 5}, text::kUnpluggedDuringDsp},
    };
    for (const UnplugCase& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        // 300 MCU bytes and 40 DSP words give five data frames and DSP blocks 0 to 5, as
        // FaultMatrixTest.cpp counts them; so 5 is the index of the last DSP block above.
        SmallImages images(300, 40);
        h.UseImages(images);
        emu::Config config = FastDevice();
        emu::Fault fault;
        fault.kind = emu::FaultKind::Unplug;
        fault.at = c.at;
        fault.returnAfter = std::chrono::milliseconds(30);
        config.faults.push_back(fault);
        emu::DeviceEmulator& device = h.Attach(config);
        h.Start();
        ASSERT_TRUE(h.WaitForStartEnabled());
        h.isp().btnStartProgram.Click();
        // With no box named, the reset-request case needs a second Start. Every other such case
        // must reach the success box with no box before it.
        if (c.box == nullptr) {
            if (c.at.stage == emu::Stage::RunCommand) {
                // The device ignored the reset and came back running its firmware: Start again.
                ASSERT_TRUE(h.WaitForStartEnabled());
                ASSERT_TRUE(h.RunUpdate());
            } else {
                ASSERT_TRUE(h.WaitForBox(text::kProgramOk));
                EXPECT_EQ(h.boxes.size(), 1u);
            }
        } else {
            // The named box must be the only one so far. Start Program must come back, and a fresh
            // update must complete against the same returned device.
            ASSERT_TRUE(h.WaitForBox(c.box));
            EXPECT_EQ(h.boxes.size(), 1u);
            ASSERT_TRUE(h.WaitForStartEnabled());
            ASSERT_TRUE(h.RunUpdate());
        }
        harness::ExpectDeviceHoldsImages(h, device);
        // Only the last box may be the success box. The loop stops one short of the end, so with
        // zero or one box it checks nothing.
        for (std::size_t i = 0; i + 1 < h.boxes.size(); ++i)
            EXPECT_NE(h.boxes[i].text, text::kProgramOk);
    }
}

// Each fault kind is tried once. BadSelector strikes at parameter request 0 and BadRowIndex at
// request 3, and the device starts in its boot loader.
TEST(Failures, BadParameterTableStopsBeforeDspProgramming) {
    for (emu::FaultKind kind : {emu::FaultKind::BadRowIndex, emu::FaultKind::BadSelector}) {
        SCOPED_TRACE(int(kind));
        Harness h;
        SmallImages images(100, 8);
        h.UseImages(images);
        emu::Config config = FastDevice(emu::Personality::BootLoader);
        emu::Fault fault;
        fault.kind = kind;
        fault.at = {emu::Stage::ParamRequest, emu::kAny,
                    kind == emu::FaultKind::BadSelector ? 0 : 3};
        config.faults.push_back(fault);
        emu::DeviceEmulator& device = h.Attach(config);
        h.Start();
        ASSERT_TRUE(h.WaitForStartEnabled());
        h.isp().btnStartProgram.Click();
        ASSERT_TRUE(h.WaitForBox(text::kBadParameters));
        const std::vector<int> codes = harness::RunModeCodes(device);
        // No DSP block command reached the device, so the bad table stopped the update before any
        // DSP memory was written.
        EXPECT_EQ(std::count(codes.begin(), codes.end(), int(cmd::kDspBlock)), 0);
        ASSERT_TRUE(h.WaitForStartEnabled());
        ASSERT_TRUE(h.RunUpdate());
    }
}

struct BrokenImageCase {
    const char* name;
    std::function<void(std::vector<std::string>&)> spoil;
    const char* box;
    bool plain;
};

TEST(Failures, ImageThatDoesNotLoadCompletelyIsNeverProgrammed) {
    // The checksum case flips the low bit of the last character of the second line. For example,
    // '4' (0x34) becomes '5' (0x35), which spoils only that record's checksum digit.
    const BrokenImageCase cases[] = {
        {"no end-of-file record", [](auto& lines) { lines.pop_back(); }, text::kImageIncomplete,
         false},
        {"a line that is not a record",
         [](auto& lines) { lines.insert(lines.end() - 1, "garbage"); }, text::kImageIncomplete,
         false},
        {"a record with a wrong checksum", [](auto& lines) { lines[1].back() ^= 1; },
         text::kChecksumError, true},
    };
    for (const BrokenImageCase& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        SmallImages images(64, 8);
        std::vector<std::string> lines = images.hexLines;
        c.spoil(lines);
        images.SetHexLines(lines);
        h.UseImages(images);
        emu::DeviceEmulator& device = h.Attach(FastDevice());
        h.Start();
        ASSERT_TRUE(h.WaitForStartEnabled());
        h.isp().btnStartProgram.Click();
        ASSERT_TRUE(h.WaitForBox(c.box));
        // The extra pumping gives a late second box time to appear, so the size check below would
        // catch it.
        h.Pump(200);
        ASSERT_EQ(h.boxes.size(), 1u);
        EXPECT_EQ(h.boxes[0].plain, c.plain);
        // The device received no report at all, so the broken image was rejected before any frame
        // was sent.
        EXPECT_TRUE(harness::ReceivedReports(device).empty());
        EXPECT_TRUE(h.isp().btnStartProgram.Enabled());
        // The updater is idle again: Start Program is enabled and no update is marked active.
        EXPECT_EQ(h.isp().updateActive, 0);
    }
}

}  // namespace
