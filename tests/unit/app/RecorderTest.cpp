// The recorder on its own: what a recording holds and in which form, the folding of repeated
// input reports, the files kept, and what a failing disk does (and does not do) to an update.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "app/Isp.h"
#include "app/Recorder.h"
#include "tests/support/TraceLines.h"

namespace {

using namespace std::chrono_literals;
// A long bound, so a slow machine still lets the writer thread empty its queue.
constexpr auto kFlushWait = 30s;

// A folder in memory whose writes can be made to fail.
class MemoryFolder : public os::Folder {
public:
    struct State {
        std::mutex mutex;
        std::map<std::string, std::string> files;
        // Counts down with each successful write; at 0 every later write fails until the test
        // resets it. SIZE_MAX never runs out in these tests.
        std::size_t writesBeforeFailure = SIZE_MAX;
        // When not empty, Create fails with this text.
        std::string createError;
    };

    explicit MemoryFolder(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::string Path() const override { return "/memory"; }

    std::unique_ptr<os::OutputFile> Create(const std::string& name, std::string* error) override {
        std::lock_guard<std::mutex> guard(state_->mutex);
        if (!state_->createError.empty()) {
            *error = state_->createError;
            return nullptr;
        }
        // Creates an empty entry, so a created file is in Names even before anything is written to
        // it.
        state_->files[name];
        return std::make_unique<File>(state_, name);
    }

    std::vector<std::string> Names() const override {
        std::lock_guard<std::mutex> guard(state_->mutex);
        std::vector<std::string> names;
        for (const auto& file : state_->files) names.push_back(file.first);
        return names;
    }

    void Remove(const std::string& name) override {
        std::lock_guard<std::mutex> guard(state_->mutex);
        state_->files.erase(name);
    }

private:
    class File : public os::OutputFile {
    public:
        File(std::shared_ptr<State> state, std::string name)
            : state_(std::move(state)), name_(std::move(name)) {}
        bool Write(const std::string& text, std::string* error) override {
            std::lock_guard<std::mutex> guard(state_->mutex);
            // The counter is not decremented on failure, so it stays at 0 and the disk stays full.
            if (state_->writesBeforeFailure == 0) {
                *error = "write failed: No space left on device";
                return false;
            }
            --state_->writesBeforeFailure;
            state_->files[name_] += text;
            return true;
        }

    private:
        std::shared_ptr<State> state_;
        std::string name_;
    };

    std::shared_ptr<State> state_;
};

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The line without its times, which differ from run to run.
std::string timeless(const std::string& line) {
    // Takes out a "t" field together with its trailing comma, and any ","until" field, so lines
    // can be compared exactly.
    static const std::regex times(R"("t":\d+,|,"until":\d+)");
    return std::regex_replace(line, times, "");
}

// Fixed header values, so the first line of a recording can be compared with a literal.
RecordingHeader header() {
    RecordingHeader h;
    h.updaterVersion = "9.9.9";
    h.mcuDigest = 0x0123456789abcdefULL;
    h.dspDigest = 0xfedcba9876543210ULL;
    h.timing = {{"gate_fast_ms", 20}, {"isp_reply_ms", 5600}};
    h.device = "run";
    return h;
}

class RecorderTest : public ::testing::Test {
protected:
    // Declaring trace before recorder means the recorder is destroyed first, while its trace lines
    // are still being caught.
    RecorderTest() : state(std::make_shared<MemoryFolder::State>()) {
        recorder.setFolder(std::make_unique<MemoryFolder>(state));
    }

    std::vector<std::string> onlyFile() {
        // Flushing first makes the writer's lines visible. EXPECT is used so that, when no file
        // exists, an empty list is returned and the test goes on.
        EXPECT_TRUE(recorder.flush(kFlushWait));
        std::lock_guard<std::mutex> guard(state->mutex);
        EXPECT_EQ(state->files.size(), 1u);
        return state->files.empty() ? std::vector<std::string>{}
                                    : linesOf(state->files.begin()->second);
    }

