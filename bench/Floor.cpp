/*
 * Replays the device events between Start Program and the success box through a four-stage walk:
 * the reset request, ISP, the return to run mode, and run mode. It adds up the time that the
 * device, the gates and the timers impose. Each event goes to the handler of the current stage. A
 * handler may look ahead with replyTo for the device's answer and may move the walk to the next
 * stage. The stretches and counts collect in one Floor, and the tmRunStep ticks are added after
 * the walk. IspGateMs gives the gate each ISP frame is owed, from the image size and how far
 * programming has got.
 */
#include "bench/Floor.h"

#include <algorithm>
#include <optional>

namespace bench {

namespace {

// Output reports as the device receives them: the report ID, then the frame.
constexpr std::size_t kIspCommandByte = 1;
constexpr std::size_t kFramedCodeByte = 6;  // ID, 10 02 00 group length, code

constexpr int kStartProgramImageBytes = 48;  // image bytes carried by Start Program
// The image bytes each data frame advances, as IspGateMs counts them.
constexpr int kIspDataBytes = 56;
constexpr int kIspStartProgram = 0x85;
constexpr int kIspData = 0x00;
constexpr int kIspMcuReset = 0x86;

constexpr int kCmdOpen = 16;
constexpr int kCmdKeepAlive = 18;
constexpr int kCmdClose = 4;
constexpr int kCmdParamBlock = 0xA8;
constexpr int kCmdDspBlock = 0x53;

using Kind = DeviceEvent::Kind;

// The gate is fast while another full data frame's worth of image follows offsetAfter. Example, a
// 200-byte image: offset 104 gives 160 < 200, so 20 ms; offset 160 gives 216 ≥ 200, so 200 ms.
int gateFor(int32_t offsetAfter, int32_t imageSize) {
    return offsetAfter + kIspDataBytes < imageSize ? kGateFastMs : kGateSlowMs;
}

class Walk {
public:
    explicit Walk(const FloorInput& input) : input_(input) {
        // Events outside the update's window are dropped, so replyTo and the stages see only this
        // update.
        for (const DeviceEvent& e : input.events)
            if (e.time >= input.start && e.time <= input.end) events_.push_back(e);
    }

    Floor run() {
        // One pass in time order; a handler that moves the stage leaves the later events to the
        // next stage's handler.
        for (std::size_t i = 0; i < events_.size(); ++i) {
            switch (stage_) {
                case Stage::ResetRequest: resetRequest(i); break;
                case Stage::Isp: isp(i); break;
                case Stage::Returning: returning(i); break;
                case Stage::RunMode: runMode(i); break;
            }
        }
        // One tmRunStep counts once DSP programming started, and another once a DSP block was
        // received.
        if (dspStarted_) floor_.timers += kRunStepInterval;
        if (sawDspBlock_) floor_.timers += kRunStepInterval;
        return floor_;
    }

private:
    enum class Stage { ResetRequest, Isp, Returning, RunMode };

    // The first report sent at or after notBefore in answer to the frame at index i (before the
    // next frame reaches the device or the device leaves).
    std::optional<Clock::time_point> replyTo(std::size_t i, Clock::time_point notBefore) const {
        for (std::size_t j = i + 1; j < events_.size(); ++j) {
            const DeviceEvent& e = events_[j];
            // Another frame, a departure or an arrival ends the search, so a later report is never
            // credited to this frame.
            if (e.kind == Kind::Received || e.kind == Kind::Left || e.kind == Kind::Appeared)
                return std::nullopt;
            if (e.kind == Kind::Sent && e.time >= notBefore) return e.time;
        }
        return std::nullopt;
    }

    void enterIsp() {
        floor_.resetDevice = resetDeviceTime_;
        // resetDeviceTime_ is taken as time since the click and rounded up to the poll schedule.
        floor_.resetWait = firstPollTickAtOrAfter(resetDeviceTime_);
        stage_ = Stage::Isp;
    }

