// The updater's own pacing and waits, as the device's contract sets them: the boot loader's reply
// gates, and reply bounds no shorter than the link's own first overdue report in each phase.
#include <gtest/gtest.h>

#include "app/Isp.h"

namespace {

TEST(Timing, DefaultsAreTheDevicesContract) {
    const UpdateTiming t;
    struct Row {
        const char* name;
        int value;
        int expected;
    } rows[] = {
        {"gate after a data frame with more image after it", t.gateFastMs, 20},
        {"gate after the last two data frames", t.gateSlowMs, 200},
        {"gate after Start Program", t.gateStartProgramMs, 1000},
        {"reply to the reset request: 7 periods of 5 s", t.resetRequestReplyMs, 35000},
        {"reply to an ISP frame: 7 periods of 800 ms", t.ispReplyMs, 5600},
        {"reply to Start Program, which erases the flash", t.startProgramReplyMs, 30000},
        {"parameter block: 7 periods of 5 s", t.parameterReplyMs, 35000},
        {"dsp block: 7 periods of 10 s", t.dspReplyMs, 70000},
        {"boot loader's arrival", t.bootLoaderArrivalMs, 40000},
        {"firmware's return", t.runModeReturnMs, 40000},
    };
    for (const Row& row : rows) EXPECT_EQ(row.value, row.expected) << row.name;
}

}  // namespace
