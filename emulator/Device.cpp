/*
 * Simulates the device's protocol side one output report at a time. HandleReport strips the report
 * ID, then sends run-mode traffic through ParseHostFrame, HandleRunFrame and AnswerRunCommand, and
 * boot-loader traffic through HandleIspFrame and AnswerIspFrame. Both paths first ask Strike which
 * configured faults match the frame. An Unplug fault replaces the whole answer; otherwise the
 * other struck faults bend the normal reply, and AddReportFaults and AddTimingFaults then shape
 * the Response. Flash and DSP memory persist across reports and sessions, a Start Program must
 * come before data frames for flash to be written, and the Verify methods compare both memories
 * against an expected image.
 */
#include "emulator/Device.h"

#include <algorithm>
#include <cstdio>

#include "protocol/Codes.h"

namespace emu {

namespace {

// Framed run-mode traffic: 10 02 <direction> <group> L code payload 10 03 check.
constexpr uint8_t kDle = 0x10;
constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;
// Besides the code and payload, a frame holds DLE, STX, direction, group, length, DLE, ETX and the
// check byte. The length byte counts the code plus the payload, so a whole frame is length + 8
// bytes long.
constexpr std::size_t kFrameOverhead = 8;  // all but the code and the payload
constexpr std::size_t kLengthAt = 4;
constexpr std::size_t kCodeAt = 5;
constexpr std::size_t kPayloadAt = 6;
constexpr uint8_t kHostMarker = 0x00;    // byte 2 of a frame from the host
constexpr uint8_t kDeviceMarker = 0x01;  // byte 2 of a frame from the device
// The extra 1 leaves room for the code, so a built frame of kFrameOverhead + 1 + payload bytes
// never exceeds kReportSize.
constexpr std::size_t kMaxFramePayload = kReportSize - kFrameOverhead - 1;

// Parameter table rows.
constexpr std::size_t kRowBytes = 50;
constexpr std::size_t kFullRows = 10;
// Ten full rows of kRowBytes cover table bytes 0 to 499; row 10 carries whatever remains after
// them.
constexpr std::size_t kLastRowBytes = kParameterTableSize - kFullRows * kRowBytes;
// DeriveKey uses these: table[0] modulo kSelectorCount picks a 16-byte slot, and each key byte is
// the XOR of a byte at offset 5 and the byte four places later, at offset 9, inside that slot.
constexpr std::size_t kSelectorSlot = 16;
constexpr std::size_t kKeyHalfAt = 5;
constexpr std::size_t kKeyOtherHalfAt = 9;
constexpr std::size_t kSelectorCount = 32;

// DSP block command payload: block number (big-endian 16 bits), then 32 XORed bytes.
constexpr std::size_t kBlockNumberBytes = 2;

// ISP frames (the first 64 bytes of each 70-byte frame reach the device).
constexpr uint8_t kIspData = isp::kDataCmd;
constexpr uint8_t kIspConnect = isp::kConnectCmd;
constexpr uint8_t kIspFirmwareVersion = isp::kFirmwareVersionCmd;
constexpr uint8_t kIspDeviceId = isp::kDeviceIdCmd;
constexpr uint8_t kIspReadConfig = isp::kReadConfigCmd;
constexpr uint8_t kIspStartProgram = isp::kStartProgramCmd;
constexpr uint8_t kIspMcuReset = isp::kResetCmd;
// Offset of the packet number that ISP replies echo, increased by one.
constexpr std::size_t kPacketAt = 4;
constexpr std::size_t kFieldAt = 8;         // version, device ID, first configuration word
constexpr std::size_t kSecondFieldAt = 12;  // second configuration word
// Offsets 8 and 12 mean different things per command: kImageSizeAt is read from a host frame,
// while kSecondFieldAt is written into a reply.
constexpr std::size_t kImageSizeAt = 12;    // Start Program
constexpr std::size_t kStartBytesAt = 16;   // Start Program: first image bytes
// A Start Program frame carries kReportSize - 16 image bytes and a data frame kReportSize - 8;
// StoreFlash and DataFrameCount depend on these counts.
constexpr std::size_t kStartBytes = kReportSize - kStartBytesAt;
constexpr std::size_t kDataBytesAt = 8;  // Data: image bytes
constexpr std::size_t kDataBytes = kReportSize - kDataBytesAt;

// Fault defaults.
constexpr int kDefaultSumError = 1;
// These defaults apply only when a fault carries no value of its own; FaultValue picks between
// them.
constexpr int kDefaultGarbageReports = 1;
constexpr int kDefaultOversizedLength = 57;
constexpr int kDefaultShortReport = 32;
constexpr int kDefaultUnknownCode = 0x77;
constexpr int kDefaultBadRow = 11;
constexpr int kDefaultBadSelector = 64;
constexpr int kDefaultSlowReplyMs = 1000;
constexpr int kDefaultLingerMs = 500;
constexpr uint8_t kOversizedCode = 0x00;  // the code of the oversized frame: its length matters

// Little-endian, like the sums, packet numbers and configuration words in ISP replies.
uint32_t ReadLe32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void WriteLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// The fault's own value wins. Otherwise the default for its kind is used, and 0 for any other
// kind.
int FaultValue(const Fault& fault) {
    if (fault.value) return *fault.value;
    switch (fault.kind) {
        case FaultKind::WrongSum: return kDefaultSumError;
        case FaultKind::Garbage: return kDefaultGarbageReports;
        case FaultKind::OversizedLength: return kDefaultOversizedLength;
        case FaultKind::ShortReport: return kDefaultShortReport;
        case FaultKind::UnknownCode: return kDefaultUnknownCode;
        case FaultKind::BadRowIndex: return kDefaultBadRow;
        case FaultKind::BadSelector: return kDefaultBadSelector;
        case FaultKind::SlowReply: return kDefaultSlowReplyMs;
        case FaultKind::Linger: return kDefaultLingerMs;
        default: return 0;
    }
}

// Returns the first match. When several struck faults share a kind, only the earliest in the
// configured order takes effect.
const Fault* FindFault(const std::vector<Fault>& faults, FaultKind kind) {
    for (const Fault& f : faults)
        if (f.kind == kind) return &f;
    return nullptr;
}

// A device frame padded to one report.
Bytes BuildDeviceFrame(uint8_t code, const Bytes& payload) {
    // The report is zero-filled, so every byte after the check stays 0. An overlong payload is
    // clipped silently to kMaxFramePayload.
    Bytes report(kReportSize, 0);
    std::size_t n = std::min(payload.size(), kMaxFramePayload);
    std::size_t at = 0;
    uint8_t check = 0;
    auto put = [&](uint8_t b) {
        report[at++] = b;
        check ^= b;
    };
    put(kDle);
    put(kStx);
    put(kDeviceMarker);
    put(kHostMarker);
    // The length counts the code as well: a 3-byte payload gives 4, and the frame then spans 12
    // bytes.
    put(uint8_t(n + 1));
    put(code);
    for (std::size_t i = 0; i < n; ++i) put(payload[i]);
    put(kDle);
    put(kEtx);
    // The check is the XOR of every byte before it. It is written without put so that it does not
    // fold into itself.
    report[at] = check;
    return report;
}

// Prints the offset as five hex digits, for the Verify messages about the first differing byte.
std::string Hex(std::size_t offset, uint8_t got, uint8_t expected) {
    char text[64];
    std::snprintf(text, sizeof text, "0x%05zX: got 0x%02X, expected 0x%02X", offset, got, expected);
    return text;
}

}  // namespace

const char* PersonalityName(Personality p) {
    return p == Personality::BootLoader ? "boot loader" : "run mode";
}

ParameterTable DefaultParameterTable() {
    ParameterTable table{};
    constexpr uint8_t kStep = 37;
    constexpr uint8_t kBase = 11;
    constexpr uint8_t kSelector = 2;
    // Byte i is i * 37 + 11 modulo 256; for example, byte 37 is 100 and byte 41 is 248. Byte 0 is
    // then overwritten with selector 2.
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = uint8_t(i * kStep + kBase);
    table[0] = kSelector;
    return table;
}

uint32_t DeriveKey(const ParameterTable& table) {
    // With the default selector 2, slot is 32 and the key comes from table[37..40] XOR
    // table[41..44], so its low byte is 100 XOR 248. A selector of 31 reaches as far as
    // table[508].
    std::size_t slot = kSelectorSlot * (table[0] % kSelectorCount);
    uint32_t key = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        uint8_t k = table[kKeyHalfAt + slot + i] ^ table[kKeyOtherHalfAt + slot + i];
        // Key byte i goes to bits 8*i. StoreDspBlock XORs data byte i with key byte i % 4.
        key |= uint32_t(k) << (8 * i);
    }
    return key;
}

