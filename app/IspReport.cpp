// Report I/O: one frame out as one output report, one input report in as the bytes of a reply.
#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "app/Fhiddata.h"
#include "app/Isp.h"
#include "app/Trace.h"

namespace {

constexpr uint8_t kReportId = 0;
constexpr int kReportDataBytes = 64;
constexpr int kMaxFrameBytes = 99;      // the working buffer holds the ID byte and 99 more
constexpr int kMaxReportLength = 4096;  // longest output report we are prepared to write

void appendHex(std::string& line, uint8_t value, const char* separator) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    line += kDigits[value >> 4];
    line += kDigits[value & 0x0F];
    line += separator;
}

std::string logLineFor(char direction, uint8_t reportId, const uint8_t* bytes, int count) {
    std::string line;
    line.reserve(5 + 3 * std::size_t(std::max(count, 0)));
    line += direction;
    line += ' ';
    appendHex(line, reportId, "  ");
    for (int i = 0; i < count; ++i) appendHex(line, bytes[i], " ");
    return line;
}

// In run mode every reply is one framed report. Anything else, or a reply longer than a report
// holds, cannot be (part of) a reply: 0, and the report is dropped whole (it is still logged), so
// the reassembly never holds bytes that would swallow the next reply.
int runModeReplyLength(const uint8_t* report) {
    return int(FramedReplyLength(report, kReportDataBytes));
}

}  // namespace

void TfmIsp::writeReport(const uint8_t* bytes, int32_t count) {
    count = std::clamp(count, 0, kMaxFrameBytes);
    // Bytes after a short frame carry no meaning for the device: they are sent as zeros.
    std::array<uint8_t, kMaxReportLength> report{};
    report[0] = kReportId;
    std::copy(bytes, bytes + count, report.begin() + 1);
    bool written = false;
    {
        std::lock_guard<std::mutex> guard(deviceMutex);
        if (hidDevice != nullptr) {
            int length = std::clamp(hidDevice->OutputReportLength(), 1, kMaxReportLength);
            if (!hidDevice->WriteReport(report.data(), std::size_t(length)))
                trace::Line("write failed on " + hidDevice->Path());
            written = true;
            recorder.reportWritten(report.data(), std::size_t(length));  // recording: written
        }
    }
    if (written) {
        ++framesWritten;
        lastWrite = Clock::now().time_since_epoch().count();
        if (onFrameWritten) onFrameWritten(bytes, count);
        armReplyGate();
    }
    if (fmHidData != nullptr && fmHidData->Logging()) {
        std::string line = logLineFor('W', kReportId, bytes, count);
        LinkLoop().post([this, line] { logLine(line); });
    }
}

// The reply gate of an ISP frame: the boot loader's answer is taken no earlier than the gate's
// interval after the frame was written. The newest report that comes from the frame's hand-over
// to the link until then is kept and taken when the gate opens, so a boot loader that answers
// once, promptly, is heard too, even before the write has returned.

// Main thread, before the frame is handed to the link; 0: the frame's answer is never taken.
void TfmIsp::expectIspReply(int intervalMs) {
    std::lock_guard<std::mutex> guard(gateMutex);
    gate = ReplyGate{};
    gate.pendingMs = intervalMs;
    gate.keeping = intervalMs != 0;
}

// Link worker, once the frame is written: the interval counts from here.
void TfmIsp::armReplyGate() {
    int interval = 0;
    {
        std::lock_guard<std::mutex> guard(gateMutex);
        interval = std::exchange(gate.pendingMs, 0);
        if (interval == 0) return;
        gate.written = true;
        gate.opensAt = Clock::now() + std::chrono::milliseconds(interval);
    }
    tmUsbWait.SetInterval(interval);
    tmUsbWait.Restart();
}

void TfmIsp::openReplyGate() {
    tmUsbWait.SetEnabled(false);
    // The window's timers may fire a little early (they are aligned to save wake-ups); the gate
    // never opens before its whole interval has passed since the write.
    const Clock::duration left = gateTimeLeft();
    if (left > Clock::duration::zero()) {
        tmUsbWait.SetInterval(int(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
        tmUsbWait.Restart();
        return;
    }
    std::optional<Report> early;
    {
        std::lock_guard<std::mutex> guard(gateMutex);
        gate.keeping = gate.written = false;
        early = std::exchange(gate.early, std::nullopt);
        rxEnabled = true;
    }
    recorder.gateOpened();  // recording: gate opened
    // Taken as if it arrived now: the stale-repeat rule and the echo sum apply as to any report.
    if (early) takeReport(kReportId, early->data());
}

TfmIsp::Clock::duration TfmIsp::gateTimeLeft() {
    std::lock_guard<std::mutex> guard(gateMutex);
    return gate.written ? gate.opensAt - Clock::now() : Clock::duration::zero();
}

void TfmIsp::closeReplyGate() {
    std::lock_guard<std::mutex> guard(gateMutex);
    gate = ReplyGate{};
    rxEnabled = false;
}

bool TfmIsp::passReport(const uint8_t* data, std::size_t size) {
    recorder.reportRead(data, size);  // recording: every report read, before the gate
    std::lock_guard<std::mutex> guard(gateMutex);
    if (rxEnabled) return true;
    keepIfExpected(data, size);
    return false;
}

void TfmIsp::keepEarlyReport(const uint8_t* report) {
    std::lock_guard<std::mutex> guard(gateMutex);
    keepIfExpected(report, kReportDataBytes);
}

// Under gateMutex. A short report is zero-padded, as every report is.
void TfmIsp::keepIfExpected(const uint8_t* data, std::size_t size) {
    if (!gate.keeping) return;
    gate.early.emplace();
    std::copy_n(data, std::min(size, gate.early->size()), gate.early->begin());
}

// The boot loader repeats its latest answer until the next frame reaches it; a repeat of the
// previous answer still on its way when the gate reopens does not answer the frame just sent.
bool TfmIsp::isStaleIspRepeat(const uint8_t* report) const {
    return isp::EchoSum(report) != frameSum &&
           std::memcmp(report, lastIspReply, kReportDataBytes) == 0;
}

void TfmIsp::HidCtlDeviceData(hid::Device& device, uint8_t reportId, const uint8_t* data,
                              uint16_t size) {
    (void)device;
    // A report shorter than 64 data bytes is zero-padded, as the HID core pads short reports.
    uint8_t report[kReportDataBytes] = {};
    std::memcpy(report, data, std::min<std::size_t>(size, kReportDataBytes));
    if (!rxEnabled) return keepEarlyReport(report);
    takeReport(reportId, report);
}

void TfmIsp::takeReport(uint8_t reportId, const uint8_t* report) {
    int count = kReportDataBytes;
    if (ispStep >= kIspConnect) {
        if (isStaleIspRepeat(report)) return;
        // While programming the MCU exactly one report is taken each time the gate opens.
        rxEnabled = false;
        std::memcpy(lastIspReply, report, kReportDataBytes);
    } else {
        count = runModeReplyLength(report);
    }
    if (count > 0 && usbProc) usbProc->ReceiveBytes(report, count);
    if (fmHidData != nullptr && fmHidData->Logging())
        logLine(logLineFor('R', reportId, report, count > 0 ? count : kReportDataBytes));
}
