/*
 * Records each update as a JSON-lines file. The first line is a header with the updater version,
 * FNV-1a digests of both images, the device mode and the timing values. Each later line is one
 * entry, stamped in microseconds since the update started. All queueing goes through a held
 * LineWriter queue. A run of identical input reports is merged into one pending entry with a count
 * and an until time, and that entry is queued once anything else arrives. startUpdate opens a new
 * file named by the time and prunes older recordings. endUpdate writes the end entry and lets
 * kTailEntries more entries into the file before it closes.
 */
#include "app/Recorder.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "app/Isp.h"
#include "app/Trace.h"
#include "protocol/Codes.h"

#ifndef DSP_VERSION
#error "DSP_VERSION names the updater's version in each recording"
#endif

namespace {

using Kind = Recorder::Kind;
using Entry = Recorder::Entry;

// Entries after an update's end that still go to its file: its box and the closing commands.
constexpr int kTailEntries = 16;
// How often the writer looks at the queue when nothing asks it to hurry; a queue of
// wakeAtItems wakes it at once. The bounds are for a device that never stops sending different
// reports: the recording ends there.
constexpr os::LineWriter::Limits kWriterLimits = {
    .writeEvery = std::chrono::milliseconds(200),
    .wakeAtItems = 512,
    .maxQueuedItems = 100000,
    .maxFileBytes = std::size_t(16) << 20,
};

// These are the 64-bit FNV-1a offset basis and prime. fnv XORs the byte in first and then
// multiplies, which is the 1a order.
constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

uint64_t fnv(uint64_t hash, uint8_t byte) { return (hash ^ byte) * kFnvPrime; }

// Any product ID other than the boot loader's or run mode's, including 0 when no device is
// attached, is recorded as "none".
std::string modeOf(uint16_t productId) {
    if (productId == kBootLoaderProductId) return "boot";
    if (productId == kRunModeProductId) return "run";
    return "none";
}

// Writes exactly `digits` lowercase nibbles, high nibble first and zero-padded, and drops any
// higher bits: 0x1A with 4 digits gives "001a".
void appendHex(std::string& out, uint64_t value, int digits) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out += kDigits[(value >> shift) & 0xF];
}

// A JSON string: quotes, backslashes and control characters escaped, other bytes as they are.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            out += "\\u00";
            appendHex(out, byte, 2);
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string field(const char* name, const std::string& jsonValue) {
    return std::string(",\"") + name + "\":" + jsonValue;
}

// A report's bytes up to its last non-zero one, and its length when zeros were left out: most
// reports are a short frame padded with zeros, and a recording should stay small.
std::string reportFields(const std::vector<uint8_t>& bytes) {
    // Trailing zero bytes are cut. For a 64-byte report 01 02 followed by 62 zeros, the fields are
    // hex "0102" and len 64. A report with no trailing zero has no len field, and an all-zero
    // report has an empty hex string.
    std::size_t kept = bytes.size();
    while (kept > 0 && bytes[kept - 1] == 0) --kept;
    std::string hex;
    hex.reserve(kept * 2);
    for (std::size_t i = 0; i < kept; ++i) appendHex(hex, bytes[i], 2);
    std::string fields = field("hex", quoted(hex));
    if (kept != bytes.size()) fields += field("len", std::to_string(bytes.size()));
    return fields;
}

const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::Out: return "out";
        case Kind::In: return "in";
        case Kind::Arrived: return "arrived";
        case Kind::Removed: return "removed";
        case Kind::Gate: return "gate";
        case Kind::Phase: return "phase";
        case Kind::Box: return "box";
        case Kind::End: return "end";
    }
    return "?";
}

std::string ids(const Entry& entry) {
    std::string vid;
    std::string pid;
    appendHex(vid, entry.vendorId, 4);
    appendHex(pid, entry.productId, 4);
    return field("mode", quoted(modeOf(entry.productId))) + field("vid", quoted(vid)) +
           field("pid", quoted(pid));
}

// "update-20261213T032107.412Z.jsonl": sorts by start time; UTC, so no clock change reorders.
std::string fileName() {
    using namespace std::chrono;
    // strftime writes 15 characters, such as 20261213T032107, and snprintf then adds ".mmmZ" for
    // the milliseconds within the second. The 21 bytes fit in the 40-byte buffer.
    const system_clock::time_point now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const long long millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[40];
    const std::size_t n = std::strftime(text, sizeof text, "%Y%m%dT%H%M%S", &utc);
    std::snprintf(text + n, sizeof text - n, ".%03lldZ", millis);
    return std::string(kRecordingPrefix) + text + kRecordingSuffix;
}