// The key is derived once from the configured table. A BadSelector fault therefore changes only
// what a reply shows, not how DSP blocks are decoded.
Device::Device(const Config& config)
    : config_(config),
      random_(config.seed),
      key_(DeriveKey(config.parameters)),
      flash_(kFlashSize, kErasedFlash),
      dsp_(kDspMemorySize, 0) {
    // Each configured fault gets its own match counter starting at zero, which Strike uses to find
    // the nth occurrence.
    for (const Fault& f : config.faults) faults_.push_back({f, 0});
}

void Device::BeginSession() {
    // Flash contents and the announced size survive. A verification after re-enumeration still
    // sees the last run, but data frames are ignored until the next Start Program.
    programming_ = false;
    dataFrames_ = 0;
}

Response Device::HandleReport(Personality personality, const uint8_t* report, std::size_t size,
                              bool* handled) {
    *handled = false;
    // Report ID 0 first; the device has no numbered reports.
    if (size < 2 || report[0] != 0) return {};
    // From here on, bytes and count exclude the report ID.
    const uint8_t* bytes = report + 1;
    std::size_t count = size - 1;
    if (personality == Personality::RunMode) {
        HostFrame frame;
        if (!ParseHostFrame(bytes, count, &frame)) return {};
        *handled = true;
        return HandleRunFrame(frame);
    }
    // Boot-loader frames have a fixed size: a shorter report is zero-padded and a longer one
    // truncated, so every report with ID 0 counts as handled.
    uint8_t frame[kReportSize] = {};
    std::copy_n(bytes, std::min(count, kReportSize), frame);
    *handled = true;
    return HandleIspFrame(frame);
}

