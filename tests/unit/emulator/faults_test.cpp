// Fault plans: the device misbehaving at a chosen stage, and the stage texts that name them.
#include <gtest/gtest.h>

#include <functional>

#include "protocol/Lcmd.h"
#include "tests/unit/emulator/IspFrames.h"

namespace emutest {
namespace {

// Wraps a command in the framed mode used for run-mode requests.
Bytes Framed(const LCmd& cmd) { return BuildFrame(cmd, MODE_FRAMED); }

// Builds a fault at the stage given as text. A parse failure fails the test with the parser's
// message. returnAfter of 5 ms lets an unplugged device come back quickly, and the never-back case
// relies on that figure.
emu::Fault At(emu::FaultKind kind, const std::string& stage, std::optional<int> value = {}) {
    emu::Fault f;
    f.kind = kind;
    f.value = value;
    std::string error;
    EXPECT_TRUE(emu::ParseStage(stage, &f.at, &error)) << error;
    f.returnAfter = 5ms;
    return f;
}

// The fault-free reply to CM_MCS_CMD(1, 16). Every case ends by checking that this reply comes
// back.
const Bytes kOpenReply = Padded({0x10, 0x02, 0x01, 0x00, 0x01, 0x10, 0x10, 0x03, 0x11});

// Each case: one fault, one run-mode request, and what the host must see in place of the reply.
TEST(Faults, RunModeRepliesAreAlteredAsPlanned) {
    // check runs right after the request and reads whatever the host receives in place of the
    // normal reply.
    struct Case {
        const char* name;
        emu::Fault fault;
        Bytes request;
        std::function<void(Host&)> check;
    } cases[] = {
        {"oversized length", At(emu::FaultKind::OversizedLength, "run:16"),
         Framed(CM_MCS_CMD(1, 16)),
         [](Host& h) {
             // A framed report whose length byte claims more than a report holds, then the reply.
             Bytes oversized = h.NextInput();
             // The header matches kOpenReply except for byte 4, which reads 57 instead of 0x01.
             // The normal reply follows it.
             EXPECT_EQ(Bytes(oversized.begin(), oversized.begin() + 5),
                       Bytes({0x10, 0x02, 0x01, 0x00, 57}));
             EXPECT_EQ(h.NextInput(), kOpenReply);
         }},
        {"short report", At(emu::FaultKind::ShortReport, "run:16", 7), Framed(CM_MCS_CMD(1, 16)),
         [](Host& h) {
             // The fault's value, 7, is the number of bytes kept from the front of the reply.
             EXPECT_EQ(h.NextInput(), Bytes(kOpenReply.begin(), kOpenReply.begin() + 7));
         }},
        {"double reply", At(emu::FaultKind::DoubleReply, "run:16"), Framed(CM_MCS_CMD(1, 16)),
         [](Host& h) {
             EXPECT_EQ(h.NextInput(), kOpenReply);
             EXPECT_EQ(h.NextInput(), kOpenReply);
         }},
        {"unknown code", At(emu::FaultKind::UnknownCode, "run:18", 0x77), Framed(CM_MCS_CMD(1, 18)),
         [](Host& h) {
             // Byte 5 becomes the fault's value 0x77, and the final byte changes with it from 0x11
             // to 0x76.
             EXPECT_EQ(h.NextInput(),
                       Padded({0x10, 0x02, 0x01, 0x00, 0x01, 0x77, 0x10, 0x03, 0x76}));
         }},
        {"garbage first", At(emu::FaultKind::Garbage, "run:16", 2), Framed(CM_MCS_CMD(1, 16)),
         [](Host& h) {
             // A value of 2 means two full-size reports come before the real reply. They differ
             // from each other and from that reply.
             Bytes first = h.NextInput(), second = h.NextInput();
             EXPECT_EQ(first.size(), emu::kReportSize);
             EXPECT_NE(first, second);
             EXPECT_NE(first, kOpenReply);
             EXPECT_EQ(h.NextInput(), kOpenReply);
         }},
        {"bad row index", At(emu::FaultKind::BadRowIndex, "param:3"),
         Framed(CM_MCS_CMD(1, 0xA8, 3)),
         [](Host& h) {
             // The answer keeps command 0xA8 but names row 11 instead of the requested row 3, with
             // that row's table byte.
             Bytes r = h.NextInput();
             EXPECT_EQ(r[5], 0xA8);
             EXPECT_EQ(r[6], 11);
             EXPECT_EQ(r[7], emu::DefaultParameterTable()[150]);
         }},
        {"bad selector", At(emu::FaultKind::BadSelector, "param:0", 40),
         Framed(CM_MCS_CMD(1, 0xA8, 0)),
         [](Host& h) {
             // The fault's value, 40, appears where the selector goes, and the table data follows
             // it.
             Bytes r = h.NextInput();
             EXPECT_EQ(r[6], 0);
             EXPECT_EQ(r[7], 40);
             EXPECT_EQ(r[8], emu::DefaultParameterTable()[1]);
         }},
        {"no reply", At(emu::FaultKind::NoReply, "param:3"), Framed(CM_MCS_CMD(1, 0xA8, 3)),
         [](Host& h) {
             // Nothing comes back for row 3, so the next input must be the answer to the row 4
             // request sent here.
             h.SendReport(Framed(CM_MCS_CMD(1, 0xA8, 4)));
             EXPECT_EQ(h.NextInput()[6], 4);  // the reply to the next request comes first
         }},
    };
    // Each case gets a fresh Host, so no fault or pending reply carries over into the next case.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        emu::Config config = FastConfig();
        config.faults = {c.fault};
        Host host(config);
        host.ExpectCreate(0x0821);
        host.SendReport(c.request);
        c.check(host);
        // Only the planned occurrence is struck.
        host.SendReport(Framed(CM_MCS_CMD(1, 16)));
        // The planned occurrence defaults to the first one, so a repeat of the same request is
        // answered normally.
        EXPECT_EQ(host.NextInput(), kOpenReply);
    }
}

TEST(Faults, WrongSumStrikesTheChosenOccurrence) {
    emu::Config config = FastConfig(emu::Personality::BootLoader);
    config.timing.bootLoaderReplies = emu::ReplyModel::Single;
    // The "@2" suffix strikes only the second Get ID. Its sum comes back as 0x88 instead of 0x83 +
    // 0x04 = 0x87, and the third Get ID is answered normally again.
    config.faults = {At(emu::FaultKind::WrongSum, "isp:0x83@2")};
    Host host(config);
    host.ExpectCreate(0x0904);
    Bytes getId = Padded({0x83, 0, 0, 0, 0x04});
    host.SendReport(getId);
    EXPECT_EQ(host.NextInput()[0], 0x87);
    host.SendReport(getId);
    EXPECT_EQ(host.NextInput()[0], 0x88);
    host.SendReport(getId);
    EXPECT_EQ(host.NextInput()[0], 0x87);
}

// Unplugs: the device leaves instead of answering, and comes back where the case says.
TEST(Faults, UnplugLeavesAndReturnsInTheExpectedPersonality) {
    const Bytes image = TestImageBytes(200);
    struct Case {
        const char* name;
        emu::Personality start;
        emu::Fault fault;
        std::vector<Bytes> frames;  // the last one meets the fault
        uint16_t returnsAs;
    } cases[] = {
        {"reset request",
         emu::Personality::RunMode,
         At(emu::FaultKind::Unplug, "run:8"),
         {Framed(CM_MCS_IAP_RESET(8))},
         0x0821},
        {"parameter request, forced boot loader",
         emu::Personality::RunMode,
         At(emu::FaultKind::Unplug, "param:2"),
         {Framed(CM_MCS_CMD(1, 0xA8, 2))},
         0x0904},
        {"last data frame",
         emu::Personality::BootLoader,
         At(emu::FaultKind::Unplug, "data:last"),
         {StartProgramFrame(3, image), DataFrame(5, image, 48), DataFrame(7, image, 104),
          DataFrame(9, image, 160)},
         0x0904},
        {"MCU reset",
         emu::Personality::BootLoader,
         At(emu::FaultKind::Unplug, "mcu-reset"),
         {Padded({0x86, 0, 0, 0, 0x0B})},
         0x0821},
    };
    // Set after the table is built: this run-mode case must come back as the boot loader, 0x0904,
    // instead of in run mode.
    cases[1].fault.returnAs = emu::ReturnAs::BootLoader;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emu::Config config = FastConfig(c.start);
        // With one answer per frame, NextInput consumes every reply before the next frame. No
        // repeated answer can then sit in front of the destroy event.
        config.timing.bootLoaderReplies = emu::ReplyModel::Single;
        config.faults = {c.fault};
        Host host(config);
        host.ExpectCreate(c.start == emu::Personality::RunMode ? 0x0821 : 0x0904);
        // Every frame before the last must still be answered normally.
        for (std::size_t i = 0; i + 1 < c.frames.size(); ++i) {
            host.SendReport(c.frames[i]);
            EXPECT_FALSE(host.NextInput().empty());
        }
        host.SendReport(c.frames.back());
        // The last frame meets the fault, and the device leaves instead of replying.
        EXPECT_EQ(host.NextType(), uint32_t(UHID_DESTROY));
        host.ExpectCreate(c.returnsAs);
    }
}

