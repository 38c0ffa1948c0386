// The support trace of a whole update and of a failed one: the events that matter, in order,
// each line timestamped, and not one line per frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "app/Texts.h"
#include "app/Trace.h"
#include "tests/support/UpdaterHarness.h"

namespace {

using harness::FastDevice;
using harness::Harness;
using harness::SmallImages;

class TraceLines {
public:
    TraceLines() {
        trace::SetSink([this](const std::string& line) {
            std::lock_guard<std::mutex> guard(mutex_);
            lines_.push_back(line);
        });
    }
    ~TraceLines() { trace::SetSink({}); }

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return lines_;
    }

    // Each expected text is found in a later line than the one before; returns the first that
    // is missing, or "".
    std::string missingInOrder(const std::vector<std::string>& expected) const {
        const std::vector<std::string> all = lines();
        auto line = all.begin();
        for (const std::string& text : expected) {
            line = std::find_if(line, all.end(), [&](const std::string& l) {
                return l.find(text) != std::string::npos;
            });
            if (line == all.end()) return text;
            ++line;
        }
        return "";
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

const std::regex kTimestamped(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} dsp-updater: .+)");

std::string dump(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    return all;
}

TEST(Trace, WholeUpdateIsTracedEventByEvent) {
    TraceLines trace;
    SmallImages images(300, 40);
    Harness h;
    h.UseImages(images);
    h.Attach(FastDevice());
    h.Start();
    ASSERT_TRUE(h.WaitForStartEnabled());
    ASSERT_TRUE(h.RunUpdate());
    const std::vector<std::string> lines = trace.lines();
    EXPECT_EQ(trace.missingInOrder({
                  "device arrived: run mode 0168:0821 at ",
                  "update started with the device in run mode",
                  "phase: waiting for the boot loader",
                  "device removed: run mode 0168:0821",
                  "device arrived: boot loader 0168:0904",
                  "phase: programming the MCU",
                  "phase: waiting for the firmware to return",
                  "device removed: boot loader 0168:0904",
                  "device arrived: run mode 0168:0821",
                  "phase: reading the parameters",
                  "phase: programming the DSP",
                  "phase: closing",
                  "update ended: success; ",
                  "box:  Program OK !! ",
              }),
              "")
        << dump(lines);
    for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, kTimestamped)) << line;
    // The summary counts the frames; the trace has a line per event, not per frame.
    const auto summary = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("update ended: success") != std::string::npos;
    });
    ASSERT_NE(summary, lines.end());
    std::smatch frames;
    ASSERT_TRUE(
        std::regex_search(*summary, frames, std::regex(R"(; \d+\.\d s, (\d+) frames sent$)")))
        << *summary;
    const std::size_t framesSent = std::stoul(frames[1]);
    EXPECT_GT(framesSent, 30u);
    EXPECT_LT(lines.size(), framesSent / 2) << dump(lines);
}

TEST(Trace, FailedUpdateShowsTheTimeOutTheBoxAndTheSummary) {
    TraceLines trace;
    SmallImages images(300, 40);
    Harness h;
    h.UseImages(images);
    h.isp().timing.replyTimeoutMs = 500;
    emu::Config device = FastDevice();
    emu::Fault silent;
    silent.kind = emu::FaultKind::NoReply;
    silent.at = {emu::Stage::ParamRequest, emu::kAny, 3};
    device.faults = {silent};
    h.Attach(device);
    h.Start();
    ASSERT_TRUE(h.WaitForStartEnabled());
    h.isp().btnStartProgram.Click();
    ASSERT_TRUE(h.WaitForBox(text::kNoAnswerDuringParameters));
    EXPECT_EQ(trace.missingInOrder({
                  "phase: reading the parameters",
                  "time-out: Waiting for the device to answer, nothing after 0.5 s",
                  "phase: idle",
                  std::string("update ended: failed: ") + text::kNoAnswerDuringParameters,
                  std::string("box: ") + text::kNoAnswerDuringParameters,
              }),
              "")
        << dump(trace.lines());
}

}  // namespace