bool Device::ParseHostFrame(const uint8_t* bytes, std::size_t size, HostFrame* frame) {
    // The smallest frame is nine bytes: the overhead plus a code with no payload.
    if (size < kFrameOverhead + 1) return false;
    if (bytes[0] != kDle || bytes[1] != kStx || bytes[2] != kHostMarker || bytes[3] != cmd::kGroup)
        return false;
    std::size_t length = bytes[kLengthAt];
    // Length 0 would leave no code. A length that runs past the received bytes is rejected before
    // any index depends on it.
    if (length == 0 || length + kFrameOverhead > size) return false;
    if (bytes[kCodeAt + length] != kDle || bytes[kCodeAt + length + 1] != kEtx) return false;
    uint8_t check = 0;
    // Example: length 3 puts the code at 5, the payload at 6 and 7, and DLE ETX at 8 and 9; the
    // XOR of bytes 0 to 9 must then equal byte 10. Bytes after the check are ignored.
    for (std::size_t i = 0; i < kCodeAt + length + 2; ++i) check ^= bytes[i];
    if (check != bytes[kCodeAt + length + 2]) return false;
    frame->code = bytes[kCodeAt];
    // payload points into the caller's report, so a HostFrame is valid only while that report
    // lives.
    frame->payload = bytes + kPayloadAt;
    frame->length = length - 1;
    return true;
}