// A device that answers its reset command but stays, a boot loader that answers only once, and
// one that leaves for good.
TEST(Faults, StayAndSingleReplyAndNeverBack) {
    {
        SCOPED_TRACE("reset request answered, device stays");
        emu::Config config = FastConfig();
        config.timing.leaveAfterReply = 0ms;  // a departure would follow the reply at once
        config.faults = {At(emu::FaultKind::Stay, "run:8")};
        Host host(config);
        host.ExpectCreate(0x0821);
        host.SendReport(Framed(CM_MCS_IAP_RESET(8)));
        EXPECT_FALSE(host.NextInput().empty());
        host.SendReport(Framed(CM_MCS_CMD(1, 16)));
        EXPECT_EQ(host.NextInput(), kOpenReply);
        // The counter confirms that the Stay fault fired, so the device stayed because of it.
        EXPECT_EQ(host.emulator.GetCounters().faultsStruck, 1u);
    }
    {
        SCOPED_TRACE("one answer from a repeating boot loader");
        emu::Config config = FastConfig(emu::Personality::BootLoader);
        // The fault turns off repeats for the Get ID answer only, even though the boot loader
        // otherwise uses the repeating model.
        config.faults = {At(emu::FaultKind::SingleReply, "isp:0x83")};
        Host host(config);
        host.ExpectCreate(0x0904);
        host.SendReport(Padded({0x83, 0, 0, 0, 0x04}));
        EXPECT_EQ(host.NextInput()[0], 0x87);
        host.SendReport(Padded({0x82, 0, 0, 0, 0x03}));
        EXPECT_EQ(host.NextInput()[0], 0x85);  // the next frame's answer, no repeat before it
    }
    {
        SCOPED_TRACE("unplugged for good");
        emu::Config config = FastConfig();
        config.faults = {At(emu::FaultKind::Unplug, "run:16")};
        // Never overrides the return, so the device stays gone after leaving.
        config.faults[0].returnAs = emu::ReturnAs::Never;
        Host host(config);
        host.ExpectCreate(0x0821);
        host.SendReport(Framed(CM_MCS_CMD(1, 16)));
        EXPECT_EQ(host.NextType(), uint32_t(UHID_DESTROY));
        // It would be back after returnAfter (5 ms); forty times that shows it stays away.
        EXPECT_FALSE(host.emulator.WaitForAppearance(emu::Personality::RunMode, 2, 200ms));
    }
}

