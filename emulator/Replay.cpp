/*
 * Turns a recording into the script a replaying device follows, in one pass over its events in
 * order. Steps before the first output report go to atStart, timed from the start of the update.
 * Each output report opens an answer, and the steps after it are timed from that report.
 */
#include "emulator/Replay.h"

namespace emu {

namespace {

using Kind = RecordedEvent::Kind;
using Us = std::chrono::microseconds;

}  // namespace

ReplayScript MakeReplayScript(const Recording& recording) {
    ReplayScript script;
    std::vector<ReplayStep>* steps = &script.atStart;
    int64_t from = 0;
    for (const RecordedEvent& event : recording.events) {
        ReplayStep step;
        step.after = Us(event.at - from);
        switch (event.kind) {
            case Kind::Output:
                script.answers.push_back({event.bytes, event.line, {}});
                // This is re-pointed after every push to answers, because that push may move
                // earlier answers. From here on, delays count from this report: an input at 1500
                // after an output at 1000 waits 500 microseconds.
                steps = &script.answers.back().steps;
                from = event.at;
                continue;
            case Kind::Input:
                step.report = event.bytes;
                step.count = event.count;
                step.span = Us(event.until - event.at);
                break;
            case Kind::Arrived:
                step.what = ReplayStep::What::Appear;
                step.as = event.mode;
                break;
            case Kind::Removed: step.what = ReplayStep::What::Leave; break;
            case Kind::Gate:
            case Kind::Phase:
            case Kind::Box:
            case Kind::End: continue;  // the updater's side: nothing for the device to do
        }
        steps->push_back(std::move(step));
    }
    return script;
}

}  // namespace emu
