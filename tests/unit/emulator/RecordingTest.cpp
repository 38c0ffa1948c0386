// The emulator's reader of recordings (every malformed form refused with its line) and the
// replaying device over a socket pair: it appears as recorded, answers as recorded, and says
// where the host left the recording.
#include <gtest/gtest.h>

#include <memory>

#include "emulator/Recording.h"
#include "emulator/Replay.h"
#include "tests/unit/emulator/Host.h"

namespace {

using emu::Bytes;
using emu::Personality;
using emu::Recording;
using Kind = emu::RecordedEvent::Kind;
using namespace std::chrono_literals;

constexpr char kHeader[] =
    R"({"ev":"header","format":"dsp-updater-recording","version":1,"updater":"1.0.2",)"
    R"("mcu_fnv1a64":"0011223344556677","dsp_fnv1a64":"8899aabbccddeeff","device":"run",)"
    R"("gate_fast_ms":20})";

std::string withHeader(const std::string& lines) { return std::string(kHeader) + "\n" + lines; }

TEST(RecordingReader, ReadsEveryKindOfLine) {
    const std::string text =
        withHeader(R"({"t":10,"ev":"phase","text":"waiting for the boot loader"})"
                   "\n"
                   R"({"t":20,"ev":"out","hex":"00A1ff"})"
                   "\n"
                   R"({"t":30,"ev":"in","hex":"0102","len":4,"count":4,"until":90})"
                   "\n"
                   R"({ "t" : 95 , "ev" : "in" , "hex" : "03" })"
                   "\n"
                   R"({"t":100,"ev":"removed","mode":"run","vid":"0168","pid":"0821"})"
                   "\n"
                   R"({"t":200,"ev":"arrived","mode":"boot","vid":"0168","pid":"0904"})"
                   "\n"
                   R"({"t":210,"ev":"gate"})"
                   "\n"
                   R"({"t":220,"ev":"box","text":"a \"b\"\\ \u00e9\n"})"
                   "\n"
                   R"({"t":230,"ev":"end","text":"success"})"
                   "\n");
    Recording recording;
    std::string error;
    // The header itself is not an event. Only the nine lines after it appear in events.
    ASSERT_TRUE(emu::ParseRecording(text, &recording, &error)) << error;
    ASSERT_TRUE(recording.device.has_value());
    EXPECT_EQ(*recording.device, Personality::RunMode);
    ASSERT_EQ(recording.events.size(), 9u);
    const auto& e = recording.events;
    EXPECT_EQ(e[0].kind, Kind::Phase);
    EXPECT_EQ(e[0].line, 2);
    EXPECT_EQ(e[1].kind, Kind::Output);
    EXPECT_EQ(e[1].bytes, (Bytes{0x00, 0xA1, 0xFF}));
    EXPECT_EQ(e[2].kind, Kind::Input);
    // With "len" at 4, the two hex bytes are padded with zeros up to four bytes.
    EXPECT_EQ(e[2].bytes, (Bytes{0x01, 0x02, 0x00, 0x00}));
    EXPECT_EQ(e[2].count, 4u);
    EXPECT_EQ(e[2].at, 30);
    EXPECT_EQ(e[2].until, 90);
    // Spaces around keys and values are accepted. Without "count" and "until", count is 1 and
    // until equals "t", here 95.
    EXPECT_EQ(e[3].count, 1u);
    EXPECT_EQ(e[3].until, 95);
    EXPECT_EQ(e[4].kind, Kind::Removed);
    EXPECT_EQ(e[5].kind, Kind::Arrived);
    EXPECT_EQ(e[5].mode, Personality::BootLoader);
    EXPECT_EQ(e[6].kind, Kind::Gate);
    EXPECT_EQ(e[7].text, "a \"b\"\\ \xC3\xA9\n");
    EXPECT_EQ(e[8].kind, Kind::End);
    EXPECT_EQ(e[8].line, 10);
}