// Each digest is written as 16 hex digits. The timing values follow as number fields, in the order
// MakeRecordingHeader lists them.
std::string headerLine(const RecordingHeader& header) {
    std::string mcu;
    std::string dsp;
    appendHex(mcu, header.mcuDigest, 16);
    appendHex(dsp, header.dspDigest, 16);
    std::string line = "{\"ev\":\"header\",\"format\":\"dsp-updater-recording\"" +
                       field("version", std::to_string(kRecordingFormatVersion)) +
                       field("updater", quoted(header.updaterVersion)) +
                       field("mcu_fnv1a64", quoted(mcu)) + field("dsp_fnv1a64", quoted(dsp)) +
                       field("device", quoted(header.device));
    for (const auto& [name, ms] : header.timing) line += field(name.c_str(), std::to_string(ms));
    return line + "}";
}

// The name must be strictly longer than prefix plus suffix, so a name made only of the two does
// not count.
bool isRecording(const std::string& name) {
    const std::string prefix = kRecordingPrefix;
    const std::string suffix = kRecordingSuffix;
    return name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) &&
           name.ends_with(suffix);
}

// Keeps the last kRecordingsKept recordings in the order folder.Names() gives, removing the ones
// before them. With 12 recordings and 10 kept, i = 0 and 1 are removed. Because names start with
// the UTC start time, a sorted list removes the oldest.
void removeOldRecordings(os::Folder& folder) {
    std::vector<std::string> names = folder.Names();
    std::erase_if(names, [](const std::string& name) { return !isRecording(name); });
    for (std::size_t i = 0; i + kRecordingsKept < names.size(); ++i) folder.Remove(names[i]);
}

// One entry as a line of the recording, without its line end.
std::string entryLine(const Entry& entry) {
    // Gate entries carry only t and ev.
    std::string line = std::string("{\"t\":") + std::to_string(entry.at) +
                       field("ev", quoted(kindName(entry.kind)));
    switch (entry.kind) {
        case Kind::Out: return line + reportFields(entry.bytes) + "}";
        case Kind::In:
            line += reportFields(entry.bytes);
            // count and until appear only when reportRead merged repeats of the same report.
            if (entry.count > 1)
                line += field("count", std::to_string(entry.count)) +
                        field("until", std::to_string(entry.until));
            return line + "}";
        case Kind::Arrived:
        case Kind::Removed: return line + ids(entry) + "}";
        case Kind::Phase:
        case Kind::Box:
        case Kind::End: return line + field("text", quoted(entry.text)) + "}";
        case Kind::Gate: break;
    }
    return line + "}";
}

}  // namespace

// The MCU digest covers each line's characters plus one '\n' per line. The DSP digest covers each
// 32-bit word low byte first, so equal images give equal digests on any host.
RecordingHeader MakeRecordingHeader(const UpdateTiming& timing, const HexTable& mcu,
                                    const WordTable& dsp, uint16_t productId) {
    RecordingHeader header;
    header.updaterVersion = DSP_VERSION;
    header.mcuDigest = kFnvOffset;
    for (std::size_t i = 0; i < mcu.count; ++i) {
        for (const char* c = mcu.lines[i]; *c != '\0'; ++c)
            header.mcuDigest = fnv(header.mcuDigest, uint8_t(*c));
        header.mcuDigest = fnv(header.mcuDigest, '\n');
    }
    header.dspDigest = kFnvOffset;
    for (std::size_t i = 0; i < dsp.count; ++i)
        for (int shift = 0; shift < 32; shift += 8)
            header.dspDigest = fnv(header.dspDigest, uint8_t(dsp.words[i] >> shift));
    header.timing = {{"gate_fast_ms", timing.gateFastMs},
                     {"gate_slow_ms", timing.gateSlowMs},
                     {"gate_start_program_ms", timing.gateStartProgramMs},
                     {"reset_request_reply_ms", timing.resetRequestReplyMs},
                     {"isp_reply_ms", timing.ispReplyMs},
                     {"start_program_reply_ms", timing.startProgramReplyMs},
                     {"parameter_reply_ms", timing.parameterReplyMs},
                     {"dsp_reply_ms", timing.dspReplyMs},
                     {"boot_loader_arrival_ms", timing.bootLoaderArrivalMs},
                     {"run_mode_return_ms", timing.runModeReturnMs}};
    header.device = modeOf(productId);
    return header;
}

Recorder::Recorder()
    : writer_(kWriterLimits,
              [](const std::string& why) { trace::Line("recording stopped: " + why); }) {}

