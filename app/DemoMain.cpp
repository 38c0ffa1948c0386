// dsp-updater-demo: the updater on virtual HID devices, by default with one emulated device
// attached in run mode, so the whole update can be watched (or run headless) without hardware.
// With --system-hid it drives the system's hidraw devices instead, headless if asked, so a
// device made through the kernel (dsp-device-emulator --uhid) can be updated by a script.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "app/Texts.h"
#include "app/Updater.h"
#include "emulator/Emulator.h"
#include "platform/hid/HidrawSource.h"

namespace {

constexpr const char* kDemoAppId = "dsp-updater-demo";
constexpr const char* kVersion = "1.0.2";
constexpr int kDefaultTimeoutSeconds = 300;
constexpr int kAfterSuccessMs = 1000;  // how long the closing command may take to be answered

// Exit statuses: 1 after any box other than the success box, 2 when the headless time-out runs
// out, 3 when the emulator's flash or DSP memory differs from the updater's images, and 64 for bad
// options or a socket that cannot be listened on.
enum ExitCode { kExitOk = 0, kExitBox = 1, kExitTimeout = 2, kExitUsage = 64, kExitVerdict = 3 };

struct Options {
    bool headless = false;
    bool showLog = false;
    bool systemHid = false;
    int timeoutSeconds = kDefaultTimeoutSeconds;
    std::string deviceSocket;
};

void printHelp() {
    std::cout
        << "Usage: dsp-updater-demo [OPTIONS]\n"
           "The DSP device updater on virtual HID devices. Without options the window opens with\n"
           "one emulated device attached in run mode; press \"Start Program\" to watch the "
           "update.\n"
           "\n"
           "  --headless             no window; Start Program is pressed as soon as it is "
           "enabled,\n"
           "                         every box is printed as 'box: TEXT' and closed, every step "
           "as\n"
           "                         'step: TEXT'. Exit 0 after a successful update, 1 after any\n"
           "                         other box, 2 when the time-out runs out\n"
           "  --timeout SECONDS      time-out of --headless (default 300)\n"
           "  --device-socket PATH   no built-in device: listen on a Unix stream socket; each\n"
           "                         connection is one virtual device (struct uhid_event "
           "records),\n"
           "                         e.g. from dsp-device-emulator --socket PATH\n"
           "  --system-hid           no built-in device: the system's HID devices (hidraw), as\n"
           "                         dsp-updater uses them\n"
           "  --show-log             also show the HID log window beside the main window\n"
           "  --help, --version\n"
           "With the built-in device the emulator's verdict on its flash and DSP memory is printed "
           "on\n"
           "exit; the exit status is 3 when they differ from the updater's images.\n";
}

// Returns nullopt for any unknown argument, a missing value, a time-out that is not positive, or
// --system-hid together with --device-socket. main then prints the help and exits 64. --help and
// --version never get here because main answers them first.
std::optional<Options> parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Consumes the next argument by advancing i, so in "--timeout 30" the "30" is not parsed
        // again as an option; at the end of argv it yields nullptr.
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (arg == "--headless") {
            options.headless = true;
        } else if (arg == "--show-log") {
            options.showLog = true;
        } else if (arg == "--system-hid") {
            options.systemHid = true;
        } else if (arg == "--timeout") {
            const char* v = value();
            // atoi gives 0 for text that is not a number, so "abc", "0" and "-5" are all rejected,
            // while "30s" is read as 30.
            if (!v || std::atoi(v) <= 0) return std::nullopt;
            options.timeoutSeconds = std::atoi(v);
        } else if (arg == "--device-socket") {
            const char* v = value();
            if (!v) return std::nullopt;
            options.deviceSocket = v;
        } else {
            return std::nullopt;
        }
    }
    // The hub that would listen on the socket exists only without --system-hid, so the two options
    // cannot be combined.
    if (options.systemHid && !options.deviceSocket.empty()) return std::nullopt;
    return options;
}

bool haveDisplay() {
    return std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr ||
           std::getenv("QT_QPA_PLATFORM") != nullptr;
}

// What the built-in device should hold after a complete update: the updater's own images.
int printVerdict(const emu::DeviceEmulator& device) {
    // Static, so the two buffers of kImageBufferSize bytes each are not placed on the stack.
    static uint8_t mcu[kImageBufferSize];
    static uint8_t dsp[kImageBufferSize];
    // Both images are loaded from the same embedded tables the updater uses, and only their loaded
    // sizes are compared.
    const McuLoadResult load = LoadMcuImage(EmbeddedMcuHex(), mcu, kMcuImageCapacity);
    const int32_t dspSize = LoadDspImage(EmbeddedDspWords(), dsp);
    const emu::Verification flash = device.VerifyFlash(mcu, std::size_t(load.imageSize));
    const emu::Verification memory = device.VerifyDsp(dsp, std::size_t(dspSize));
    std::cout << "emulator: " << flash.text << "\n"
              << "emulator: " << memory.text << std::endl;
    // The verdict counts as success only when both the flash and the DSP memory match.
    return flash.ok && memory.ok ? kExitOk : kExitVerdict;
}

