// A recording of an update, as the updater writes it (JSON lines: a header, then one event a
// line), read from the device's side so that the device can play its part again. The emulator
// reads the format with its own code: a mistake in the updater's writer shows as a file this
// reader refuses or a replay that diverges, not as a mistake shared by both.
//
// A recording is input like any other: every line, field, number and byte string is checked,
// and a file that breaks a rule is refused with the number of the line that broke it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/Emulator.h"

namespace emu {

constexpr int kRecordingVersion = 1;
// Bounds on what a recording may hold; beyond them the file is refused.
constexpr std::size_t kMaxRecordingBytes = std::size_t(64) << 20;
constexpr std::size_t kMaxRecordingLine = 64 * 1024;
constexpr std::size_t kMaxRecordedReport = 4096;   // a uhid record's data
constexpr uint32_t kMaxRecordedRepeats = 1000000;  // identical input reports in one line
constexpr int64_t kMaxRecordedTimeUs = int64_t(7) * 24 * 3600 * 1000000;  // a week

struct RecordedEvent {
    enum class Kind { Output, Input, Arrived, Removed, Gate, Phase, Box, End };
    Kind kind = Kind::Output;
    int line = 0;        // in the file, from 1
    int64_t at = 0;      // microseconds since the update started
    Bytes bytes;         // Output (report ID first) and Input
    uint32_t count = 1;  // Input: this report so many times in a row, the last at until
    int64_t until = 0;
    Personality mode = Personality::RunMode;  // Arrived, Removed
    std::string text;                         // Phase, Box, End
};

struct Recording {
    std::optional<Personality> device;  // the device attached when the update started
    std::vector<RecordedEvent> events;
};

// False, with "line N: what is wrong" in error, for anything but a whole, valid recording.
bool ParseRecording(std::string_view text, Recording* recording, std::string* error);
// The same, from a file; the error then starts with the path.
bool LoadRecording(const std::string& path, Recording* recording, std::string* error);

// Output reports as the updater meant them: the bytes after the last non-zero one carry no
// meaning (a short frame is padded with zeros to the report's length).
bool SameReport(const Bytes& recorded, const uint8_t* received, std::size_t size);

}  // namespace emu
