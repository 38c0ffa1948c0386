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
    return int(FramedReplyLength(report, kRawReplyLength));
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
        std::lock_guard guard(deviceMutex);
        if (hidDevice != nullptr) {
            int length = std::clamp(hidDevice->OutputReportLength(), 1, kMaxReportLength);
            // recording: written. Before the write, so that no answer read while the write
            // returns can come ahead of its frame in the recording.
            setup_.recorder.reportWritten(report.data(), std::size_t(length));
            if (!hidDevice->WriteReport(report.data(), std::size_t(length)))
                trace::Line("write failed on " + hidDevice->Path());
            written = true;
        }
    }
    if (written) {
        watch.noteWrite();
        if (observers_.onFrameWritten) observers_.onFrameWritten(bytes, count);
        replyGate.noteWrite();
    }
    if (fmHidData != nullptr && fmHidData->Logging()) {
        std::string line = logLineFor('W', kReportId, bytes, count);
        ui::Application::Instance()->MainLoop().post([this, line] { logLine(line); });
    }
}

// The gate's timer: open the gate, or wait for the rest of its interval.
void TfmIsp::openReplyGate() {
    tmUsbWait.SetEnabled(false);
    const ReplyGate::Opening opening = replyGate.open();
    if (opening.waitMs > 0) {
        tmUsbWait.SetInterval(opening.waitMs);
        tmUsbWait.Restart();
        return;
    }
    setup_.recorder.gateOpened();  // recording: gate opened
    // Taken as if it arrived now: the stale-repeat rule and the echo sum apply as to any report.
    if (opening.early) takeReport(kReportId, opening.early->data());
}

void TfmIsp::HidCtlDeviceData(hid::Device& device, uint8_t reportId, const uint8_t* data,
                              uint16_t size) {
    (void)device;
    // A report shorter than 64 data bytes is zero-padded, as the HID core pads short reports.
    uint8_t report[kRawReplyLength] = {};
    std::memcpy(report, data, std::min<std::size_t>(size, kRawReplyLength));
    if (!rxEnabled) return replyGate.keep(report);
    takeReport(reportId, report);
}

void TfmIsp::takeReport(uint8_t reportId, const uint8_t* report) {
    int count = kRawReplyLength;
    if (ispStep >= kIspConnect) {
        if (!replyGate.take(report, frameSum)) return;
    } else {
        count = runModeReplyLength(report);
    }
    if (count > 0 && usbProc) usbProc->ReceiveBytes(report, count);
    if (fmHidData != nullptr && fmHidData->Logging())
        logLine(logLineFor('R', reportId, report, count > 0 ? count : kRawReplyLength));
}