    std::shared_ptr<MemoryFolder::State> state;
    harness::TraceLines trace;
    Recorder recorder;
};

TEST_F(RecorderTest, HoldsEveryEventInOrderWithRepeatedInputReportsFolded) {
    const uint8_t out[] = {0x00, 0x02, 0xAB};
    const uint8_t a[] = {0x11, 0x22, 0x00, 0x00};  // zero-padded: the zeros are left out
    const uint8_t b[] = {0x11, 0x23};
    recorder.startUpdate(header());
    recorder.phaseEntered("waiting for the boot loader");
    recorder.reportWritten(out, sizeof out);
    recorder.deviceRemoved(kVendorId, kRunModeProductId);
    recorder.deviceArrived(kVendorId, kBootLoaderProductId);
    // Three identical reads fold into one line with "count":3. The trailing zeros of a are left
    // out of hex and its length is kept as "len":4.
    for (int i = 0; i < 3; ++i) recorder.reportRead(a, sizeof a);
    recorder.reportRead(b, sizeof b);
    // The gate event splits the two reads of b, so each gets a line of its own.
    recorder.gateOpened();
    recorder.reportRead(b, sizeof b);
    recorder.reportRead(a, sizeof a);
    recorder.boxShown("Say \"no\"\\\n");
    const std::string path = recorder.endUpdate("failed: x");

    const std::vector<std::string> lines = onlyFile();
    // One header line plus eleven event lines.
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines[0],
              R"({"ev":"header","format":"dsp-updater-recording","version":1,"updater":"9.9.9",)"
              R"("mcu_fnv1a64":"0123456789abcdef","dsp_fnv1a64":"fedcba9876543210",)"
              R"("device":"run","gate_fast_ms":20,"isp_reply_ms":5600})");
    const std::vector<std::string> expected = {
        R"({"ev":"phase","text":"waiting for the boot loader"})",
        R"({"ev":"out","hex":"0002ab"})",
        R"({"ev":"removed","mode":"run","vid":"0168","pid":"0821"})",
        R"({"ev":"arrived","mode":"boot","vid":"0168","pid":"0904"})",
        R"({"ev":"in","hex":"1122","len":4,"count":3})",
        R"({"ev":"in","hex":"1123"})",
        R"({"ev":"gate"})",
        R"({"ev":"in","hex":"1123"})",
        R"({"ev":"in","hex":"1122","len":4})",
        R"({"ev":"box","text":"Say \"no\"\\\u000a"})",
        R"({"ev":"end","text":"failed: x"})",
    };
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(timeless(lines[i + 1]), expected[i]) << "line " << i + 2;
    EXPECT_EQ(path, "/memory/" + std::string(state->files.begin()->first));
    EXPECT_TRUE(std::regex_match(state->files.begin()->first,
                                 std::regex(R"(update-\d{8}T\d{6}\.\d{3}Z\.jsonl)")));

    // Times are microseconds from the start, never going back; a fold spans its first to last.
    std::smatch m;
    int64_t previous = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        ASSERT_TRUE(std::regex_search(lines[i], m, std::regex(R"("t":(\d+))")));
        EXPECT_GE(std::stoll(m[1]), previous);
        previous = std::stoll(m[1]);
    }
    // lines[5] is the folded line of the three reads of a, so its "until" must not come before its
    // "t".
    ASSERT_TRUE(std::regex_search(lines[5], m, std::regex(R"("t":(\d+).*"until":(\d+))")));
    EXPECT_LE(std::stoll(m[1]), std::stoll(m[2]));
}

TEST_F(RecorderTest, AReportOfZerosKeepsItsLength) {
    const uint8_t zeros[64] = {};
    recorder.startUpdate(header());
    recorder.reportRead(zeros, sizeof zeros);
    // A written report of length zero gives an empty hex and no len field, unlike the 64 zero
    // bytes read above.
    recorder.reportWritten(zeros, 0);
    recorder.endUpdate("success");
    const std::vector<std::string> lines = onlyFile();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(timeless(lines[1]), R"({"ev":"in","hex":"","len":64})");
    EXPECT_EQ(timeless(lines[2]), R"({"ev":"out","hex":""})");
}

TEST_F(RecorderTest, RecordsNothingOutsideAnUpdateAndOnlyATailAfterItsEnd) {
    const uint8_t report[] = {0x42};
    // Before startUpdate, events must leave no file at all.
    recorder.reportWritten(report, sizeof report);
    recorder.phaseEntered("idle");
    EXPECT_TRUE(recorder.flush(kFlushWait));
    EXPECT_TRUE(state->files.empty());

    recorder.startUpdate(header());
    recorder.endUpdate("success");
    // Writes after the end are recorded only for a short tail: 100 writes must give fewer than 40
    // lines.
    for (int i = 0; i < 100; ++i) recorder.reportWritten(report, sizeof report);
    const std::vector<std::string> lines = onlyFile();
    // The header, the end and the box and closing frames after it, not an endless keep-alive.
    EXPECT_GT(lines.size(), 2u);
    EXPECT_LT(lines.size(), 40u);
}

