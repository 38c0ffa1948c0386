// dsp-device-emulator: the emulated DSP device as a program, attached to a listening updater's
// device socket or created as a real HID device through /dev/uhid.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "emulator/Emulator.h"
#include "emulator/Recording.h"
#include "images/Images.h"

namespace {

// Printed by --help. The STAGE grammar at its end is the one ParseStage accepts and repeats in its
// error message.
constexpr char kUsage[] =
    "Usage: dsp-device-emulator (--socket PATH | --uhid) [options]\n"
    "\n"
    "Emulates the DSP device (vendor 0x0168): its firmware (product 0x0821) and its boot\n"
    "loader (product 0x0904), with the switch between them on reset.\n"
    "\n"
    "  --socket PATH          connect to an updater listening on a Unix socket\n"
    "  --uhid                 create a kernel HID device through /dev/uhid\n"
    "  --boot-loader          start in the boot loader\n"
    "  --reply-model MODEL    boot loader answers: repeat (default) or single\n"
    "  --latency-ms MS        processing time before each answer (default 1)\n"
    "  --repeat-ms MS         repeat interval of the repeat model (default 5)\n"
    "  --reenumerate-ms MS    time off the bus when switching personality (default 1000)\n"
    "  --unplug-at STAGE      leave the bus at STAGE and come back\n"
    "  --return-after-ms MS   time off the bus after such an unplug (default 1000)\n"
    "  --return-as AS         come back as: natural (default), run or boot\n"
    "  --wrong-sum-at CMD     answer the ISP command CMD with a wrong echo sum\n"
    "  --no-reply-at STAGE    do not answer at STAGE\n"
    "  --verify               on SIGINT or SIGTERM, print whether flash and DSP memory hold\n"
    "                         exactly the updater's embedded images; exit 0 only if they do\n"
    "  --replay FILE          play the device's side of an updater's recording: appear and\n"
    "                         leave as recorded, answer each output report as it was answered;\n"
    "                         an output report the recording does not hold there ends the run\n"
    "                         with where it diverged (exit status 4); a file that is not a\n"
    "                         valid recording is refused (exit status 5)\n"
    "  --replay-speed X       the recorded delays divided by X (default 1)\n"
    "  --help                 show this text\n"
    "  --version              show the version\n"
    "\n"
    "STAGE: run:CODE, param:I, dsp:N, isp:CMD, mcu-reset or data:first|middle|last|K,\n"
    "optionally followed by @K (the K-th occurrence) or @every. Numbers are decimal or 0x-hex.\n";

// Filled by ParseArguments. returnAfter and returnAs are copied into every fault only after all
// arguments are read, so they may come before or after the --unplug-at they affect.
struct Options {
    std::string socketPath;
    std::string replayPath;
    bool uhid = false;
    bool verify = false;
    emu::Config config;
    std::chrono::milliseconds returnAfter{1000};
    emu::ReturnAs returnAs = emu::ReturnAs::Natural;
};

// strtod must consume the whole text, and negatives are refused. The empty check is needed because
// on an empty string strtod stops at the terminator, which would pass "" as 0. "1.5" gives 1.5.
bool ParseMs(const std::string& text, double* ms) {
    char* end = nullptr;
    *ms = std::strtod(text.c_str(), &end);
    return !text.empty() && *end == '\0' && *ms >= 0;
}

// Truncates toward zero: 1.5 ms gives 1500 microseconds, and 0.0004 ms gives 0.
std::chrono::microseconds Micro(double ms) {
    return std::chrono::microseconds(static_cast<long long>(ms * 1000));
}

// The fault is appended only if its stage parses; otherwise error carries ParseStage's message.
bool AddFault(emu::FaultKind kind, const std::string& stage, Options* o, std::string* error) {
    emu::Fault fault;
    fault.kind = kind;
    if (!emu::ParseStage(stage, &fault.at, error)) return false;
    o->config.faults.push_back(fault);
    return true;
}

bool AddWrongSum(const std::string& command, Options* o, std::string* error) {
    // Reuses the stage grammar by prefixing isp:, so "--wrong-sum-at 0x86@2" becomes isp:0x86@2
    // and hits only the second occurrence.
    return AddFault(emu::FaultKind::WrongSum, "isp:" + command, o, error);
}

bool ParseReturnAs(const std::string& text, emu::ReturnAs* as) {
    if (text == "natural")
        *as = emu::ReturnAs::Natural;
    else if (text == "run")
        *as = emu::ReturnAs::RunMode;
    else if (text == "boot")
        *as = emu::ReturnAs::BootLoader;
    else
        return false;
    return true;
}

// kRun is negative, so it can never be mistaken for an exit status; the others are the program's
// distinct exit statuses.
constexpr int kRun = -1;
constexpr int kUsageError = 2;
constexpr int kImagesDiffer = 3;
constexpr int kDiverged = 4;
constexpr int kBadRecording = 5;

// kRun, or the exit status after --help, --version or a usage error.
int ParseArguments(int argc, char** argv, Options* o) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string error;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Consumes the next argument by advancing i, so the loop does not read it again as an
        // option. Returns false when the option is the last argument.
        auto value = [&](std::string* v) {
            if (i + 1 >= args.size()) return false;
            *v = args[++i];
            return true;
        };
        std::string v;
        double ms = 0;
        bool ok = true;
        if (a == "--help") {
            std::fputs(kUsage, stdout);
            return EXIT_SUCCESS;
        } else if (a == "--version") {
            std::puts("dsp-device-emulator " DSP_VERSION);
            return EXIT_SUCCESS;
        } else if (a == "--socket") {
            ok = value(&o->socketPath);
        } else if (a == "--uhid") {
            o->uhid = true;
        } else if (a == "--verify") {
            o->verify = true;
        } else if (a == "--replay") {
            ok = value(&o->replayPath);
        } else if (a == "--replay-speed") {
            // ParseMs only ensures a non-negative number; the delays are divided by this speed, so
            // 0 is refused here as well.
            ok = value(&v) && ParseMs(v, &o->config.replaySpeed) && o->config.replaySpeed > 0;
        } else if (a == "--boot-loader") {
            o->config.start = emu::Personality::BootLoader;
        } else if (a == "--reply-model") {
            // Any word other than repeat or single fails ok, and the run stops before the config
            // is used.
            ok = value(&v) && (v == "repeat" || v == "single");
            o->config.timing.bootLoaderReplies =
                v == "single" ? emu::ReplyModel::Single : emu::ReplyModel::Repeat;
        } else if (a == "--latency-ms") {
            ok = value(&v) && ParseMs(v, &ms);
            o->config.timing.latency = Micro(ms);
        } else if (a == "--repeat-ms") {
            ok = value(&v) && ParseMs(v, &ms) && ms > 0;
            o->config.timing.repeatEvery = Micro(ms);
        } else if (a == "--reenumerate-ms") {
            ok = value(&v) && ParseMs(v, &ms);
            // The cast to milliseconds truncates, so 1.5 becomes 1 ms. Both switch directions get
            // the same delay.
            auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(Micro(ms));
            o->config.timing.toBootLoader = o->config.timing.toRunMode = delay;
        } else if (a == "--return-after-ms") {
            ok = value(&v) && ParseMs(v, &ms);
            o->returnAfter = std::chrono::duration_cast<std::chrono::milliseconds>(Micro(ms));
        } else if (a == "--return-as") {
            ok = value(&v) && ParseReturnAs(v, &o->returnAs);
        } else if (a == "--unplug-at") {
            ok = value(&v) && AddFault(emu::FaultKind::Unplug, v, o, &error);
        } else if (a == "--no-reply-at") {
            ok = value(&v) && AddFault(emu::FaultKind::NoReply, v, o, &error);
        } else if (a == "--wrong-sum-at") {
            ok = value(&v) && AddWrongSum(v, o, &error);
        } else {
            ok = false;
            error = "unknown option " + a;
        }
        if (!ok) {
            // A message from ParseStage or the unknown-option branch is kept; only a plain missing
            // or bad value gets the generic text.
            if (error.empty()) error = "bad or missing value for " + a;
            std::fprintf(stderr, "dsp-device-emulator: %s (see --help)\n", error.c_str());
            return kUsageError;
        }
    }
    // True when both are given (path set, uhid true) or neither (path empty, uhid false).
    if (o->socketPath.empty() == !o->uhid) {
        std::fprintf(stderr, "dsp-device-emulator: give exactly one of --socket PATH and --uhid\n");
        return kUsageError;
    }
    // Replay answers exactly as recorded, so injected faults are refused rather than mixed in.
    if (!o->replayPath.empty() && !o->config.faults.empty()) {
        std::fprintf(stderr,
                     "dsp-device-emulator: --replay plays the recorded device; it takes "
                     "no fault\n");
        return kUsageError;
    }
    for (emu::Fault& f : o->config.faults) {
        f.returnAfter = o->returnAfter;
        f.returnAs = o->returnAs;
    }
    return kRun;
}

