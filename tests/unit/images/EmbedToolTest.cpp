// The build-time embedding tool accepts well-formed image files and refuses damaged
// ones with the file and line, so that a broken image stops the build.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "ScratchDir.h"
#include "images/Images.h"
#include "tests/support/HexRecords.h"

namespace {

// The smallest inputs the tool accepts: one data record then end of file, and two words. Each
// refusal case damages only one of the two files.
const std::string kGoodHex = dataRecord(0x0000, {1, 2}) + "\n" + endOfFile() + "\n";
const std::string kGoodWords = "0x00000001\n0xFFFFFFFF\n";

// Exit code, captured standard error and generated source of one tool run.
struct ToolRun {
    int exitCode;
    std::string errors;
    std::string generated;
};

ToolRun runTool(const ScratchDir& scratch, const std::string& hex, const std::string& words) {
    const std::string hexPath = scratch.file("mcu.hex");
    const std::string wordsPath = scratch.file("dsp_words.txt");
    const std::string outPath = scratch.file("Embedded.cpp");
    const std::string errPath = scratch.file("stderr.txt");
    writeFile(hexPath, hex);
    writeFile(wordsPath, words);
    // Removes the previous run's output, so a run that writes nothing cannot be mistaken for one
    // that did.
    std::filesystem::remove(outPath);
    // Standard error goes to a file so its messages can be checked; std::system returns a wait
    // status, which is decoded below.
    const int status = std::system((shellQuote(IMAGES_EMBED_TOOL) + " " + shellQuote(hexPath) +
                                    " " + shellQuote(wordsPath) + " " + shellQuote(outPath) +
                                    " 2>" + shellQuote(errPath))
                                       .c_str());
    // -1 when the tool did not exit normally, for example when it was killed by a signal, so such
    // a run never passes as exit code 1.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(errPath), readFile(outPath)};
}

TEST(EmbedTool, WritesTablesFromWellFormedFiles) {
    ScratchDir scratch;
    // Lower-case digits, CRLF line ends, blank lines at the end and word lines in
    // the "0x%08X," form are all accepted; the table holds upper-case records.
    const std::string hex =
        ":0200000401ab4e\r\n" + dataRecord(0x0010, {0xAB}) + "\r\n" + endOfFile() + "\r\n\r\n";
    // Words with a trailing comma, surrounding spaces and fewer than eight digits, plus a blank
    // last line; they come out padded to eight upper-case digits with a u suffix.
    const ToolRun run = runTool(scratch, hex, "0x00000001,\n  0xabcdef  \n0x12\n\n");
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    // Lower-case digits in the input come out upper-case in the table.
    EXPECT_NE(run.generated.find("\":0200000401AB4E\","), std::string::npos);
    EXPECT_NE(run.generated.find("\"" + dataRecord(0x0010, {0xAB}) + "\","), std::string::npos);
    // Three lines: the extension record, the data record and end of file; the blank CRLF lines are
    // not counted.
    EXPECT_NE(run.generated.find("mcuHexLineCount = 3;"), std::string::npos);
    EXPECT_NE(run.generated.find("0x00ABCDEFu"), std::string::npos);
    EXPECT_NE(run.generated.find("0x00000012u"), std::string::npos);
    EXPECT_NE(run.generated.find("dspImageWordCount = 3;"), std::string::npos);
}

struct Refusal {
    const char* name;
    std::string hex;
    std::string words;
    std::string file;   // "mcu.hex" or "dsp_words.txt"
    std::string where;  // ":line: error: reason" as printed after the path
};

// The header states the image length in 16 bits: 16,382 words fit, one more is refused
// instead of being cut off silently.
TEST(EmbedTool, DspWordsUpToWhatTheHeaderCanState) {
    // The number of 4-byte words that fit after the header; the test expects it to be 16382.
    constexpr std::size_t kMostWords = (kDspMaxImageBytes - kDspHeaderBytes) / 4;
    std::string words;
    for (std::size_t i = 0; i < kMostWords; ++i) words += "0x00000001\n";
    ScratchDir scratch;
    const ToolRun fits = runTool(scratch, kGoodHex, words);
    ASSERT_EQ(fits.exitCode, 0) << fits.errors;
    EXPECT_NE(fits.generated.find("dspImageWordCount = 16382;"), std::string::npos);
    const ToolRun tooLong = runTool(scratch, kGoodHex, words + "0x00000002\n");
    EXPECT_EQ(tooLong.exitCode, 1);
    EXPECT_NE(
        tooLong.errors.find(scratch.file("dsp_words.txt") + ":16383: error: more than 16382 words"),
        std::string::npos)
        << tooLong.errors;
    EXPECT_TRUE(tooLong.generated.empty());
}

TEST(EmbedTool, RefusesMalformedFiles) {
    const std::string record = dataRecord(0x0000, {1, 2});
    const std::string eof = endOfFile() + "\n";
    // Each case breaks one rule. where holds the line number and message, and cases with no line
    // number concern the file as a whole. A blank line between records is refused, while blank
    // lines after the last record are accepted.
    const Refusal cases[] = {
        {"no colon", record + "\n" + record.substr(1) + "\n" + eof, kGoodWords, "mcu.hex",
         ":2: error: record does not begin with ':'"},
        {"empty line", record + "\n\n" + eof, kGoodWords, "mcu.hex",
         ":2: error: record does not begin with ':'"},
        {"not hex", ":02000000G1020000\n" + eof, kGoodWords, "mcu.hex",
         ":1: error: character 10 is not a hexadecimal digit"},
        {"odd digits", record + "0\n" + eof, kGoodWords, "mcu.hex",
         ":1: error: odd number of hexadecimal digits"},
        {"too short", ":000000\n" + eof, kGoodWords, "mcu.hex", ":1: error: record too short"},
        {"count mismatch", ":030000000102FA\n" + eof, kGoodWords, "mcu.hex",
         ":1: error: byte count 3 does not match the record length"},
        {"checksum", withBadChecksum(record) + "\n" + eof, kGoodWords, "mcu.hex",
         ":1: error: checksum F0, expected FB"},
        {"unknown type", hexRecord(0, 0x06, {}) + "\n" + eof, kGoodWords, "mcu.hex",
         ":1: error: unknown record type 06"},
        {"short extension", hexRecord(0, 0x04, {1}) + "\n" + eof, kGoodWords, "mcu.hex",
         ":1: error: extended address record must hold 2 bytes"},
        {"early end of file", eof + record + "\n" + eof, kGoodWords, "mcu.hex",
         ":1: error: end-of-file record before the last line"},
        {"no end of file", record + "\n" + record + "\n", kGoodWords, "mcu.hex",
         ":2: error: the last record is not an end-of-file record"},
        {"no records", "\n\n", kGoodWords, "mcu.hex", ": error: no records"},
        {"word without prefix", kGoodHex, "0x00000001\n12345678\n", "dsp_words.txt",
         ":2: error: expected a 32-bit word written 0xXXXXXXXX"},
        {"word too long", kGoodHex, "0x123456789\n", "dsp_words.txt",
         ":1: error: expected a 32-bit word written 0xXXXXXXXX"},
        {"word not hex", kGoodHex, "0x1234G678\n", "dsp_words.txt",
         ":1: error: expected a 32-bit word written 0xXXXXXXXX"},
        {"bare prefix", kGoodHex, "0x\n", "dsp_words.txt",
         ":1: error: expected a 32-bit word written 0xXXXXXXXX"},
        {"blank word line", kGoodHex, "0x1\n\n0x2\n", "dsp_words.txt", ":2: error: empty line"},
        {"no words", kGoodHex, "\n", "dsp_words.txt", ": error: no words"},
    };
    // One scratch directory serves all cases; runTool rewrites both inputs and removes the output
    // each time.
    ScratchDir scratch;
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = runTool(scratch, c.hex, c.words);
        EXPECT_EQ(run.exitCode, 1);
        // The message must follow the full path of the file at fault, so each refusal points at
        // both the file and the line.
        EXPECT_NE(run.errors.find(scratch.file(c.file) + c.where), std::string::npos) << run.errors;
        // A refused input leaves no generated file, so a broken image cannot reach the build.
        EXPECT_TRUE(run.generated.empty());
    }
}

}  // namespace
