// A recording of each update's traffic, so that a failure at a user's desk can be played back
// by the emulated device at the bench: every output report written and input report read with
// its time, the device's arrivals and removals, the reply gate's openings, the phases and the
// boxes, as JSON lines in the user's state folder, one file per update, the newest few kept.
//
// The calls come from the main thread, the link worker and the read threads; none of them
// waits for the disk. Entries are formatted as they are queued and written by a line writer's
// own thread, and a write that fails ends the recording (the trace says so once), never the
// update.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "images/Images.h"
#include "platform/os/Files.h"
#include "platform/os/LineWriter.h"

struct UpdateTiming;

constexpr int kRecordingFormatVersion = 1;
constexpr std::size_t kRecordingsKept = 10;
constexpr const char* kRecordingPrefix = "update-";
constexpr const char* kRecordingSuffix = ".jsonl";

// What the header of a recording says about the updater that made it.
struct RecordingHeader {
    std::string updaterVersion;
    uint64_t mcuDigest = 0;  // FNV-1a (64 bits) of the MCU image's HEX lines, each ended by \n
    uint64_t dspDigest = 0;  // FNV-1a (64 bits) of the DSP words, little-endian
    std::vector<std::pair<std::string, int>> timing;  // name, milliseconds
    std::string device;  // the mode of the device held at the start: "run", "boot" or "none"
};

RecordingHeader MakeRecordingHeader(const UpdateTiming& timing, const HexTable& mcu,
                                    const WordTable& dsp, uint16_t productId);

class Recorder {
public:
    Recorder();
    ~Recorder() = default;
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Where recordings go; without a folder nothing is recorded.
    void setFolder(std::unique_ptr<os::Folder> folder);

    // Main thread.
    void startUpdate(const RecordingHeader& header);
    // The path of the update's recording, or empty when there is none. A few entries after the
    // end (the box, the closing frames) still go to the same file.
    std::string endUpdate(const std::string& result);
    void deviceArrived(uint16_t vendorId, uint16_t productId);
    void deviceRemoved(uint16_t vendorId, uint16_t productId);
    void gateOpened();
    void phaseEntered(const std::string& phase);
    void boxShown(const std::string& text);

    // Any thread. Identical input reports in a row become one entry with a count and a span.
    void reportWritten(const uint8_t* bytes, std::size_t size);
    void reportRead(const uint8_t* bytes, std::size_t size);

    // Waits, at most timeout, until every entry so far is written (tests). A report being
    // folded is written as it stands; its repeats from then on start a new entry.
    bool flush(std::chrono::milliseconds timeout);

    enum class Kind { Out, In, Arrived, Removed, Gate, Phase, Box, End };
    struct Entry {
        Entry(Kind entryKind = Kind::Out, int64_t time = 0) : kind(entryKind), at(time) {}
        Kind kind;
        int64_t at;  // microseconds since the update started
        std::vector<uint8_t> bytes;
        std::string text;
        uint32_t count = 1;  // In: identical reports in a row, the last at until
        int64_t until = 0;
        uint16_t vendorId = 0;
        uint16_t productId = 0;
    };

private:
    using Clock = std::chrono::steady_clock;

    void add(Entry entry);
    void queue(os::LineWriter::Queue& lines, const Entry& entry);
    void queuePendingIn(os::LineWriter::Queue& lines);

    // Changed only while the writer's queue is held, so that they and what is queued agree.
    int tailLeft_ = 0;  // entries still taken after the end
    bool hasPendingIn_ = false;
    Entry pendingIn_;  // the input report being folded
    Clock::time_point startedAt_;
    std::string path_;
    std::shared_ptr<os::Folder> folder_;  // shared with the opening of a recording queued

    // Last, so that it writes what is queued before the rest goes.
    os::LineWriter writer_;
};