TEST(RecordingReader, RefusesEveryMalformedFileWithItsLine) {
    struct Case {
        const char* name;
        std::string text;
        const char* error;
    };
    // The text alone is kMaxRecordingLine characters, so with its JSON wrapping the line runs past
    // the limit.
    const std::string longLine =
        R"({"t":1,"ev":"phase","text":")" + std::string(emu::kMaxRecordingLine, 'x') + "\"}";
    // 2 * kMaxRecordedReport + 2 hex digits make one byte more than the largest report accepted.
    const std::string longReport =
        R"({"t":1,"ev":"out","hex":")" + std::string(2 * emu::kMaxRecordedReport + 2, 'a') + "\"}";
    // Each expected error is matched as a substring. Some cases pin the line prefix, while others
    // check only the wording.
    const Case cases[] = {
        {"empty file", "", "line 1: empty"},
        {"no header", R"({"t":1,"ev":"gate"})", "line 1: the first line is not"},
        {"another format", R"({"ev":"header","format":"other","version":1,"device":"run"})",
         "line 1: not a"},
        {"a later version",
         R"({"ev":"header","format":"dsp-updater-recording","version":2,"device":"run"})",
         "line 1: format version 2, this emulator reads 1"},
        {"a device of no mode",
         R"({"ev":"header","format":"dsp-updater-recording","version":1,"device":"x"})",
         "line 1: \"device\" names no mode"},
        {"a truncated line", withHeader(R"({"t":5,"ev":"out","hex":"00)"),
         "line 2: a string without its end"},
        {"a truncated object", withHeader(R"({"t":5,"ev":"out")"), "line 2: expected ',' or '}'"},
        {"an empty line", withHeader("\n{\"t\":1,\"ev\":\"gate\"}"), "line 2: expected '{'"},
        {"not JSON", withHeader("garbage"), "line 2: expected '{'"},
        {"text after the object", withHeader(R"({"t":1,"ev":"gate"} x)"),
         "line 2: text after the object"},
        {"carriage return", withHeader("{\"t\":1,\"ev\":\"gate\"}\r"), "line 2: text after"},
        {"unknown event", withHeader(R"({"t":1,"ev":"launch"})"), "line 2: an unknown event"},
        {"no time", withHeader(R"({"ev":"gate"})"), "line 2: \"t\" must be a whole number"},
        {"time as a string", withHeader(R"({"t":"1","ev":"gate"})"), "\"t\" must be a whole"},
        {"negative time", withHeader(R"({"t":-1,"ev":"gate"})"), "expected a string or"},
        {"huge number", withHeader(R"({"t":99999999999999999999,"ev":"gate"})"),
         "line 2: a number out of range"},
        {"time beyond a week", withHeader(R"({"t":999999999999,"ev":"gate"})"),
         "\"t\" out of range"},
        {"time going back", withHeader("{\"t\":5,\"ev\":\"gate\"}\n{\"t\":4,\"ev\":\"gate\"}"),
         "line 3: \"t\" goes back in time"},
        {"a key twice", withHeader(R"({"t":1,"t":2,"ev":"gate"})"), "a key given twice"},
        {"odd hex", withHeader(R"({"t":1,"ev":"out","hex":"abc"})"), "\"hex\" must hold"},
        {"len shorter than hex", withHeader(R"({"t":1,"ev":"in","hex":"0102","len":1})"),
         "\"len\" shorter than \"hex\""},
        {"len too long", withHeader(R"({"t":1,"ev":"in","hex":"01","len":4097})"),
         "\"len\" shorter than \"hex\" or above 4096"},
        {"len as a string", withHeader(R"({"t":1,"ev":"in","hex":"01","len":"4"})"),
         "\"len\" must be a whole number"},
        {"not hex", withHeader(R"({"t":1,"ev":"out","hex":"0g"})"), "not hex"},
        {"a report too long", withHeader(longReport), "\"hex\" must hold"},
        {"no bytes", withHeader(R"({"t":1,"ev":"out"})"), "\"hex\" must be a string"},
        {"count 0", withHeader(R"({"t":1,"ev":"in","hex":"00","count":0,"until":1})"),
         "\"count\" out of range"},
        {"count huge", withHeader(R"({"t":1,"ev":"in","hex":"00","count":4000000000,"until":1})"),
         "\"count\" out of range"},
        {"count without until", withHeader(R"({"t":1,"ev":"in","hex":"00","count":2})"),
         "\"until\" must be a whole number"},
        {"until before t", withHeader(R"({"t":9,"ev":"in","hex":"00","count":2,"until":3})"),
         "\"until\" before \"t\""},
        {"a mode of nothing", withHeader(R"({"t":1,"ev":"arrived","mode":"none"})"),
         "\"mode\" names no mode"},
        {"a phase without text", withHeader(R"({"t":1,"ev":"phase"})"), "\"text\" must be"},
        {"a control character", withHeader("{\"t\":1,\"ev\":\"box\",\"text\":\"a\tb\"}"),
         "a control character in a string"},
        {"an unknown escape", withHeader(R"({"t":1,"ev":"box","text":"\q"})"), "an unknown escape"},
        {"a short \\u", withHeader(R"({"t":1,"ev":"box","text":"\u12"})"), "a bad \\u escape"},
        {"a surrogate", withHeader(R"({"t":1,"ev":"box","text":"\ud800"})"), "a surrogate"},
        {"a line too long", withHeader(longLine), "line 2: longer than"},
        {"a NUL byte", withHeader(std::string("{\"t\":1,\0\"ev\":\"gate\"}", 20)),
         "line 2: expected a string"},
    };
    // A fresh recording and error per case keeps one case's leftovers out of the next.
    for (const Case& c : cases) {
        Recording recording;
        std::string error;
        EXPECT_FALSE(emu::ParseRecording(c.text, &recording, &error)) << c.name;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    }
}