Response Device::HandleRunFrame(const HostFrame& frame) {
    // Faults are matched and counted before the command is answered, so each frame advances every
    // matching fault's count once.
    auto faults = Strike([&](const StagePoint& at) { return RunFrameMatches(at, frame); });
    // An Unplug replaces the whole answer: the command is not carried out, so no row is read and
    // no DSP block is stored.
    if (const Fault* unplug = FindFault(faults, FaultKind::Unplug))
        return Unplug(*unplug, Personality::RunMode);

    RunReply reply = AnswerRunCommand(frame);
    // A parameter request without a row byte yields an empty payload, so it is not treated as a
    // row.
    bool isRow = reply.code == cmd::kParamBlock && !reply.payload.empty();
    // Only row 0 carries the selector, because its payload[1] is table[0]. This check reads
    // payload[0] before BadRowIndex may overwrite it.
    if (const Fault* f = FindFault(faults, FaultKind::BadSelector);
        f && isRow && reply.payload.size() > 1 && reply.payload[0] == 0)
        reply.payload[1] = uint8_t(FaultValue(*f));
    if (const Fault* f = FindFault(faults, FaultKind::BadRowIndex); f && isRow)
        reply.payload[0] = uint8_t(FaultValue(*f));
    if (const Fault* f = FindFault(faults, FaultKind::UnknownCode))
        reply.code = uint8_t(FaultValue(*f));

    Response response;
    response.reports.push_back(BuildDeviceFrame(reply.code, reply.payload));
    // An IAP reset is answered first, and the device then leaves for the boot loader; a Stay fault
    // keeps it in run mode.
    if (frame.code == cmd::kIapReset && !FindFault(faults, FaultKind::Stay)) {
        response.bus = Response::Bus::LeaveAfterReply;
        response.next = Personality::BootLoader;
    }
    AddReportFaults(faults, &response);
    // Linger only matters when the response leaves after its reply, so it is applied after the bus
    // decision above.
    AddTimingFaults(faults, &response);
    return response;
}

Device::RunReply Device::AnswerRunCommand(const HostFrame& frame) {
    switch (frame.code) {
        case cmd::kParamBlock: return {frame.code, ParameterRow(frame)};
        case cmd::kDspBlock: return {frame.code, StoreDspBlock(frame)};
        default: return {frame.code, {}};  // acknowledged with the code alone
    }
}

Bytes Device::ParameterRow(const HostFrame& frame) const {
    if (frame.length < 1) return {};
    uint8_t row = frame.payload[0];
    Bytes payload{row};
    // Rows 0 to 9 hold kRowBytes each and row 10 holds the remainder. A higher index is echoed
    // with no data.
    if (row > kFullRows) return payload;  // no such row: the index alone
    std::size_t count = row < kFullRows ? kRowBytes : kLastRowBytes;
    // Row 3, for example, copies table bytes 150 to 199.
    auto begin = config_.parameters.begin() + row * kRowBytes;
    payload.insert(payload.end(), begin, begin + count);
    return payload;
}

Bytes Device::StoreDspBlock(const HostFrame& frame) {
    // Up to two block-number bytes are echoed even when the frame is too short to store anything.
    std::size_t echoed = std::min(frame.length, kBlockNumberBytes);
    Bytes payload(frame.payload, frame.payload + echoed);
    if (frame.length < kBlockNumberBytes + kDspBlockSize) return payload;
    // The block number is big-endian: payload bytes 0x01 0x02 address block 258.
    std::size_t block = std::size_t(frame.payload[0]) << 8 | frame.payload[1];
    // dspStored_ has one bit per block, so its size is the number of blocks in DSP memory.
    if (block >= dspStored_.size()) return payload;  // beyond the DSP memory
    const uint8_t* data = frame.payload + kBlockNumberBytes;
    for (std::size_t i = 0; i < kDspBlockSize; ++i)
        dsp_[block * kDspBlockSize + i] = data[i] ^ uint8_t(key_ >> (8 * (i % 4)));
    dspStored_.set(block);
    return payload;
}