    // tmMcuProg ticks every interval from the click; it finds the boot loader at the first tick
    // after its arrival.
    static Clock::duration firstPollTickAtOrAfter(Clock::duration sinceClick) {
        // Ceiling division with at least one tick. Example: 250 ms gives 3 ticks, so 300 ms; 0 ms
        // gives 1 tick, so 100 ms.
        const auto ticks = std::max<Clock::rep>(
            1, (sinceClick.count() + Clock::duration(kMcuPollInterval).count() - 1) /
                   Clock::duration(kMcuPollInterval).count());
        return ticks * Clock::duration(kMcuPollInterval);
    }

    void resetRequest(std::size_t i) {
        const DeviceEvent& e = events_[i];
        if (e.kind == Kind::Received && e.personality == emu::Personality::RunMode) {
            if (auto reply = replyTo(i, e.time)) {
                // The reply latency of each run-mode frame adds to the device's part of the reset.
                resetDeviceTime_ += *reply - e.time;
                lastReply_ = *reply;
            }
        } else if (e.kind == Kind::Appeared && e.personality == emu::Personality::BootLoader) {
            // The re-enumeration runs from the last run-mode reply to the boot loader's arrival;
            // with no reply seen, only the stage moves on.
            if (lastReply_) resetDeviceTime_ += e.time - *lastReply_;
            enterIsp();
        } else if (e.kind == Kind::Received) {
            // The boot loader was attached already: only the poll interval passes.
            enterIsp();
            // This frame is the first ISP frame, so it is handled as one before the loop moves on.
            isp(i);
        }
    }

    void isp(std::size_t i) {
        const DeviceEvent& e = events_[i];
        if (e.kind != Kind::Received || e.personality != emu::Personality::BootLoader) return;
        if (floor_.ispFrames == 0) floor_.firstIspFrame = e.time;
        // The span from the report that ended the previous frame's floor to this frame.
        if (lastIspReply_) floor_.ispExchanges.push_back({*lastIspReply_, e.time});
        lastIspReply_.reset();
        noteIspGap(e.time);
        // MCU Reset ends the ISP stretch and is not counted in isp or ispFrames.
        if (e.code == kIspMcuReset) {
            floor_.mcuResetReceived = e.time;
            stage_ = Stage::Returning;
            return;
        }
        const int gateMs =
            IspGateMs(e.code, dataIndex_, input_.mcuImageSize, input_.leftoverOffset);
        if (e.code == kIspData) ++dataIndex_;
        lastIspFrame_ = {e.time, gateMs};
        const auto gate = std::chrono::milliseconds(gateMs);
        const auto reply = replyTo(i, e.time + gate);
        // With no reply after the gate, the gate alone counts for this frame.
        floor_.isp += reply ? *reply - e.time : Clock::duration(gate);
        lastIspReply_ = reply;
        ++floor_.ispFrames;
    }

    void returning(std::size_t i) {
        const DeviceEvent& e = events_[i];
        if (e.kind != Kind::Appeared || e.personality != emu::Personality::RunMode) return;
        // Measured from the receipt of MCU Reset; only a run-mode arrival leaves this stage.
        floor_.returnToRunMode = e.time - floor_.mcuResetReceived;
        floor_.runModeBack = e.time;
        stage_ = Stage::RunMode;
    }

    void runMode(std::size_t i) {
        const DeviceEvent& e = events_[i];
        if (e.kind != Kind::Received || e.personality != emu::Personality::RunMode) return;
        // The closing commands go out with the success box; they are not waited for.
        if (e.code == kCmdKeepAlive || e.code == kCmdClose) return;
        const auto reply = replyTo(i, e.time);
        // A command with no reply in view adds nothing to runExchanges, though it still counts in
        // runCommands.
        const Clock::duration device = reply ? *reply - e.time : Clock::duration::zero();
        if (e.code == kCmdDspBlock) {
            if (lastDspReply_) floor_.dspExchanges.push_back({*lastDspReply_, e.time});
            lastDspReply_ = reply;
            sawDspBlock_ = true;
        }
        if (e.code == kCmdParamBlock) sawParameters_ = true;
        // Only the first open after a parameter block qualifies; its time goes to timers, not to
        // runExchanges or runCommands.
        if (e.code == kCmdOpen && sawParameters_ && !dspStarted_) {
            // The first block waits for tmDspProgram; the open command runs under it.
            dspStarted_ = true;
            floor_.timers += std::max<Clock::duration>(kDspProgramInterval, device);
            return;
        }
        floor_.runExchanges += device;
        ++floor_.runCommands;
    }

