// The updater's windows on the virtual HID hub, with emulated devices attached over socket
// pairs, every box recorded and closed at once, and waits that keep the event loop turning.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/Updater.h"
#include "emulator/Emulator.h"
#include "tests/support/SmallImages.h"

namespace harness {

constexpr int kWaitMs = 60000;  // generous: the machines are shared

// Points XDG_STATE_HOME at a temporary folder of the test process (once), where the updater's
// recordings go; every Harness does this before its window exists.
void UseTestStateFolder();

// An emulator that re-enumerates quickly, so a whole update takes a fraction of a second
// beyond the protocol's own pacing.
emu::Config FastDevice(emu::Personality start = emu::Personality::RunMode);

// The same limit on every reply wait of an update (tests that run into one keep it short).
void SetReplyLimits(UpdateTiming& timing, int ms);

// Short waits, so that an update that runs into one ends in a few seconds, yet long enough that
// a healthy reply on a loaded machine under a sanitizer is never taken for silence. The gates
// still pace the boot loader (the emulated one answers after a millisecond).
UpdateTiming ShortTiming();

// One boot-loader frame as the updater's write path saw it: its command byte and when its write
// returned, which is where its reply gate starts counting.
struct IspWrite {
    uint8_t command = 0;
    std::chrono::steady_clock::time_point written;
};

// The frames, in order, whose successor reached the device sooner than the gate of the frame
// allows: the timing's Start Program gate after Start Program, its slow gate after the last two
// data frames before MCU Reset, its fast gate after any other frame (MCU Reset has no gate).
// Measured where the gate starts, after each write returns, so no tolerance is needed.
std::vector<std::string> GateViolations(const std::vector<IspWrite>& writes,
                                        const UpdateTiming& timing);

// Every window of the harness checks, when it goes, that no two boot-loader frames reached the
// device closer than their reply gate.
class Harness {
public:
    // Asks nothing of the machine or the desktop.
    Harness();
    // With these requests to the machine and the desktop (the updater's own: MakeUpdaterDesktop).
    explicit Harness(std::unique_ptr<desk::Session> desktop);
    ~Harness();

    TfmIsp& isp() { return windows_->isp(); }
    // Attaches a new emulated device; the first scan is made on Start().
    emu::DeviceEmulator& Attach(emu::Config config);
    void Start();
    void UseImages(const SmallImages& images);
    // A small MCU image with the embedded DSP image.
    void UseMcuImage(const SmallImages& images);

    bool WaitFor(const std::function<bool()>& pred, int timeoutMs = kWaitMs);
    bool WaitForBox(const std::string& text, int timeoutMs = kWaitMs);
    bool WaitForStartEnabled(int timeoutMs = kWaitMs);
    // Runs the loop for a while (to show that nothing more happens).
    void Pump(int ms);

    // Presses Start and waits for the success box; false if another box came first.
    bool RunUpdate(int timeoutMs = kWaitMs);

    std::vector<ui::BoxRecord> boxes;
    std::vector<std::string> steps;
    std::vector<LCmd> runModeReplies;
    // The emulator behind the device the updater holds, or nullptr.
    emu::DeviceEmulator* CheckedOutDevice();
    std::vector<IspWrite> ispWrites() const;
    // The recorder of ISP writes, for a test that sets its own onFrameWritten to call first.
    std::function<void(const uint8_t*, int32_t)> recordIspWrite;
    std::vector<std::unique_ptr<emu::DeviceEmulator>> devices;

    // Expected device contents after a complete update with the images in use.
    std::vector<uint8_t> ExpectedFlash() const;
    std::vector<uint8_t> ExpectedDsp() const;

private:
    mutable std::mutex writesMutex_;
    std::vector<IspWrite> writes_;
    hid::VirtualHub hub_;
    std::unique_ptr<UpdaterWindows> windows_;
    HexTable mcu_;
    WordTable dsp_;
};

// The output reports a device received, in order, as the bytes after the report ID.
std::vector<emu::Bytes> ReceivedReports(const emu::DeviceEmulator& device);
// The run-mode command codes (byte 5 of each framed report) a device received, in order.
std::vector<int> RunModeCodes(const emu::DeviceEmulator& device);
// Expects the device's flash and DSP memory to hold exactly the images the harness loaded.
void ExpectDeviceHoldsImages(const Harness& h, const emu::DeviceEmulator& device);
// Puts a step text where the window shows its steps: the status bar and over the progress bar.
void ShowStepText(TfmIsp& isp, const std::string& step);

}  // namespace harness