Response Device::HandleIspFrame(const uint8_t* frame) {
    auto faults = Strike([&](const StagePoint& at) { return IspFrameMatches(at, frame); });
    if (const Fault* unplug = FindFault(faults, FaultKind::Unplug))
        return Unplug(*unplug,
                      frame[0] == kIspMcuReset ? Personality::RunMode : Personality::BootLoader);

    Bytes report = AnswerIspFrame(frame);
    if (const Fault* f = FindFault(faults, FaultKind::WrongSum))
        WriteLe32(report.data(), ReadLe32(report.data()) + uint32_t(FaultValue(*f)));

    Response response;
    response.reports.push_back(std::move(report));
    if (frame[0] == kIspMcuReset && !FindFault(faults, FaultKind::Stay)) {
        response.bus = Response::Bus::LeaveAfterReply;
        response.next = Personality::RunMode;
    }
    AddReportFaults(faults, &response);
    AddTimingFaults(faults, &response);
    // Set after the report faults, so the report that repeats is whichever ends the list, such as
    // a DoubleReply copy. After NoReply nothing repeats.
    response.lastRepeats = !response.reports.empty() && !FindFault(faults, FaultKind::SingleReply);
    return response;
}

Bytes Device::AnswerIspFrame(const uint8_t* frame) {
    Bytes reply(kReportSize, 0);
    uint32_t sum = 0;
    // The sum covers all kReportSize bytes, including the zero padding of a short report.
    for (std::size_t i = 0; i < kReportSize; ++i) sum += frame[i];
    WriteLe32(reply.data(), sum);
    uint8_t command = frame[0];
    // Commands whose values lie from Connect to Start Program echo the one-byte packet number plus
    // one, so 0xFF becomes 0x00.
    if (command >= kIspConnect && command <= kIspStartProgram)
        reply[kPacketAt] = uint8_t(frame[kPacketAt] + 1);
    switch (command) {
        case kIspFirmwareVersion: reply[kFieldAt] = config_.firmwareVersion; break;
        case kIspDeviceId: WriteLe32(&reply[kFieldAt], config_.deviceId); break;
        case kIspReadConfig:
            WriteLe32(&reply[kFieldAt], config_.configWord0);
            WriteLe32(&reply[kSecondFieldAt], config_.configWord1);
            break;
        case kIspStartProgram: StartProgram(frame); break;
        case kIspData:
            // Data frames echo the full 32-bit packet number plus one in bytes 4 to 7.
            WriteLe32(&reply[kPacketAt], ReadLe32(frame + kPacketAt) + 1);
            // Without a Start Program earlier in this session, the data is acknowledged but
            // neither stored nor counted.
            if (programming_) {
                StoreFlash(frame + kDataBytesAt, kDataBytes);
                ++dataFrames_;
            }
            break;
        default: break;  // MCU Reset and unknown commands: the sum alone
    }
    return reply;
}

// Erases the flash (to the erased value of real flash) and takes the first image bytes.
void Device::StartProgram(const uint8_t* frame) {
    // The announced size is clamped to the flash size, so an oversized image is kept only up to
    // the end of flash.
    imageSize_ = uint32_t(std::min<std::size_t>(ReadLe32(frame + kImageSizeAt), kFlashSize));
    std::fill(flash_.begin(), flash_.end(), kErasedFlash);
    flashWritten_ = 0;
    flashOffset_ = 0;
    programming_ = true;
    dataFrames_ = 0;
    StoreFlash(frame + kStartBytesAt, kStartBytes);
}

// Only bytes inside the announced image reach the flash; the position advances regardless.
void Device::StoreFlash(const uint8_t* bytes, std::size_t count) {
    if (flashOffset_ < imageSize_) {
        // Example: with image size 100 and offset 90, a 56-byte chunk writes 10 bytes and moves
        // the offset to 146; later chunks write nothing.
        std::size_t n = std::min<std::size_t>(count, imageSize_ - flashOffset_);
        std::copy_n(bytes, n, flash_.begin() + flashOffset_);
        flashWritten_ += uint32_t(n);
    }
    flashOffset_ += count;
}

int Device::DataFrameCount() const {
    // Example: an image of kStartBytes + 1 bytes expects one data frame, and one of kStartBytes +
    // kDataBytes + 1 bytes expects two.
    if (imageSize_ <= kStartBytes) return 1;  // one data frame follows, even an empty one
    // Ceiling division of the bytes left over after the Start Program frame.
    return int((imageSize_ - kStartBytes + kDataBytes - 1) / kDataBytes);
}

