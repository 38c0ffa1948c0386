// The update's bounded waits on a clock the test moves, with the updater's own timing: for each
// phase and time waited, nothing, a text that says what is awaited, or the box of a wait that ran
// out.
#include <gtest/gtest.h>

#include "app/Texts.h"
#include "app/UpdateWatch.h"
#include "tests/support/TraceLines.h"

namespace {

using Clock = UpdateWatch::Clock;
using Kind = UpdateWatch::Verdict::Kind;
using Ms = std::chrono::milliseconds;

// The members are constructed in declaration order, so trace is already in place before the watch
// is built. The watch reads time only through the lambda over now, so each test controls time
// entirely by adding to now.
struct Rig {
    harness::TraceLines trace;
    // The timing is default-constructed, so the waits checked below are the contract values: a
    // 5600 ms ISP reply, 30000 ms for Start Program, 35000 ms for parameters and the reset
    // request, 70000 ms for DSP, and 40000 ms for each arrival.
    UpdateTiming timing;
    // Every expectation below is relative: a row enters a phase and then adds its wait to now, so
    // the starting point of one hour never appears in any result.
    Clock::time_point now{std::chrono::hours(1)};
    // The lambda captures this, so a Rig must stay where it was built; every test therefore
    // constructs its Rig in place and never copies it.
    UpdateWatch watch{timing, [this] { return now; }};
};

// This builds the text shown while waiting, with whole seconds. For example,
// waiting(text::kWaitingForReply, 5) gives "Waiting for the device to answer (5 s)". The rows
// expect 5 for 5619 ms, so the count is truncated, not rounded.
std::string waiting(const char* what, int seconds) {
    return std::string(what) + " (" + std::to_string(seconds) + " s)";
}

TEST(UpdateWatch, EachPhaseShowsItsWaitAndEndsItWithItsBox) {
    UpdateSight reply;  // a frame in flight
    reply.replyAwaited = true;
    UpdateSight runMode;  // the device came back running its firmware
    runMode.holdsRunMode = true;
    UpdateSight bootLoader;
    bootLoader.holdsBootLoader = true;
    UpdateSight isp;  // an ISP frame behind its 20 ms gate
    // Waiting for an ISP answer starts only after the gate closes, so the limit is 20 + 5600 =
    // 5620 ms. At 5619 ms the wait text still shows 5 s; at 5620 ms the wait has run out.
    isp.gateMs = 20;
    // Starting from the ISP sight keeps everything but the gate. The 1000 ms gate plus the 30000
    // ms Start Program limit gives 31000 ms, so the wait runs out at 31000 ms and still shows 30 s
    // at 30999 ms.
    UpdateSight startProgram = isp;
    startProgram.gateMs = 1000;
    startProgram.startProgramStep = true;
    const UpdateSight nothing;

    // A plain wait shows no text until 2000 ms have passed (1999 ms gives nothing). A device seen
    // in the other mode is reported at 0 ms, but only after noteOtherMode: the same run-mode sight
    // without that call gives nothing at 0 ms.
    struct Row {
        const char* name;
        UpdatePhase phase;
        const UpdateSight& sight;
        bool otherModeSeen;
        int waitedMs;
        Kind kind;
        std::string text;
    } rows[] = {
        {"idle waits for nothing", UpdatePhase::Idle, nothing, false, 100000, Kind::Nothing, ""},
        {"a short wait is not shown", UpdatePhase::ReadingParameters, nothing, false, 1999,
         Kind::Nothing, ""},
        {"the reset request's answer", UpdatePhase::AwaitingBootLoader, reply, false, 2000,
         Kind::ShowText, waiting(text::kWaitingForReply, 2)},
        {"the reset request unanswered", UpdatePhase::AwaitingBootLoader, reply, false, 35000,
         Kind::RanOut, text::kNoAnswerToResetRequest},
        {"the boot loader's arrival", UpdatePhase::AwaitingBootLoader, nothing, false, 39999,
         Kind::ShowText, waiting(text::kWaitingForBootLoader, 39)},
        {"no boot loader", UpdatePhase::AwaitingBootLoader, nothing, false, 40000, Kind::RanOut,
         text::kBootLoaderDidNotAppear},
        {"back running: said at once", UpdatePhase::AwaitingBootLoader, runMode, true, 0,
         Kind::ShowText, waiting(text::kWaitingForBootLoader, 0)},
        {"back running to the end", UpdatePhase::AwaitingBootLoader, runMode, true, 40000,
         Kind::RanOut, text::kRestartedWithoutBootLoader},
        {"running but never gone: no hurry", UpdatePhase::AwaitingBootLoader, runMode, false, 0,
         Kind::Nothing, ""},
        {"an ISP answer within gate and bound", UpdatePhase::ProgrammingMcu, isp, false, 5619,
         Kind::ShowText, waiting(text::kWaitingForReply, 5)},
        {"an ISP answer after gate and bound", UpdatePhase::ProgrammingMcu, isp, false, 5620,
         Kind::RanOut, text::kNoAnswerDuringMcu},
        {"Start Program erases the flash", UpdatePhase::ProgrammingMcu, startProgram, false, 30999,
         Kind::ShowText, waiting(text::kWaitingForReply, 30)},
        {"Start Program unanswered", UpdatePhase::ProgrammingMcu, startProgram, false, 31000,
         Kind::RanOut, text::kNoAnswerDuringMcu},
        {"the firmware's return", UpdatePhase::AwaitingRunMode, nothing, false, 2000,
         Kind::ShowText, waiting(text::kWaitingForRunMode, 2)},
        {"no firmware", UpdatePhase::AwaitingRunMode, nothing, false, 40000, Kind::RanOut,
         text::kRunModeDidNotReturn},
        {"still the boot loader: said at once", UpdatePhase::AwaitingRunMode, bootLoader, false, 0,
         Kind::ShowText, waiting(text::kWaitingForRunMode, 0)},
        {"still the boot loader to the end", UpdatePhase::AwaitingRunMode, bootLoader, false, 40000,
         Kind::RanOut, text::kFirmwareDidNotStart},
        {"a parameter row unanswered", UpdatePhase::ReadingParameters, nothing, false, 35000,
         Kind::RanOut, text::kNoAnswerDuringParameters},
        {"about to program the DSP", UpdatePhase::AwaitingDsp, nothing, false, 69999,
         Kind::ShowText, waiting(text::kWaitingForReply, 69)},
        {"a DSP block unanswered", UpdatePhase::ProgrammingDsp, nothing, false, 70000, Kind::RanOut,
         text::kNoAnswerDuringDsp},
        {"closing unanswered", UpdatePhase::Closing, nothing, false, 70000, Kind::RanOut,
         text::kNoAnswerDuringDsp},
    };
    // Each row gets a fresh Rig, so no phase, mark or time carries over between rows. The steps
    // are always enter, then noteOtherMode if the row asks for it, then the time passes, then a
    // single tick.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig;
        rig.watch.enter(row.phase);
        if (row.otherModeSeen) rig.watch.noteOtherMode();
        rig.now += Ms(row.waitedMs);
        const UpdateWatch::Verdict verdict = rig.watch.tick(row.sight);
        EXPECT_EQ(verdict.kind, row.kind);
        EXPECT_EQ(verdict.text, row.text);
    }
}