// A file that cannot be opened is reported by its path followed by ": cannot be read".
TEST(RecordingReader, AFileThatCannotBeReadIsNamed) {
    Recording recording;
    std::string error;
    EXPECT_FALSE(emu::LoadRecording("/nonexistent/rec.jsonl", &recording, &error));
    EXPECT_EQ(error, "/nonexistent/rec.jsonl: cannot be read");
}

// Zeros at the end of either side are ignored. A differing byte, or a nonzero byte past the
// shorter report, makes the two differ, and {0,0} equals an empty report.
TEST(RecordingReader, TrailingZerosOfAnOutputReportCarryNoMeaning) {
    struct Case {
        Bytes recorded;
        Bytes received;
        bool same;
    };
    const Case cases[] = {
        {{0, 1, 2}, {0, 1, 2}, true},
        {{0, 1, 2, 0, 0}, {0, 1, 2}, true},
        {{0, 1, 2}, {0, 1, 2, 0, 0, 0}, true},
        {{0, 1, 2}, {0, 1, 3}, false},
        {{0, 1, 2}, {0, 1, 2, 0, 1}, false},
        {{0, 1}, {1, 0}, false},
        {{0, 0}, {}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(emu::SameReport(c.recorded, c.received.data(), c.received.size()), c.same)
            << ::testing::PrintToString(c.received);
}

// Times "t" are in microseconds. The input before any output report goes into atStart after 5 us,
// and each output report gets an answer whose steps are timed from that report's "t".
TEST(ReplayScript, TimesEachStepFromTheOutputReportItFollows) {
    Recording recording;
    std::string error;
    ASSERT_TRUE(
        emu::ParseRecording(withHeader(R"({"t":5,"ev":"in","hex":"aa"})"
                                       "\n"
                                       R"({"t":100,"ev":"out","hex":"0001"})"
                                       "\n"
                                       R"({"t":150,"ev":"phase","text":"x"})"
                                       "\n"
                                       R"({"t":250,"ev":"in","hex":"bb","count":3,"until":450})"
                                       "\n"
                                       R"({"t":500,"ev":"removed","mode":"run"})"
                                       "\n"
                                       R"({"t":900,"ev":"arrived","mode":"boot"})"
                                       "\n"
                                       R"({"t":1000,"ev":"out","hex":"0002"})"),
                            &recording, &error))
        << error;
    const emu::ReplayScript script = emu::MakeReplayScript(recording);
    ASSERT_EQ(script.atStart.size(), 1u);
    EXPECT_EQ(script.atStart[0].after, 5us);
    ASSERT_EQ(script.answers.size(), 2u);
    EXPECT_EQ(script.answers[0].line, 3);
    const auto& steps = script.answers[0].steps;
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps[0].what, emu::ReplayStep::What::Send);
    // 250 - 100 = 150 us after the output report, then three sends spread over 450 - 250 = 200 us.
    EXPECT_EQ(steps[0].after, 150us);
    EXPECT_EQ(steps[0].count, 3u);
    EXPECT_EQ(steps[0].span, 200us);
    // The phase line adds no step. The removal comes at 500 - 100 = 400 us and the arrival at 900
    // - 100 = 800 us.
    EXPECT_EQ(steps[1].what, emu::ReplayStep::What::Leave);
    EXPECT_EQ(steps[1].after, 400us);
    EXPECT_EQ(steps[2].what, emu::ReplayStep::What::Appear);
    EXPECT_EQ(steps[2].as, Personality::BootLoader);
    EXPECT_EQ(steps[2].after, 800us);
    // The last output report has no events after it, so its answer has no steps.
    EXPECT_TRUE(script.answers[1].steps.empty());
}

// The replaying device, driven by hand-written records.
std::shared_ptr<Recording> recordingOf(const std::string& lines) {
    auto recording = std::make_shared<Recording>();
    std::string error;
    // A parse failure is reported, but the recording is still returned and the test runs on.
    EXPECT_TRUE(emu::ParseRecording(withHeader(lines), recording.get(), &error)) << error;
    return recording;
}

// Only the replay is set; every other setting keeps its default.
emu::Config replaying(const std::shared_ptr<Recording>& recording) {
    emu::Config config;
    config.replay = recording;
    return config;
}

// Output reports as the host sends them: report ID 0, then the bytes.
std::string out(int t, const std::string& hex) {
    // Prefixes "00" so the recorded report starts with report ID 0, as the 65-byte records from
    // Host::SendReport do.
    return R"({"t":)" + std::to_string(t) + R"(,"ev":"out","hex":"00)" + hex + "\"}\n";
}