bool Device::RunFrameMatches(const StagePoint& at, const HostFrame& frame) const {
    switch (at.stage) {
        // kAny matches every frame of the stage.
        case Stage::RunCommand: return at.code == kAny || at.code == frame.code;
        case Stage::ParamRequest:
            return frame.code == cmd::kParamBlock &&
                   (at.index == kAny || (frame.length >= 1 && frame.payload[0] == at.index));
        case Stage::DspBlock:
            return frame.code == cmd::kDspBlock &&
                   (at.index == kAny || (frame.length >= kBlockNumberBytes &&
                                         (frame.payload[0] << 8 | frame.payload[1]) == at.index));
        default: return false;
    }
}

bool Device::IspFrameMatches(const StagePoint& at, const uint8_t* frame) const {
    switch (at.stage) {
        case Stage::IspCommand: return at.code == kAny || at.code == frame[0];
        case Stage::DataFrame: {
            // Data frames outside a programming run never match, whatever the index.
            if (frame[0] != kIspData || !programming_) return false;
            int wanted = at.index;
            // kLastDataFrame and kMiddleDataFrame resolve against the size announced by the latest
            // Start Program.
            if (wanted == kLastDataFrame) wanted = DataFrameCount() - 1;
            if (wanted == kMiddleDataFrame) wanted = DataFrameCount() / 2;
            // dataFrames_ still holds the count from before this frame is stored, so the first
            // data frame after Start Program is index 0.
            return wanted == kAny || wanted == dataFrames_;
        }
        default: return false;
    }
}

std::vector<Fault> Device::Strike(const std::function<bool(const StagePoint&)>& matches) {
    std::vector<Fault> struck;
    for (FaultState& state : faults_) {
        if (!matches(state.fault.at)) continue;
        ++state.seen;
        int occurrence = state.fault.at.occurrence;
        // Occurrence 0 strikes on every match. Otherwise the fault strikes only on its nth match;
        // occurrence 3, for example, strikes on the third matching frame and never again.
        if (occurrence == 0 || state.seen == uint64_t(occurrence)) struck.push_back(state.fault);
    }
    // Counts each struck fault, so one frame that hits two faults adds two.
    faultsStruck_ += struck.size();
    return struck;
}

Response Device::Unplug(const Fault& fault, Personality natural) const {
    Response response;
    response.bus = Response::Bus::UnplugNow;
    response.returnAfter = fault.returnAfter;
    switch (fault.returnAs) {
        // Natural means the personality the caller chose for this command.
        case ReturnAs::Natural: response.next = natural; break;
        case ReturnAs::RunMode: response.next = Personality::RunMode; break;
        case ReturnAs::BootLoader: response.next = Personality::BootLoader; break;
        // Never overrides the fault's returnAfter with kStaysAway, which the emulator reads as no
        // return at all.
        case ReturnAs::Never: response.returnAfter = kStaysAway; break;
    }
    return response;
}

Bytes Device::Garbage() {
    std::uniform_int_distribution<int> byte(0, 255);
    Bytes report(kReportSize);
    // The bytes come from the seeded generator, so the same seed and frame sequence give the same
    // garbage.
    for (uint8_t& b : report) b = uint8_t(byte(random_));
    return report;
}

void Device::AddTimingFaults(const std::vector<Fault>& faults, Response* response) {
    if (const Fault* f = FindFault(faults, FaultKind::SlowReply))
        response->latency = std::chrono::milliseconds(std::max(FaultValue(*f), 0));
    // Linger is ignored unless the device leaves after its reply.
    if (const Fault* f = FindFault(faults, FaultKind::Linger);
        f && response->bus == Response::Bus::LeaveAfterReply)
        response->lingerFor = std::chrono::milliseconds(std::max(FaultValue(*f), 0));
}