// Runs as config.onEvent. The SIGTERM it raises stays pending under the blocked mask until main's
// sigwait takes it, which ends the run.
void PrintEvent(const emu::LogEvent& ev) {
    switch (ev.kind) {
        case emu::EventKind::Create: {
            bool boot = ev.personality == emu::Personality::BootLoader;
            std::printf("appeared in %s (%04x:%04x)\n", emu::PersonalityName(ev.personality),
                        emu::kVendorId, boot ? emu::kBootLoaderProductId : emu::kRunModeProductId);
            break;
        }
        case emu::EventKind::Destroy:
            std::printf("left the bus (%s)\n", emu::PersonalityName(ev.personality));
            break;
        case emu::EventKind::PeerClosed:
            std::printf("connection closed by the host\n");
            kill(getpid(), SIGTERM);  // ends the wait in main
            break;
        case emu::EventKind::Diverged:
            kill(getpid(), SIGTERM);  // main says where
            // Returns without flushing, since nothing was printed; main prints the divergence
            // after Stop.
            return;
        default: return;
    }
    std::fflush(stdout);
}

// Compares the device's memories with the images the updater carries (built from the same
// data files), so a script can tell a complete update from one that only looked complete.
bool PrintVerdict(const emu::DeviceEmulator& emulator) {
    // Both buffers are sized for the largest image. The sizes the loaders report limit the
    // comparison, so bytes beyond the image are not checked.
    std::vector<uint8_t> mcu(emu::kFlashSize);
    std::vector<uint8_t> dsp(kDspClearBytes);
    const McuLoadResult load = LoadMcuImage(EmbeddedMcuHex(), mcu.data(), emu::kFlashSize);
    const int32_t dspSize = LoadDspImage(EmbeddedDspWords(), dsp.data());
    const emu::Verification flash = emulator.VerifyFlash(mcu.data(), std::size_t(load.imageSize));
    const emu::Verification memory = emulator.VerifyDsp(dsp.data(), std::size_t(dspSize));
    // A truncated embedded MCU image counts as a mismatch even if the compared bytes agree.
    const bool match = load.complete && flash.ok && memory.ok;
    std::printf("verify: %s\nverify: %s\nverify: %s\n", flash.text.c_str(), memory.text.c_str(),
                match ? "images match" : "images differ");
    return match;
}

