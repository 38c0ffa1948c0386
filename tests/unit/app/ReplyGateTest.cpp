// The reply gate on a clock the test moves: when it opens, which report it keeps meanwhile, and
// which answer it passes over as a stale repeat.
#include <gtest/gtest.h>

#include <vector>

#include "app/ReplyGate.h"

namespace {

using Clock = ReplyGate::Clock;
using Ms = std::chrono::milliseconds;
using Us = std::chrono::microseconds;

// A gate on a clock of its own, recording each arming of the window's timer.
struct Rig {
    std::atomic<bool> rxEnabled{false};
    Clock::time_point now{};
    std::vector<int> armed;
    ReplyGate gate{rxEnabled, [this](int ms) { armed.push_back(ms); }, [this] { return now; }};
};

// A boot loader's reply report echoing sum, told apart from others by tag.
ReplyGate::Report reply(uint32_t sum, uint8_t tag) {
    ReplyGate::Report report{};
    for (int i = 0; i < 4; ++i) report[std::size_t(i)] = uint8_t(sum >> (8 * i));
    report[4] = tag;
    return report;
}

TEST(ReplyGate, NeverOpensBeforeItsWholeIntervalHasPassedSinceTheWrite) {
    struct Row {
        int intervalMs;
        Clock::duration tickAfterWrite;
        int waitMs;  // 0: open
    } rows[] = {
        {20, Ms(0), 20},   {20, Ms(5), 15},   {20, Us(19100), 1},    {20, Ms(20), 0},
        {200, Ms(199), 1}, {200, Ms(350), 0}, {1000, Us(999001), 1}, {1000, Ms(1000), 0},
    };
    for (const Row& row : rows) {
        const auto tickUs = std::chrono::duration_cast<Us>(row.tickAfterWrite).count();
        SCOPED_TRACE(testing::Message()
                     << row.intervalMs << " ms gate, tick after " << tickUs << " us");
        Rig rig;
        rig.gate.expect(row.intervalMs);
        rig.now += Ms(3);  // the hand-over to the link takes a while: the write counts
        rig.gate.noteWrite();
        EXPECT_EQ(rig.armed, std::vector<int>{row.intervalMs});
        rig.now += row.tickAfterWrite;
        EXPECT_EQ(rig.gate.open().waitMs, row.waitMs);
        EXPECT_EQ(rig.rxEnabled.load(), row.waitMs == 0);
    }
}

// Only the first write after expect starts an interval: a later frame's write (a keep-alive,
// a queued command) neither arms the timer again nor moves the opening.
TEST(ReplyGate, OnlyTheExpectedFramesWriteArmsTheTimer) {
    Rig rig;
    rig.gate.expect(20);
    rig.gate.noteWrite();
    rig.now += Ms(15);
    rig.gate.noteWrite();
    EXPECT_EQ(rig.armed, std::vector<int>{20});
    rig.now += Ms(5);
    EXPECT_EQ(rig.gate.open().waitMs, 0);
}

TEST(ReplyGate, KeepsTheNewestReportThatComesWhileClosedAndHandsItOverOnOpening) {
    const ReplyGate::Report older = reply(1, 1), newer = reply(2, 2);
    struct Row {
        const char* name;
        bool olderBeforeWrite;  // else both come after the write
        bool throughWindow;     // reached the window (keep) rather than stopped on the read thread
    } rows[] = {
        {"both after the write, on the read thread", false, false},
        {"one before the write returned", true, false},
        {"through the window", false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig;
        auto arrive = [&](const ReplyGate::Report& report) {
            if (row.throughWindow)
                rig.gate.keep(report.data());
            else
                EXPECT_FALSE(rig.gate.pass(report.data(), report.size()));
        };
        rig.gate.expect(20);
        if (row.olderBeforeWrite) arrive(older);
        rig.gate.noteWrite();
        if (!row.olderBeforeWrite) arrive(older);
        arrive(newer);
        EXPECT_FALSE(rig.rxEnabled.load());
        rig.now += Ms(20);
        const ReplyGate::Opening opening = rig.gate.open();
        ASSERT_TRUE(opening.early.has_value());
        EXPECT_EQ(*opening.early, newer);
        EXPECT_TRUE(rig.gate.pass(older.data(), older.size()));  // open: everything passes
    }
}

TEST(ReplyGate, AShortEarlyReportIsZeroPadded) {
    Rig rig;
    rig.gate.expect(20);
    rig.gate.noteWrite();
    const ReplyGate::Report full = reply(0xFFFFFFFF, 0xFF);
    rig.gate.pass(full.data(), full.size());
    const uint8_t shortReport[] = {7, 0, 0, 0, 9};
    rig.gate.pass(shortReport, sizeof shortReport);
    rig.now += Ms(20);
    EXPECT_EQ(rig.gate.open().early, reply(7, 9));
}

TEST(ReplyGate, KeepsNothingWhenNoAnswerIsAwaited) {
    const ReplyGate::Report report = reply(1, 1);
    struct Row {
        const char* name;
        void (*setUp)(ReplyGate& gate);
    } rows[] = {
        {"never expected", [](ReplyGate&) {}},
        {"a frame whose answer is never taken", [](ReplyGate& g) { g.expect(0); }},
        {"closed after the write",
         [](ReplyGate& g) {
             g.expect(20);
             g.noteWrite();
             g.close();
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig;
        row.setUp(rig.gate);
        EXPECT_FALSE(rig.gate.pass(report.data(), report.size()));
        rig.gate.keep(report.data());
        rig.now += Ms(1000);
        EXPECT_FALSE(rig.gate.open().early.has_value());
    }
}

TEST(ReplyGate, ClosingShutsAnOpenGate) {
    Rig rig;
    rig.gate.expect(20);
    rig.gate.noteWrite();
    rig.now += Ms(20);
    rig.gate.open();
    rig.gate.close();
    EXPECT_FALSE(rig.rxEnabled.load());
    const ReplyGate::Report report = reply(1, 1);
    EXPECT_FALSE(rig.gate.pass(report.data(), report.size()));
}

// The boot loader repeats its latest answer until the next frame reaches it.
TEST(ReplyGate, PassesOverAStaleRepeatOfTheAnswerLastTaken) {
    const ReplyGate::Report previous = reply(129, 2), current = reply(133, 3);
    Rig rig;
    rig.rxEnabled = true;
    EXPECT_TRUE(rig.gate.take(previous.data(), 129));
    EXPECT_FALSE(rig.rxEnabled.load()) << "one report per opening";
    struct Row {
        const char* name;
        const ReplyGate::Report& report;
        uint32_t frameSum;
        bool taken;
    } rows[] = {
        {"a late repeat of the previous answer", previous, 133, false},
        {"the answer to the new frame", current, 133, true},
        {"the same answer to a frame with the same sum", current, 133, true},
        {"a fresh answer with a wrong sum (its step fails)", reply(140, 4), 133, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        rig.rxEnabled = true;
        EXPECT_EQ(rig.gate.take(row.report.data(), row.frameSum), row.taken);
        EXPECT_EQ(rig.rxEnabled.load(), !row.taken);
    }
}

// A run that fails with its link kept leaves the boot loader repeating what it said last; so may
// another process. The next run's first frame must not take that repeat for its answer, even
// when it is the newest report at the opening and the answer comes later.
TEST(ReplyGate, ANewRunPassesOverWhatTheBootLoaderStillRepeatsFromBefore) {
    const ReplyGate::Report lastSaid = reply(0x151E, 4), answer = reply(0x81, 2);
    const uint32_t connectSum = 0x81;
    Rig rig;
    EXPECT_FALSE(rig.gate.pass(lastSaid.data(), lastSaid.size()));  // between runs
    rig.gate.startRun();
    rig.gate.expect(5);
    EXPECT_FALSE(rig.gate.pass(lastSaid.data(), lastSaid.size()));  // before the frame arrives
    rig.gate.noteWrite();
    rig.now += Ms(5);
    const ReplyGate::Opening opening = rig.gate.open();
    ASSERT_TRUE(opening.early);
    EXPECT_EQ(*opening.early, lastSaid);
    EXPECT_FALSE(rig.gate.take(opening.early->data(), connectSum));
    EXPECT_TRUE(rig.rxEnabled.load()) << "still waiting for the answer";
    EXPECT_TRUE(rig.gate.pass(answer.data(), answer.size()));
    EXPECT_TRUE(rig.gate.take(answer.data(), connectSum));

    // A boot loader that says something else first (a fresh answer with a wrong sum) still
    // fails the first frame: only the repeat of what came before is passed over.
    rig.gate.startRun();
    EXPECT_TRUE(rig.gate.take(reply(0x99, 7).data(), connectSum));
}

}  // namespace