void Device::AddReportFaults(const std::vector<Fault>& faults, Response* response) {
    if (response->reports.empty()) return;
    if (const Fault* f = FindFault(faults, FaultKind::ShortReport)) {
        // Truncates the real reply, which is the last report at this point, to between 0 and
        // kReportSize - 1 bytes.
        int size = std::clamp(FaultValue(*f), 0, int(kReportSize) - 1);
        response->reports.back().resize(std::size_t(size));
    }
    // The copy is made after ShortReport, so a shortened reply is duplicated shortened.
    if (FindFault(faults, FaultKind::DoubleReply))
        response->reports.push_back(response->reports.back());
    // Garbage goes in front of the reply, which keeps the reply last.
    if (const Fault* f = FindFault(faults, FaultKind::Garbage)) {
        int count = std::max(FaultValue(*f), 0);
        for (int i = 0; i < count; ++i)
            response->reports.insert(response->reports.begin(), Garbage());
    }
    // The final order is the oversized frame, then garbage, then the reply, then its duplicate.
    // The oversized frame is built for length 1, and its check byte still matches that length
    // after the length byte is replaced.
    if (const Fault* f = FindFault(faults, FaultKind::OversizedLength)) {
        Bytes oversized = BuildDeviceFrame(kOversizedCode, {});
        oversized[kLengthAt] = uint8_t(FaultValue(*f));
        response->reports.insert(response->reports.begin(), std::move(oversized));
    }
    // NoReply runs last and removes everything, including the injected extras.
    if (FindFault(faults, FaultKind::NoReply)) response->reports.clear();
}

Verification Device::VerifyFlash(const uint8_t* expected, std::size_t size) const {
    char text[128];
    // The checks go from coarse to fine: size fits, bytes written, size announced, then content.
    // Only the first failure is reported.
    if (size > kFlashSize) {
        std::snprintf(text, sizeof text,
                      "expected image of %zu bytes exceeds the flash (%zu bytes)", size,
                      kFlashSize);
        return {false, text};
    }
    // flashWritten_ counts only bytes inside the announced image, so a run that stopped early
    // shows fewer.
    if (flashWritten_ != size) {
        std::snprintf(text, sizeof text, "flash holds %u bytes, expected %zu", flashWritten_, size);
        return {false, text};
    }
    if (imageSize_ != size) {
        std::snprintf(text, sizeof text, "flash image size announced as %u, expected %zu",
                      imageSize_, size);
        return {false, text};
    }
    for (std::size_t i = 0; i < size; ++i)
        if (flash_[i] != expected[i])
            return {false, "flash differs at " + Hex(i, flash_[i], expected[i])};
    std::snprintf(text, sizeof text, "flash holds the expected %zu bytes", size);
    return {true, text};
}

Verification Device::VerifyDsp(const uint8_t* expected, std::size_t size) const {
    char text[128];
    // The host sends blocks 0 to size / 32, the last one partly or wholly beyond the image.
    std::size_t blocks = size / kDspBlockSize + 1;
    if (blocks > dspStored_.size()) {
        std::snprintf(text, sizeof text,
                      "expected DSP image of %zu bytes exceeds the DSP memory (%zu bytes)", size,
                      kDspMemorySize);
        return {false, text};
    }
    for (std::size_t b = 0; b < blocks; ++b) {
        // The message names the first missing block and how many blocks are stored overall.
        if (dspStored_.test(b)) continue;
        std::snprintf(text, sizeof text, "DSP block %zu not stored (%zu of %zu blocks stored)", b,
                      dspStored_.count(), blocks);
        return {false, text};
    }
    for (std::size_t i = 0; i < size; ++i)
        if (dsp_[i] != expected[i])
            return {false, "DSP memory differs at " + Hex(i, dsp_[i], expected[i])};
    // Every decoded byte past the image, up to the end of DSP memory, must be zero, including the
    // padding of the last block and blocks never sent.
    for (std::size_t i = size; i < dsp_.size(); ++i)
        if (dsp_[i] != 0)
            return {false, "DSP memory differs at " + Hex(i, dsp_[i], 0) + " (beyond the image)"};
    std::snprintf(text, sizeof text, "DSP memory holds the expected %zu bytes in %zu blocks", size,
                  blocks);
    return {true, text};
}

}  // namespace emu