TEST_F(RecorderTest, AFailingDiskStopsTheRecordingOnceAndTheNextUpdateTriesAgain) {
    const uint8_t report[] = {0x42};
    // One write succeeds and every later one fails, so the recording stops early in the update.
    state->writesBeforeFailure = 1;
    recorder.startUpdate(header());
    recorder.reportWritten(report, sizeof report);
    ASSERT_TRUE(recorder.flush(kFlushWait));
    // Three more writes and flushes must not repeat the stop message: the trace shows it exactly
    // once.
    for (int i = 0; i < 3; ++i) {
        recorder.reportWritten(report, sizeof report);
        ASSERT_TRUE(recorder.flush(kFlushWait));
    }
    EXPECT_EQ(recorder.endUpdate("success"), "") << "the end names no recording that stopped";
    EXPECT_EQ(trace.containing("recording stopped").size(), 1u);
    EXPECT_EQ(trace.containing("recording stopped: write failed: No space left on device").size(),
              1u);

    // The disk works again, so the next update must make a recording and return its path.
    state->writesBeforeFailure = SIZE_MAX;
    recorder.startUpdate(header());
    EXPECT_NE(recorder.endUpdate("success"), "");
    EXPECT_TRUE(recorder.flush(kFlushWait));
}

TEST_F(RecorderTest, AFolderThatCannotBeMadeIsSaidOnce) {
    // Create fails at once, and the error text has to reach the trace once.
    state->createError = "cannot make /memory: Not a directory";
    recorder.startUpdate(header());
    const uint8_t report[] = {0x42};
    recorder.reportWritten(report, sizeof report);
    EXPECT_TRUE(recorder.flush(kFlushWait));
    EXPECT_EQ(recorder.endUpdate("success"), "");
    EXPECT_EQ(trace.containing("recording stopped: cannot make /memory: Not a directory").size(),
              1u);
}

TEST_F(RecorderTest, ReportsFromManyThreadsAreAllRecorded) {
    constexpr int kThreads = 3;
    constexpr int kReports = 2000;
    recorder.startUpdate(header());
    std::vector<std::thread> threads;
    // Thread 0 writes and threads 1 and 2 read. The bytes hold t and i, so no two reads from one
    // thread are the same; every report gets its own line and 3 × 2000 = 6000 lines are expected.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([this, t] {
            for (int i = 0; i < kReports; ++i) {
                const uint8_t report[] = {uint8_t(t), uint8_t(i), uint8_t(i >> 8)};
                if (t == 0)
                    recorder.reportWritten(report, sizeof report);
                else
                    recorder.reportRead(report, sizeof report);
            }
        });
    for (std::thread& thread : threads) thread.join();
    recorder.endUpdate("success");
    std::size_t reports = 0;
    for (const std::string& line : onlyFile())
        if (line.find(R"("ev":"out")") != std::string::npos ||
            line.find(R"("ev":"in")") != std::string::npos)
            ++reports;
    EXPECT_EQ(reports, std::size_t(kThreads * kReports));
}

// The disk folder and the choice of the state folder.
class RecordingFolderTest : public ::testing::Test {
protected:
    RecordingFolderTest() {
        // mkdtemp fills in the XXXXXX, so root names the folder that was made.
        std::string pattern = std::filesystem::temp_directory_path() / "recorder-XXXXXX";
        EXPECT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
    }
    ~RecordingFolderTest() override { std::filesystem::remove_all(root); }
    std::filesystem::path root;
};