    const FloorInput& input_;
    std::vector<DeviceEvent> events_;
    Floor floor_;
    Stage stage_ = Stage::ResetRequest;
    // The device's part of the reset: reply latencies plus the re-enumeration.
    Clock::duration resetDeviceTime_{};
    std::optional<Clock::time_point> lastReply_;
    std::optional<Clock::time_point> lastDspReply_;
    void noteIspGap(Clock::time_point received) {
        if (!lastIspFrame_) return;
        const Floor::IspGap gap{received - lastIspFrame_->time, lastIspFrame_->gateMs};
        auto& closest = floor_.closestIspFrames;
        // Keeps the smallest margin; a negative one means a frame came before the previous frame's
        // gate ran out.
        if (!closest || gap.margin() < closest->margin()) closest = gap;
    }

    struct IspFrameSeen {
        Clock::time_point time;
        int gateMs = 0;
    };
    std::optional<Clock::time_point> lastIspReply_;
    std::optional<IspFrameSeen> lastIspFrame_;
    int dataIndex_ = 0;
    bool sawParameters_ = false;
    bool dspStarted_ = false;
    bool sawDspBlock_ = false;
};

}  // namespace

bool ToDeviceEvent(const emu::LogEvent& event, DeviceEvent* out) {
    DeviceEvent e;
    e.time = event.time;
    e.personality = event.personality;
    switch (event.kind) {
        case emu::EventKind::Output: {
            e.kind = Kind::Received;
            // The code sits at byte 1 of a boot-loader report and at byte 6 of a framed one; a
            // report too short for it gets -1.
            const std::size_t at = event.personality == emu::Personality::BootLoader
                                       ? kIspCommandByte
                                       : kFramedCodeByte;
            e.code = at < event.bytes.size() ? event.bytes[at] : -1;
            break;
        }
        case emu::EventKind::Input: e.kind = Kind::Sent; break;
        case emu::EventKind::Create: e.kind = Kind::Appeared; break;
        case emu::EventKind::Destroy: e.kind = Kind::Left; break;
        // Other log events are refused and out is left untouched.
        default: return false;
    }
    *out = e;
    return true;
}

int IspGateMs(int command, int dataIndex, int32_t imageSize, int32_t leftoverOffset) {
    // MCU Reset has no gate; Start Program waits for the flash erase.
    if (command == kIspMcuReset) return 0;
    if (command == kIspStartProgram) return kGateStartProgramMs;
    if (command == kIspData) {
        // The image bytes placed by data frames 0 to dataIndex, capped at what follows Start
        // Program. Example, a 200-byte image: index 0 gives 56, offset 104, fast; index 1 gives
        // 112, offset 160, slow; index 2 gives 152, offset 200, slow.
        const int32_t placed =
            std::clamp(imageSize - kStartProgramImageBytes, 0, kIspDataBytes * (dataIndex + 1));
        return gateFor(kStartProgramImageBytes + placed, imageSize);
    }
    // The steps before Start Program are paced by where the previous run stopped: offset 0 in the
    // first run is fast for any image over 56 bytes, and a finished run's offset is slow.
    return gateFor(leftoverOffset, imageSize);
}

int32_t IspOffsetAfterRun(int32_t imageSize) {
    // The offset is never below 48, the image bytes Start Program carries, even for a smaller
    // image.
    return std::max(imageSize, kStartProgramImageBytes);
}

// Each call builds a fresh Walk, so no state carries over between updates.
Floor ComputeFloor(const FloorInput& input) { return Walk(input).run(); }

}  // namespace bench