// The folder is replaced while the queue is held.
void Recorder::setFolder(std::unique_ptr<os::Folder> folder) {
    os::LineWriter::Queue lines = writer_.Hold();
    folder_ = std::move(folder);
}

// Any earlier file is closed, and a merge left pending is discarded, not written. A tailLeft_ of
// -1 means no end countdown is running. Old recordings are pruned only after the new file has been
// created.
void Recorder::startUpdate(const RecordingHeader& header) {
    os::LineWriter::Queue lines = writer_.Hold();
    if (!folder_) return;
    lines.CloseFile();
    const std::string name = fileName();
    path_ = folder_->Path() + "/" + name;
    startedAt_ = Clock::now();
    hasPendingIn_ = false;
    tailLeft_ = -1;
    lines.OpenFile([folder = folder_, name](std::string* error) {
        std::unique_ptr<os::OutputFile> file = folder->Create(name, error);
        if (file) removeOldRecordings(*folder);
        return file;
    });
    lines.AppendLine(headerLine(header));
}

// The End entry is added before the tail is set, so it does not count toward kTailEntries, and it
// also queues any pending merged report first. The path is returned only while lines are still
// taken; otherwise the result is empty.
std::string Recorder::endUpdate(const std::string& result) {
    Entry end{Kind::End};
    end.text = result;
    add(std::move(end));
    os::LineWriter::Queue lines = writer_.Hold();
    tailLeft_ = kTailEntries;
    return lines.Taking() ? path_ : std::string();
}

void Recorder::deviceArrived(uint16_t vendorId, uint16_t productId) {
    Entry entry{Kind::Arrived};
    entry.vendorId = vendorId;
    entry.productId = productId;
    add(std::move(entry));
}

void Recorder::deviceRemoved(uint16_t vendorId, uint16_t productId) {
    Entry entry{Kind::Removed};
    entry.vendorId = vendorId;
    entry.productId = productId;
    add(std::move(entry));
}

void Recorder::gateOpened() { add({Kind::Gate}); }

void Recorder::phaseEntered(const std::string& phase) {
    Entry entry{Kind::Phase};
    entry.text = phase;
    add(std::move(entry));
}

void Recorder::boxShown(const std::string& text) {
    Entry entry{Kind::Box};
    entry.text = text;
    add(std::move(entry));
}

void Recorder::reportWritten(const uint8_t* bytes, std::size_t size) {
    Entry entry{Kind::Out};
    entry.bytes.assign(bytes, bytes + size);
    add(std::move(entry));
}

// A report equal in size and bytes to the pending one only raises that entry's count and until.
// Any other report queues the pending entry and becomes the new pending one.
void Recorder::reportRead(const uint8_t* bytes, std::size_t size) {
    os::LineWriter::Queue lines = writer_.Hold();
    if (!lines.Taking()) return;
    const int64_t now =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - startedAt_).count();
    if (hasPendingIn_ && pendingIn_.bytes.size() == size &&
        std::equal(bytes, bytes + size, pendingIn_.bytes.begin())) {
        ++pendingIn_.count;
        pendingIn_.until = now;
        return;
    }
    queuePendingIn(lines);
    // Queueing the pending entry can end the tail and close the file, so taking is checked again.
    if (!lines.Taking()) return;
    pendingIn_ = Entry{Kind::In, now};
    pendingIn_.bytes.assign(bytes, bytes + size);
    pendingIn_.until = now;
    hasPendingIn_ = true;
}

// Any other entry first queues a pending merged report, so file order follows arrival order.
void Recorder::add(Entry entry) {
    os::LineWriter::Queue lines = writer_.Hold();
    if (!lines.Taking()) return;
    entry.at =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - startedAt_).count();
    queuePendingIn(lines);
    queue(lines, entry);
}

void Recorder::queuePendingIn(os::LineWriter::Queue& lines) {
    if (!hasPendingIn_) return;
    hasPendingIn_ = false;
    queue(lines, pendingIn_);
}

// The end's tail counts down here: the file closes after its last entry.
void Recorder::queue(os::LineWriter::Queue& lines, const Entry& entry) {
    if (!lines.AppendLine(entryLine(entry))) return;
    if (tailLeft_ > 0 && --tailLeft_ == 0) lines.CloseFile();
}

// A merged report still pending is queued before the writer is flushed within the timeout.
bool Recorder::flush(std::chrono::milliseconds timeout) {
    {
        os::LineWriter::Queue lines = writer_.Hold();
        queuePendingIn(lines);
    }
    return writer_.Flush(timeout);
}