TEST(Faults, UnplugMidImageLeavesTheFlashHalfWritten) {
    const Bytes image = TestImageBytes(200);
    emu::Config config = FastConfig(emu::Personality::BootLoader);
    config.faults = {At(emu::FaultKind::Unplug, "data:middle")};  // frame 1 of 0..2
    Host host(config);
    host.ExpectCreate(0x0904);
    host.SendReport(StartProgramFrame(3, image));
    host.SendReport(DataFrame(5, image, 48));
    host.SendReport(DataFrame(7, image, 104));
    // The second appearance as boot loader means the unplug has happened and the device is back.
    // The flash then holds 104 = 48 + 56 bytes: Start Program and the first data frame, but
    // nothing from the middle frame, which met the fault.
    ASSERT_TRUE(host.emulator.WaitForAppearance(emu::Personality::BootLoader, 2, kTimeout));
    EXPECT_EQ(host.emulator.VerifyFlash(image.data(), image.size()).text,
              "flash holds 104 bytes, expected 200");
}

// code and index default to kAny, and occurrence defaults to 1. "@every" yields 0, and "mcu-reset"
// is the ISP command 0x86. data:first, middle and last become index 0 and the two named constants.
TEST(Stages, TextsNameTheirStage) {
    struct Case {
        const char* text;
        emu::Stage stage;
        int code, index, occurrence;
    } good[] = {
        {"run:8", emu::Stage::RunCommand, 8, emu::kAny, 1},
        {"run:0x12@every", emu::Stage::RunCommand, 18, emu::kAny, 0},
        {"param:10", emu::Stage::ParamRequest, emu::kAny, 10, 1},
        {"dsp:763@2", emu::Stage::DspBlock, emu::kAny, 763, 2},
        {"isp:0x85", emu::Stage::IspCommand, 0x85, emu::kAny, 1},
        {"mcu-reset", emu::Stage::IspCommand, 0x86, emu::kAny, 1},
        {"data:first", emu::Stage::DataFrame, emu::kAny, 0, 1},
        {"data:middle", emu::Stage::DataFrame, emu::kAny, emu::kMiddleDataFrame, 1},
        {"data:last", emu::Stage::DataFrame, emu::kAny, emu::kLastDataFrame, 1},
        {"data:17@3", emu::Stage::DataFrame, emu::kAny, 17, 3},
    };
    for (const Case& c : good) {
        SCOPED_TRACE(c.text);
        emu::StagePoint p;
        std::string error;
        ASSERT_TRUE(emu::ParseStage(c.text, &p, &error)) << error;
        EXPECT_EQ(p.stage, c.stage);
        EXPECT_EQ(p.code, c.code);
        EXPECT_EQ(p.index, c.index);
        EXPECT_EQ(p.occurrence, c.occurrence);
    }
    // Rejected texts include a missing code, an out-of-range number (256 for run, -1 for param,
    // 65536 for dsp), an unknown word, occurrence 0 or an empty occurrence, and a trailing space.
    for (const char* bad : {"", "run", "run:", "run:256", "param:-1", "dsp:65536", "isp:x",
                            "data:late", "run:8@0", "run:8@", "reset", "run:8 "}) {
        emu::StagePoint p;
        std::string error;
        EXPECT_FALSE(emu::ParseStage(bad, &p, &error)) << bad;
        // The error message must quote the rejected text.
        EXPECT_NE(error.find(bad), std::string::npos);
    }
}

TEST(Lifecycle, StopLeavesTheBusAndClosesTheConnection) {
    Host host(FastConfig());
    host.ExpectCreate(0x0821);
    host.emulator.Stop();
    // Stop makes the device leave the bus before the stream closes.
    EXPECT_EQ(host.NextType(), uint32_t(UHID_DESTROY));
    uhid_event ev;
    // Next reports end of stream once the emulator has closed its side.
    EXPECT_FALSE(host.Next(&ev));  // end of stream
    EXPECT_FALSE(host.emulator.GetCounters().present);
}

TEST(Lifecycle, ClosedConnectionIsNoticed) {
    Host host(FastConfig());
    host.ExpectCreate(0x0821);
    ::close(host.fd);
    // Clears the descriptor so that the Host no longer holds the one just closed.
    host.fd = -1;
    EXPECT_TRUE(
        host.emulator.WaitFor([](const emu::Counters& c) { return c.peerClosed; }, kTimeout));
}

}  // namespace
}  // namespace emutest
