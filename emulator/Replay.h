// What a replaying device does, worked out from a recording before the replay starts: the
// steps it takes on its own from the attachment on, and for each output report the recording
// holds, the steps that followed it there, timed from it.
#pragma once

#include <chrono>
#include <vector>

#include "emulator/Recording.h"

namespace emu {

struct ReplayStep {
    enum class What { Send, Leave, Appear };
    What what = What::Send;
    std::chrono::microseconds after{0};
    Bytes report;        // Send
    uint32_t count = 1;  // Send: so many times, spread evenly over span
    std::chrono::microseconds span{0};
    Personality as = Personality::RunMode;  // Appear
};

struct ReplayAnswer {
    Bytes output;  // the output report recorded
    int line = 0;
    std::vector<ReplayStep> steps;
};

struct ReplayScript {
    std::vector<ReplayStep> atStart;
    std::vector<ReplayAnswer> answers;  // one per output report, in order
};

ReplayScript MakeReplayScript(const Recording& recording);

}  // namespace emu