// Any progress writes a frame: a reply wait counts from the last one, not from the phase's start.
TEST(UpdateWatch, AReplyWaitCountsFromTheLastFrameWritten) {
    // The phase has been running 60000 + 69999 ms by the first tick, far past its 70000 ms limit,
    // yet the wait text still shows. The limit is counted only from the write, and it runs out
    // exactly 70000 ms after that write.
    Rig rig;
    rig.watch.enter(UpdatePhase::ProgrammingDsp);
    rig.now += Ms(60000);
    rig.watch.noteWrite();
    rig.now += Ms(69999);
    EXPECT_EQ(rig.watch.tick({}).kind, Kind::ShowText);
    rig.now += Ms(1);
    EXPECT_EQ(rig.watch.tick({}).kind, Kind::RanOut);
}

// A new phase starts its waits afresh, and forgets a run-mode device seen in the one before.
TEST(UpdateWatch, EnteringAPhaseRestartsItsWait) {
    // The first wait has used 30000 ms and has a run-mode mark when the phase is entered again.
    // The tick then shows 10 s, not 40 s. At 40000 ms after the second entry, the wait ends with
    // kBootLoaderDidNotAppear, not kRestartedWithoutBootLoader, because the mark was dropped.
    Rig rig;
    UpdateSight runMode;
    runMode.holdsRunMode = true;
    rig.watch.enter(UpdatePhase::AwaitingBootLoader);
    rig.watch.noteOtherMode();
    rig.now += Ms(30000);
    rig.watch.enter(UpdatePhase::AwaitingBootLoader);
    rig.now += Ms(10000);
    EXPECT_EQ(rig.watch.tick(runMode).text, waiting(text::kWaitingForBootLoader, 10));
    rig.now += Ms(30000);
    EXPECT_EQ(rig.watch.tick(runMode).text, text::kBootLoaderDidNotAppear);
}

