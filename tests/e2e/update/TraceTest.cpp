// The support trace of a whole update and of a failed one: the events that matter, in order,
// each line timestamped, and not one line per frame.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/Texts.h"
#include "app/Trace.h"
#include "tests/support/TraceLines.h"
#include "tests/support/UpdaterHarness.h"

namespace {

using harness::FastDevice;
using harness::Harness;
using harness::SmallImages;
using harness::TraceLines;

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
    // The update's last line names its recording, in the state folder.
    std::smatch frames;
    ASSERT_TRUE(std::regex_search(
        *summary, frames,
        std::regex(
            R"(; \d+\.\d s, (\d+) frames sent; recorded in (/.+/dsp-updater/update-.+\.jsonl)$)")))
        << *summary;
    h.isp().setup().recorder.flush(std::chrono::milliseconds(harness::kWaitMs));
    EXPECT_TRUE(std::filesystem::is_regular_file(frames.str(2))) << frames.str(2);
    const std::size_t framesSent = std::stoul(frames[1]);
    EXPECT_GT(framesSent, 30u);
    // The toolkit's own warnings (the offscreen platform has a few) are not the updater's lines.
    const auto updaterLines = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find(" dsp-updater: toolkit: ") == std::string::npos;
    });
    EXPECT_LT(std::size_t(updaterLines), framesSent / 2) << dump(lines);
}

TEST(Trace, FailedUpdateShowsTheTimeOutTheBoxAndTheSummary) {
    TraceLines trace;
    SmallImages images(300, 40);
    Harness h;
    h.UseImages(images);
    harness::SetReplyLimits(h.isp().setup().timing, 500);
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

// Standard error as a pipe nobody reads, full to the brim: the window's loop keeps turning and a
// whole update completes. Once the pipe is read again, the trace says how many lines it lost;
// once its reader is gone for good, lines are lost and the program goes on.
class StandardErrorOnAFullPipe {
public:
    StandardErrorOnAFullPipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        readEnd_ = fds[0];
        writeEnd_ = fds[1];
        ::fcntl(writeEnd_, F_SETPIPE_SZ, kPipeBytes);
        ::fcntl(writeEnd_, F_SETFL, O_NONBLOCK);
        const char byte = 'x';
        while (::write(writeEnd_, &byte, 1) == 1) {
        }
        ::fcntl(writeEnd_, F_SETFL, 0);  // a writer now blocks, as on a pipe nobody drains
        savedStderr_ = ::dup(STDERR_FILENO);
        ::dup2(writeEnd_, STDERR_FILENO);
        reader_ = std::thread([this] { read(); });
    }

    ~StandardErrorOnAFullPipe() {
        closeReadEnd();
        if (savedStderr_ >= 0) ::dup2(savedStderr_, STDERR_FILENO);
        for (int fd : {savedStderr_, writeEnd_})
            if (fd >= 0) ::close(fd);
    }

    // The reader goes away for good: writes to standard error now find no reader at all.
    void closeReadEnd() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            stop_ = readNow_ = true;
        }
        changed_.notify_all();
        if (reader_.joinable()) reader_.join();
        if (readEnd_ >= 0) ::close(readEnd_);
        readEnd_ = -1;
    }

    bool ready() const { return savedStderr_ >= 0; }

    // Reads the pipe from now on; true once the text has come through it.
    bool readUntil(const std::string& text) {
        std::unique_lock<std::mutex> lock(mutex_);
        readNow_ = true;
        changed_.notify_all();
        return changed_.wait_for(lock, std::chrono::milliseconds(harness::kWaitMs),
                                 [&] { return read_.find(text) != std::string::npos; });
    }

    std::string text() {
        std::lock_guard<std::mutex> guard(mutex_);
        return read_;
    }

    // The pipe had to be drained before the test asked for it: a writer was held.
    bool drainedByTheWatchdog() {
        std::lock_guard<std::mutex> guard(mutex_);
        return watchdog_;
    }

private:
    static constexpr int kPipeBytes = 4096;

    // Waits until asked (or, should a writer be stuck, until the test's own bound has passed, so
    // that the test fails instead of hanging), then drains the pipe.
    void read() {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            watchdog_ = !changed_.wait_for(lock, std::chrono::milliseconds(harness::kWaitMs),
                                           [&] { return readNow_; });
        }
        char buffer[4096];
        for (;;) {
            pollfd ready{readEnd_, POLLIN, 0};
            const int polled = ::poll(&ready, 1, kPollMs);
            {
                std::lock_guard<std::mutex> guard(mutex_);
                if (stop_) return;
            }
            if (polled <= 0) continue;
            const ssize_t n = ::read(readEnd_, buffer, sizeof buffer);
            if (n <= 0) return;
            std::lock_guard<std::mutex> guard(mutex_);
            read_.append(buffer, std::size_t(n));
            changed_.notify_all();
        }
    }

    static constexpr int kPollMs = 50;
    int readEnd_ = -1;
    int writeEnd_ = -1;
    int savedStderr_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool readNow_ = false;
    bool stop_ = false;
    bool watchdog_ = false;
    std::string read_;
};

TEST(Trace, AFullPipeOnStandardErrorNeverHoldsTheWindow) {
    StandardErrorOnAFullPipe pipe;
    ASSERT_TRUE(pipe.ready());
    SmallImages images(300, 40);
    Harness h;
    h.UseImages(images);
    ui::Timer ticker(20);
    int ticks = 0;
    ticker.OnTimer = [&] { ++ticks; };
    ticker.SetEnabled(true);
    h.Attach(FastDevice());
    h.Start();
    ASSERT_TRUE(h.WaitForStartEnabled());
    EXPECT_TRUE(h.RunUpdate()) << (h.boxes.empty() ? "no box" : h.boxes.front().text);
    // More lines than the trace holds back for a slow reader.
    constexpr int kMoreLines = 3000;
    for (int i = 0; i < kMoreLines; ++i) trace::Line("line " + std::to_string(i));
    const int before = ticks;
    EXPECT_TRUE(h.WaitFor([&] { return ticks >= before + 3; }));
    EXPECT_FALSE(pipe.drainedByTheWatchdog());
    ASSERT_TRUE(pipe.readUntil("trace lines were lost"));
    std::smatch lost;
    const std::string text = pipe.text();
    ASSERT_TRUE(std::regex_search(text, lost, std::regex(R"((\d+) trace lines were lost)")));
    EXPECT_GT(std::stoi(lost[1]), 0);
    EXPECT_LT(std::stoi(lost[1]), kMoreLines);
    // A reader that has gone away (a pager quit, say) costs lines, never the program.
    pipe.closeReadEnd();
    for (int i = 0; i < kMoreLines; ++i) trace::Line("after the reader left " + std::to_string(i));
    trace::Drain(std::chrono::milliseconds(harness::kWaitMs));
    EXPECT_TRUE(h.WaitFor([&] { return ticks >= before + 6; }));
    ticker.SetEnabled(false);
}

}  // namespace