// Drives the window the way a user at the headless console would, and reports.
class HeadlessRun {
public:
    // The time-out runs from construction in milliseconds, so 300 seconds becomes 300000 ms.
    // afterSuccess_ is armed only by the success box.
    HeadlessRun(ui::Application& application, TfmIsp& isp, int timeoutSeconds)
        : application_(application),
          isp_(isp),
          timeout_(timeoutSeconds * 1000),
          afterSuccess_(kAfterSuccessMs) {
        timeout_.OnTimer = [this] { finish(kExitTimeout); };
        timeout_.SetEnabled(true);
        afterSuccess_.OnTimer = [this] { finish(kExitOk); };
        // The destructor clears this observer with an empty callable, so no box reaches a
        // destroyed run.
        ui::SetMessageBoxObserver([this](const ui::BoxRecord& box) { onBox(box); }, 0);
        isp_.observers().onStepText = [this](const std::string& step) { onStep(step); };
        // Start Program may be enabled again on every device arrival, but pressStartOnce clicks
        // only the first time.
        isp_.observers().onStartEnabled = [this] { pressStartOnce(); };
        // After the success box, the reply to the closing command ends the run at once. Without
        // that reply, afterSuccess_ ends it after kAfterSuccessMs.
        isp_.observers().onRunModeReply = [this](const LCmd& reply) {
            if (succeeded_ && reply.code == cmd::kClose) finish(kExitOk);
        };
    }
    ~HeadlessRun() { ui::SetMessageBoxObserver({}, -1); }

    // A run that never reached finish, for example one ended from outside, reports the time-out
    // status.
    int exitCode() const { return exitCode_.value_or(kExitTimeout); }

private:
    void onBox(const ui::BoxRecord& box) {
        std::cout << "box: " << box.text << std::endl;
        if (box.text == text::kProgramOk) {
            succeeded_ = true;
            afterSuccess_.SetEnabled(true);
        } else {
            // Any other box ends the run, but finish is posted to the main loop rather than called
            // inside the box observer.
            application_.MainLoop().post([this] { finish(kExitBox); });
        }
    }

    void onStep(const std::string& step) {
        // Consecutive identical step texts are printed only once. DSP steps carry their block
        // number, so each of those is printed.
        if (step == lastStep_) return;
        lastStep_ = step;
        std::cout << "step: " << step << std::endl;
    }

    void pressStartOnce() {
        if (pressed_) return;
        pressed_ = true;
        // Posted, so the click runs from the main loop and not inside the observer call that
        // enabled the button.
        application_.MainLoop().post([this] { isp_.btnStartProgram.Click(); });
    }

    void finish(int code) {
        // The first code wins: a time-out or closing reply that arrives after a box leaves the
        // box's code in place.
        if (exitCode_) return;
        exitCode_ = code;
        application_.Terminate();
    }

    ui::Application& application_;
    TfmIsp& isp_;
    ui::Timer timeout_;
    ui::Timer afterSuccess_;
    std::string lastStep_;
    bool pressed_ = false;
    bool succeeded_ = false;
    std::optional<int> exitCode_;
};

}  // namespace

int main(int argc, char** argv) {
    // Scanned before parsing, so "--bogus --help" still prints the help and exits 0.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) return printHelp(), kExitOk;
        if (std::strcmp(argv[i], "--version") == 0)
            return std::cout << "dsp-updater-demo " << kVersion << std::endl, kExitOk;
    }
    std::optional<Options> options = parseOptions(argc, argv);
    if (!options) {
        printHelp();
        return kExitUsage;
    }
    // Without a display, the run is forced headless and a note is printed unless --headless was
    // given.
    if (!haveDisplay()) {
        if (!options->headless) std::cout << "No display: running headless." << std::endl;
        options->headless = true;
    }
    // The last argument 0 keeps a QT_QPA_PLATFORM the caller already set.
    if (options->headless) setenv("QT_QPA_PLATFORM", "offscreen", 0);

    ui::Application application(argc, argv, kDemoAppId);
    std::unique_ptr<hid::VirtualHub> hub;
    std::unique_ptr<hid::DeviceSource> backend;
    // With --system-hid there is no hub, so there is no built-in device, no socket and no verdict.
    if (options->systemHid) {
        backend = hid::MakeHidrawSource(kVendorId);
    } else {
        hub = std::make_unique<hid::VirtualHub>();
        backend = hub->MakeBackend();
    }
    UpdaterWindows windows(std::move(backend));
    std::unique_ptr<emu::DeviceEmulator> device;
    // The emulator is built in only when virtual devices are used and no socket supplies them.
    if (hub && options->deviceSocket.empty()) {
        device = std::make_unique<emu::DeviceEmulator>();
        hub->AddConnection(device->AttachSocketPair());
    }
    std::string error;
    if (hub && !options->deviceSocket.empty() && !hub->Listen(options->deviceSocket, &error)) {
        std::cerr << "dsp-updater-demo: " << error << std::endl;
        return kExitUsage;
    }

    int code = kExitOk;
    if (options->headless) {
        // Created before Start, so its observers are in place before Start Program can first be
        // enabled.
        HeadlessRun run(application, windows.isp(), options->timeoutSeconds);
        windows.Start(false);
        application.Run();
        code = run.exitCode();
    } else {
        windows.Start(true);
        // Opens the HID log window beside the main window, as --show-log asks.
        if (options->showLog) windows.isp().HidData1Click();
        application.Run();
    }
    // The emulator is stopped before its flash and DSP memory are checked for the verdict.
    if (device) {
        device->Stop();
        int verdict = printVerdict(*device);
        // The verdict replaces only a success code, so a box or time-out status is kept.
        if (code == kExitOk) code = verdict;
    }
    return code;
}