// A wait text stands over the step under way; when the device answers, or the wait runs out,
// that step's text comes back.
TEST(UpdateWatch, TheStepUnderAWaitTextComesBack) {
    // Setting sight.stepText to each verdict's text stands in for the display showing it. A tick
    // returns ShowText only when its text differs from what is shown, so the repeated 4 s text
    // gives nothing. stepBack and the restored text are both the "Parameter Data" shown before the
    // first wait text.
    for (bool runsOut : {false, true}) {
        SCOPED_TRACE(runsOut ? "ran out" : "answered");
        Rig rig;
        UpdateSight sight;
        sight.stepText = "Parameter Data";
        rig.watch.enter(UpdatePhase::ReadingParameters);
        rig.now += Ms(3000);
        UpdateWatch::Verdict verdict = rig.watch.tick(sight);
        ASSERT_EQ(verdict.kind, Kind::ShowText);
        sight.stepText = verdict.text;
        rig.now += Ms(1000);
        verdict = rig.watch.tick(sight);
        EXPECT_EQ(verdict.text, waiting(text::kWaitingForReply, 4)) << "the seconds go on";
        sight.stepText = verdict.text;
        EXPECT_EQ(rig.watch.tick(sight).kind, Kind::Nothing) << "the same text again";
        // 44000 ms is past the 35000 ms parameter limit, so the wait runs out and gives back the
        // step text it covered.
        if (runsOut) {
            rig.now += Ms(40000);
            verdict = rig.watch.tick(sight);
            EXPECT_EQ(verdict.kind, Kind::RanOut);
            EXPECT_EQ(verdict.stepBack, "Parameter Data");
        } else {
            // The write ends the reply wait, so the next tick restores the step text, and the tick
            // after that gives nothing because that text is already shown.
            rig.watch.noteWrite();
            verdict = rig.watch.tick(sight);
            EXPECT_EQ(verdict.kind, Kind::ShowText);
            EXPECT_EQ(verdict.text, "Parameter Data");
            EXPECT_EQ(rig.watch.tick(sight).kind, Kind::Nothing) << "shown once";
        }
    }
}

// A step that sets its own text while a wait text is shown is the one the wait stands over next.
TEST(UpdateWatch, AStepTextSetDuringAWaitIsTheOneRestored) {
    Rig rig;
    UpdateSight sight;
    sight.stepText = "Parameter Data";
    rig.watch.enter(UpdatePhase::ReadingParameters);
    rig.now += Ms(3000);
    ASSERT_EQ(rig.watch.tick(sight).kind, Kind::ShowText);
    // After noteStepText, the next tick takes the sight's current text, "DSP Program", as the step
    // under the wait. It then shows the wait text again over that step, and that step is what
    // stepBack returns when the wait runs out at 44000 ms.
    rig.watch.noteStepText();
    sight.stepText = "DSP Program";
    rig.now += Ms(1000);
    ASSERT_EQ(rig.watch.tick(sight).kind, Kind::ShowText);
    rig.now += Ms(40000);
    EXPECT_EQ(rig.watch.tick(sight).stepBack, "DSP Program");
}

// The trace tells each phase, a wait that ran out, and the update's length and frames sent.
TEST(UpdateWatch, TracesThePhasesTheTimeOutAndTheSummary) {
    // traceStart(false) gives the run-mode opening line. The two noteWrite calls make the "2
    // frames sent" in the summary. The time-out at 35000 ms is the parameter limit, reported to
    // one decimal place. missingInOrder returns an empty string only when every listed line
    // appears in this order.
    Rig rig;
    rig.watch.traceStart(false);
    rig.watch.enter(UpdatePhase::AwaitingBootLoader);
    rig.watch.noteWrite();
    rig.watch.noteWrite();
    rig.watch.enter(UpdatePhase::ReadingParameters);
    rig.watch.enter(UpdatePhase::ReadingParameters);  // no change: no line
    rig.now += Ms(35000);
    ASSERT_EQ(rig.watch.tick({}).kind, Kind::RanOut);
    rig.watch.traceEnd("failed");
    EXPECT_EQ(rig.trace.missingInOrder({
                  "update started with the device in run mode",
                  "phase: waiting for the boot loader",
                  "phase: reading the parameters",
                  "time-out: Waiting for the device to answer, nothing after 35.0 s",
                  "update ended: failed; 35.0 s, 2 frames sent",
              }),
              "");
    // The second ReadingParameters entry changed nothing, so only two phase lines may appear in
    // the trace.
    EXPECT_EQ(rig.trace.containing("phase: ").size(), 2u);
}

TEST(UpdateWatch, SucceedsOnlyWithEveryPartDone) {
    struct Row {
        const char* name;
        // This is a pointer to one bool field of Done, so a single loop can clear each required
        // part in turn with done.*row.part.
        bool UpdateWatch::Done::*part;
    } rows[] = {
        {"mcu image incomplete", &UpdateWatch::Done::mcuImageComplete},
        {"mcu not programmed", &UpdateWatch::Done::mcuProgrammed},
        {"parameters not read", &UpdateWatch::Done::parametersRead},
        {"dsp not programmed", &UpdateWatch::Done::dspProgrammed},
    };
    Rig rig;
    // The baseline leaves one of Done's five fields false and still expects success, so that field
    // is not one that succeeded requires. Each row then clears one of the four named parts from
    // that same baseline and expects failure.
    rig.watch.done = {true, false, true, true, true};
    EXPECT_TRUE(rig.watch.succeeded());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UpdateWatch::Done done = {true, false, true, true, true};
        done.*row.part = false;
        rig.watch.done = done;
        EXPECT_FALSE(rig.watch.succeeded());
    }
}

}  // namespace
