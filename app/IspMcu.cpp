// MCU in-system programming: one 70-byte frame per step, each answered by a raw report that
// echoes the frame's byte sum; the reply gate opens a step-dependent interval after each frame.
#include <algorithm>
#include <cstdio>

#include "app/Isp.h"
#include "app/Texts.h"

namespace {

// ispStep values of the sequence.
constexpr int kStepSyncPackage = 3;
// The sequence advances with ++ispStep in handleIspReply, so these values must stay consecutive:
// Sync Package, Firmware Version, Device ID, Read Config, then Sync Program.
constexpr int kStepFirmwareVersion = 4;
constexpr int kStepDeviceId = 5;
constexpr int kStepReadConfig = 6;
constexpr int kStepSyncProgram = 7;

// The step text is built in a 64-byte buffer, which snprintf truncates rather than overruns.
// Device ID is answered before Read Config, so the two config words shown are those held before
// this run's Read Config reply.
std::string deviceIdText(uint32_t id, uint32_t word0, uint32_t word1) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, text::kStepDeviceIdFormat, id, word0, word1);
    return buffer;
}

}  // namespace

// The capacity is clamped so that LoadMcuImage never writes past imageBuffer. The load's flags go
// into watch.done, where bnMcuProgramClick checks them before it asks the device to reset. A
// checksum error also gets its own message here.
void TfmIsp::loadMcuImage(uint32_t capacity) {
    capacity = std::min<uint32_t>(capacity, kImageBufferSize);
    const McuLoadResult result = LoadMcuImage(setup_.mcuTable, imageBuffer, capacity);
    imageSize = result.imageSize;
    watch.done.mcuImageComplete = result.complete;
    watch.done.mcuChecksumError = result.checksumError;
    if (result.checksumError) ui::ShowMessage(text::kChecksumError);
}

void TfmIsp::startIsp() {
    if (hidDevice == nullptr) return;
    dropLink();                          // a link left open by a failed run is replaced
    tmWaitDisconnect.SetEnabled(false);  // a tick left from an earlier run must not drop this link
    replyGate.startRun();                // what the boot loader still repeats is no answer
    if (!openLink(kIspLinkPeriodMs, LinkReports::ThroughGate)) {
        closeLink();
        return;
    }
    // Keep-alive stays suspended for the whole ISP run; the closing step in tmRunStepTimer resumes
    // it. The first frame sent is the step that tmMcuProgTimer set, kIspConnect.
    usbProc->SetKeepAliveSuspended(true);
    sendIspStep();
}

// Returns a pointer and a count clipped to the buffer. A negative offset, or one at or past the
// buffer's end, gives count 0 and the buffer's start. For example, with a 1000-byte buffer, offset
// 990 and count 64 give 10 bytes.
TfmIsp::ImageSpan TfmIsp::imageSpan(int32_t offset, int32_t count) const {
    // imageSize counts overlapping records twice, so it can pass the buffer's end.
    const int32_t available =
        offset < 0 ? 0 : std::max<int32_t>(int32_t(kImageBufferSize) - offset, 0);
    const int32_t taken = std::clamp(count, 0, available);
    return {taken > 0 ? imageBuffer + offset : imageBuffer, std::size_t(taken)};
}

// Builds the frame for the current step and sets the step text. Connect and Sync Program restart
// packetNo at 1. Other steps use the number taken from the last reply, and Start Program, Data and
// Reset raise it by one first.
void TfmIsp::fillIspFrame(isp::Frame& frame) {
    switch (ispStep) {
        case kIspConnect:
            setStepText(text::kStepConnect);
            packetNo = 1;
            frame = isp::ConnectFrame(uint8_t(packetNo));
            break;
        case kStepSyncPackage:
            setStepText(text::kStepSyncPackage);
            frame = isp::SyncFrame(uint8_t(packetNo));
            break;
        case kStepFirmwareVersion:
            setStepText(text::kStepFirmwareVersion);
            frame = isp::FirmwareVersionFrame(uint8_t(packetNo));
            break;
        case kStepDeviceId:
            setStepText(text::kStepDeviceId);
            frame = isp::DeviceIdFrame(uint8_t(packetNo));
            break;
        case kStepReadConfig:
            setStepText(text::kStepReadConfig);
            frame = isp::ReadConfigFrame(uint8_t(packetNo));
            break;
        case kStepSyncProgram:
            setStepText(text::kStepSyncProgram);
            packetNo = 1;
            frame = isp::SyncFrame(uint8_t(packetNo));
            break;
        case kIspStartProgram: {
            setStepText(text::kStepStartProgram);
            ++packetNo;
            // Start Program carries the image size and the image's first kIspStartProgramBytes.
            // imageOffset then points past those bytes, so the first Data frame continues from
            // there.
            const ImageSpan first = imageSpan(0, kIspStartProgramBytes);
            frame = isp::StartProgramFrame(uint32_t(packetNo), uint32_t(imageSize), first.bytes,
                                           first.count);
            imageOffset = kIspStartProgramBytes;
            break;
        }
        case kIspData: {
            // packetNo here still holds the number from the last reply: packet 5 gives (5 - 3) / 2
            // = 1. The bar's range, imageSize / kIspDataBytes + 1, is set in bnMcuProgramClick.
            programIndex = (packetNo - 3) / 2;
            setStepText(text::kStepMcuProgramming + std::to_string(programIndex));
            pbProgress.SetPosition(programIndex);
            ++packetNo;
            // A frame takes at most kIspDataBytes. remaining can be negative when the Start
            // Program bytes already passed imageSize; it is then clamped to 0, which gives an
            // empty data frame.
            const int32_t remaining = imageSize - imageOffset;
            const int32_t taken =
                remaining > kIspDataBytes ? kIspDataBytes : std::max(remaining, 0);
            const ImageSpan bytes = imageSpan(imageOffset, taken);
            frame = isp::DataFrame(uint32_t(packetNo), bytes.bytes, bytes.count);
            imageOffset += taken;
            break;
        }
        // ispStep goes idle here, before the frame is sent, so dispatchReply routes the Reset
        // reply to handleRunModeReply. tmWaitDisconnect then closes the link after its interval.
        case kIspReset:
            ++packetNo;
            frame = isp::ResetFrame(uint32_t(packetNo));
            setStepText(text::kStepMcuReset);
            ispStep = kIspIdle;
            pbProgress.SetPosition(0);
            sbStatus.SetPanelText(1, text::kNoDevice);
            tmWaitDisconnect.SetEnabled(true);
            break;
        // Any other step value ends the sequence by going idle.
        default: ispStep = kIspIdle; break;
    }
}