// Loads the recording to play; false, with the reason printed, when it cannot.
bool LoadReplay(Options* options) {
    // Shared so that config.replay can hand the recording on when the config is passed to the
    // emulator.
    auto recording = std::make_shared<emu::Recording>();
    std::string error;
    if (!emu::LoadRecording(options->replayPath, recording.get(), &error)) {
        std::fprintf(stderr, "dsp-device-emulator: %s\n", error.c_str());
        return false;
    }
    options->config.replay = recording;
    return true;
}

// How the replay went: every recorded output report matched so far, or where it diverged.
int PrintReplay(const emu::DeviceEmulator& emulator) {
    const emu::Counters c = emulator.GetCounters();
    // A divergence takes precedence over the match count: the run reports where it stopped and
    // exits with kDiverged.
    if (const std::optional<emu::Divergence> d = emulator.GetDivergence()) {
        std::printf("replay: %s\n", emu::DescribeDivergence(*d).c_str());
        return kDiverged;
    }
    std::printf("replay: %llu output reports as recorded\n",
                static_cast<unsigned long long>(c.replayMatched));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (int status = ParseArguments(argc, argv, &options); status != kRun) return status;
    // The recording is checked before the device attaches, so a bad file exits with kBadRecording
    // without the device ever appearing.
    if (!options.replayPath.empty() && !LoadReplay(&options)) return kBadRecording;
    options.config.logCapacity = 0;
    options.config.onEvent = PrintEvent;

    // Every thread blocks the stop signals; main takes them with sigwait.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Blocked before the emulator is built, so threads created afterwards inherit the mask and the
    // stop signals reach only the sigwait below.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    emu::DeviceEmulator emulator(options.config);
    std::string error;
    bool attached =
        options.uhid ? emulator.OpenUhid(&error) : emulator.ConnectUnix(options.socketPath, &error);
    if (!attached) {
        std::fprintf(stderr, "dsp-device-emulator: %s\n", error.c_str());
        return EXIT_FAILURE;
    }
    int signal = 0;
    // Blocks until SIGINT, SIGTERM from outside, or the SIGTERM that PrintEvent raises on a closed
    // connection or a divergence.
    sigwait(&stopSignals, &signal);
    // Stopped before the counters are read, so the totals no longer change while they are printed.
    emulator.Stop();

    emu::Counters c = emulator.GetCounters();
    std::printf(
        "flash: %u of %u image bytes written; DSP: %u blocks stored; "
        "%llu frames handled, %llu ignored\n",
        c.flashBytesWritten, c.flashImageSize, c.dspBlocksStored,
        static_cast<unsigned long long>(c.framesHandled),
        static_cast<unsigned long long>(c.framesIgnored));
    const int replay = options.config.replay ? PrintReplay(emulator) : 0;
    // A divergence outranks differing images. A diverged replay that also fails verification exits
    // with 4, a matching replay with bad images exits with 3, and otherwise the replay's status (0
    // or 4) is returned.
    if (options.verify && !PrintVerdict(emulator)) return replay != 0 ? replay : kImagesDiffer;
    return replay;
}
