// Reads arbitrary bytes as a recording. A file the reader takes must keep every promise the
// replay relies on: times in order and in range, reports and repeats within their bounds; one
// it refuses must say on which line. Either way the replay's script is made from what was read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "emulator/Recording.h"
#include "emulator/Replay.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void checkAccepted(const emu::Recording& recording) {
    int64_t previous = 0;
    int previousLine = 1;
    for (const emu::RecordedEvent& event : recording.events) {
        check(event.at >= previous && event.at <= emu::kMaxRecordedTimeUs);
        check(event.line > previousLine);
        check(event.bytes.size() <= emu::kMaxRecordedReport);
        check(event.count >= 1 && event.count <= emu::kMaxRecordedRepeats);
        if (event.kind == emu::RecordedEvent::Kind::Input)
            check(event.until >= event.at && event.until <= emu::kMaxRecordedTimeUs);
        previous = event.at;
        previousLine = event.line;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(bytes), size);
    emu::Recording recording;
    std::string error;
    if (emu::ParseRecording(text, &recording, &error))
        checkAccepted(recording);
    else
        check(error.rfind("line ", 0) == 0 || error.rfind("larger than", 0) == 0);
    const emu::ReplayScript script = emu::MakeReplayScript(recording);
    for (const emu::ReplayAnswer& answer : script.answers)
        for (const emu::ReplayStep& step : answer.steps) check(step.after.count() >= 0);
    return 0;
}