TEST_F(RecordingFolderTest, TheNewestTenRecordingsAreKeptAndOtherFilesLeftAlone) {
    const std::filesystem::path folder = root / "deep" / "dsp-updater";
    std::filesystem::create_directories(folder);
    auto touch = [&](const std::string& name) { std::ofstream file(folder / name); };
    // Names sort by the number i: i=3 gives "update-20200100T000030.000Z.jsonl" and i=11 gives
    // "update-20200101T000010.000Z.jsonl".
    for (int i = 0; i < 12; ++i)
        touch("update-2020010" + std::to_string(i / 10) + "T0000" + std::to_string(i % 10) +
              "0.000Z.jsonl");
    touch("notes.txt");
    {
        Recorder recorder;
        recorder.setFolder(os::DiskFolder(folder));
        recorder.startUpdate(header());
        const std::string path = recorder.endUpdate("success");
        ASSERT_TRUE(recorder.flush(kFlushWait));
        EXPECT_EQ(std::filesystem::path(path).parent_path(), folder);
        EXPECT_TRUE(std::filesystem::exists(path));
        // The recording must be readable and writable by its owner only.
        EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    // There are 12 old recordings plus 1 new one; keeping 10 removes i=0, 1 and 2. With notes.txt
    // that leaves 11 names, and names[1] is i=3.
    ASSERT_EQ(names.size(), 11u);
    EXPECT_EQ(names.front(), "notes.txt");
    EXPECT_EQ(names[1], "update-20200100T000030.000Z.jsonl") << "the three oldest are gone";
}

TEST_F(RecordingFolderTest, TheFolderIsMadeWhenTheFirstRecordingIs) {
    // Neither folder exists yet, so the recorder has to make both levels before it writes.
    const std::filesystem::path folder = root / "a" / "b";
    Recorder recorder;
    recorder.setFolder(os::DiskFolder(folder));
    recorder.startUpdate(header());
    const std::string path = recorder.endUpdate("success");
    ASSERT_TRUE(recorder.flush(kFlushWait));
    std::ifstream in(path);
    std::string first;
    std::getline(in, first);
    EXPECT_NE(first.find(R"("format":"dsp-updater-recording")"), std::string::npos);
}

TEST(StateFolder, FollowsTheBaseDirectoryRules) {
    struct Case {
        const char* xdgStateHome;  // nullptr: unset
        const char* home;
        const char* expected;
    };
    // An absolute XDG_STATE_HOME is used as given. A relative or empty one is ignored in favour of
    // HOME/.local/state. With neither set the result is empty.
    const Case cases[] = {
        {"/x/state", "/home/u", "/x/state/prog"},
        {nullptr, "/home/u", "/home/u/.local/state/prog"},
        {"relative/state", "/home/u", "/home/u/.local/state/prog"},
        {"", "/home/u", "/home/u/.local/state/prog"},
        {nullptr, nullptr, ""},
    };
    // Saved so that the cases below do not leave the test process with changed variables.
    const std::string savedState = getenv("XDG_STATE_HOME") ? getenv("XDG_STATE_HOME") : "";
    const std::string savedHome = getenv("HOME") ? getenv("HOME") : "";
    for (const Case& c : cases) {
        c.xdgStateHome ? setenv("XDG_STATE_HOME", c.xdgStateHome, 1) : unsetenv("XDG_STATE_HOME");
        c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
        EXPECT_EQ(os::StateFolder("prog"), c.expected)
            << (c.xdgStateHome ? c.xdgStateHome : "(unset)");
    }
    savedState.empty() ? unsetenv("XDG_STATE_HOME")
                       : setenv("XDG_STATE_HOME", savedState.c_str(), 1);
    // HOME is set again even if it was saved empty.
    setenv("HOME", savedHome.c_str(), 1);
}

TEST(RecordingHeader, NamesTheImagesAndTheTimingInForce) {
    UpdateTiming timing;
    timing.gateFastMs = 7;
    // One HEX line and one word are enough to check the digests and the device name.
    const char* lines[] = {":00000001FF"};
    const uint32_t words[] = {0x01020304};
    const RecordingHeader h =
        MakeRecordingHeader(timing, HexTable{lines, 1}, WordTable{words, 1}, kBootLoaderProductId);
    // FNV-1a 64 of ":00000001FF\n" and of 04 03 02 01, worked out apart from the code.
    EXPECT_EQ(h.mcuDigest, 0x79ce0fc0bbe8e114ULL);
    EXPECT_EQ(h.dspDigest, 0xb345225e3644edb5ULL);
    EXPECT_EQ(h.device, "boot");
    EXPECT_EQ(h.timing.front(), (std::pair<std::string, int>{"gate_fast_ms", 7}));
    // The header lists ten timing entries, and the first one carries the changed gateFastMs.
    EXPECT_EQ(h.timing.size(), 10u);
}

}  // namespace