// resetStep is read before fillIspFrame, because fillIspFrame turns Reset into idle. The gate is
// computed after the fill, because replyGateMs needs the imageOffset that the frame has already
// advanced. frameSum is 0 while SendCmd runs and holds the new frame's sum only once SendCmd
// returns.
void TfmIsp::sendIspStep() {
    isp::Frame frame{};
    const bool resetStep = ispStep == kIspReset;
    fillIspFrame(frame);
    // The answer to MCU Reset is never taken: no gate.
    gateMs = resetStep || !usbProc ? 0 : replyGateMs();
    replyGate.expect(gateMs);
    frameSum = 0;
    SendCmd(CM_MCS_PROGRAM_DATA(frame.data(), kIspFrameSize), true, MODE_RAW);
    frameSum = isp::FrameSum(frame);
    if (!usbProc) return;
    if (resetStep) {
        // The done flag is set only when Reset went out over an open link. An update then waits
        // for the firmware to return.
        watch.done.mcuProgrammed = true;
        if (updateActive) enterPhase(UpdatePhase::AwaitingRunMode);
    }
    if (stepText() == text::kStepMcuReset) tmWaitDisconnect.SetEnabled(true);
}

// Read after the frame has taken its image bytes.
int TfmIsp::replyGateMs() const {
    // Start Program has its own interval. For other frames, the fast interval is used while at
    // least one full data frame is still to come, and the slow one after that. With imageSize 1000
    // and kIspDataBytes 64, offset 900 gives 964 < 1000, so fast; offset 960 gives 1024, so slow.
    if (ispStep == kIspStartProgram) return setup_.timing.gateStartProgramMs;
    return imageOffset + kIspDataBytes < imageSize ? setup_.timing.gateFastMs
                                                   : setup_.timing.gateSlowMs;
}

// A reply counts only if it echoes the sum of the frame last sent. If it does not, the step fails:
// Connect, Sync Package and Device ID also close the link, and later steps only clear busy. A
// matching reply gives the next packet number, advances the step and sends its frame.
void TfmIsp::handleIspReply(const LCmd& reply) {
    const isp::Reply fields = isp::ReadReply(reply);
    if (fields.echoSum != frameSum) {
        switch (ispStep) {
            case kIspConnect: failIspStep(text::kIspStartError, true); break;
            case kStepSyncPackage: failIspStep(text::kIspSyncError, true); break;
            case kStepDeviceId: failIspStep(text::kGetIdError, true); break;
            case kStepFirmwareVersion:
            case kStepReadConfig:
            case kStepSyncProgram: failIspStep(text::kEraseAllError, false); break;
            case kIspStartProgram: failIspStep(text::kProgramStartError, false); break;
            case kIspData: failIspStep(text::kProgramDataError, false); break;
            default: break;
        }
        return;
    }
    switch (ispStep) {
        case kIspConnect:
        case kStepSyncPackage:
        case kStepFirmwareVersion:
        case kStepSyncProgram:
        case kIspStartProgram:
            packetNo = fields.packet;
            ++ispStep;
            break;
        case kStepDeviceId:
            packetNo = fields.packet;
            deviceId = fields.deviceId;
            setStepText(deviceIdText(deviceId, configWord0, configWord1));
            ++ispStep;
            break;
        case kStepReadConfig:
            packetNo = fields.packet;
            configWord0 = fields.configWord0;
            configWord1 = fields.configWord1;
            ++ispStep;
            break;
        case kIspData:
            // Data repeats until imageOffset reaches imageSize, and then Reset follows. The next
            // number comes from the reply's data-packet field, not from its packet field.
            ispStep = imageSize > imageOffset ? kIspData : kIspReset;
            packetNo = int32_t(fields.dataPacket);
            break;
        // Any other step returns without sending a frame.
        default: return;
    }
    sendIspStep();
}

// The link is closed or busy is cleared, the update is abandoned, and the trace's end line is
// written before the box is shown.
void TfmIsp::failIspStep(const char* message, bool dropLinkFirst) {
    if (dropLinkFirst)
        closeLink();
    else
        setBusy(false);
    abandonUpdate();
    traceUpdateEnd(std::string("failed: ") + message);  // its last line names the recording
    showBox(message, ui::MsgType::Error);
}