TEST(ReplayDevice, AnswersAsRecordedLeavesAndComesBackAsTheBootLoader) {
    const auto recording = recordingOf(out(100, "0a0b") +
                                       R"({"t":200,"ev":"in","hex":"c1","count":3,"until":220})"
                                       "\n"
                                       R"({"t":300,"ev":"removed","mode":"run"})"
                                       "\n"
                                       R"({"t":400,"ev":"arrived","mode":"boot"})"
                                       "\n" +
                                       out(500, "0c") + R"({"t":510,"ev":"in","hex":"c2"})");
    emutest::Host host(replaying(recording));
    host.ExpectCreate(emu::kRunModeProductId);
    // The host sends 65 bytes, but the zeros after 0a 0b carry no meaning, so this still matches
    // the two-byte record.
    host.SendReport({0x0a, 0x0b});
    for (int i = 0; i < 3; ++i) EXPECT_EQ(host.NextInput(), (Bytes{0xc1})) << i;
    // The "removed" line makes the device go away before it comes back with the boot-loader
    // product ID.
    EXPECT_EQ(host.NextType(), uint32_t(UHID_DESTROY));
    host.ExpectCreate(emu::kBootLoaderProductId);
    host.SendReport({0x0c});
    EXPECT_EQ(host.NextInput(), (Bytes{0xc2}));
    // Both output reports matched the recording, so no divergence is recorded.
    EXPECT_EQ(host.emulator.GetCounters().replayMatched, 2u);
    EXPECT_FALSE(host.emulator.GetDivergence().has_value());
}

TEST(ReplayDevice, SaysWhereTheHostLeftTheRecordingAndFallsSilent) {
    const auto recording = recordingOf(out(100, "01") +
                                       R"({"t":150,"ev":"in","hex":"a1"})"
                                       "\n" +
                                       out(200, "0203") + R"({"t":250,"ev":"in","hex":"a2"})");
    emutest::Host host(replaying(recording));
    host.ExpectCreate(emu::kRunModeProductId);
    host.SendReport({0x01});
    EXPECT_EQ(host.NextInput(), (Bytes{0xa1}));
    // 02 04 differs from the recorded 02 03 at byte 2 once the report ID is counted.
    host.SendReport({0x02, 0x04});
    ASSERT_TRUE(host.emulator.WaitFor([](const emu::Counters& c) { return c.diverged; },
                                      emutest::kTimeout));
    const std::optional<emu::Divergence> d = host.emulator.GetDivergence();
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->index, 1u);
    EXPECT_EQ(d->line, 4);
    EXPECT_EQ(d->expected, (Bytes{0x00, 0x02, 0x03}));
    // Expected is the recorded bytes with the report ID, while received is the whole 65-byte
    // record exactly as written.
    EXPECT_EQ(d->received.size(), emutest::kOutputRecordSize);
    EXPECT_EQ(emu::DescribeDivergence(*d).substr(0, 76),
              "diverged at output report 1 (line 4 of the recording), first at byte 2: expe");
    uhid_event ev;
    // After the divergence the device sends nothing, so no record arrives within 200 ms.
    EXPECT_FALSE(host.Next(&ev, 200ms)) << "no answer after the divergence";
}

TEST(ReplayDevice, ADeviceAbsentAtTheStartArrivesAsRecorded) {
    auto recording = recordingOf(R"({"t":1000,"ev":"arrived","mode":"boot"})"
                                 "\n");
    // Clearing the header's device makes nothing appear at the start, so the first record is the
    // boot loader's creation, recorded at 1000 us.
    recording->device.reset();
    emutest::Host host(replaying(recording));
    host.ExpectCreate(emu::kBootLoaderProductId);
    EXPECT_EQ(host.emulator.GetCounters().appearances[1], 1u);
}

}  // namespace
