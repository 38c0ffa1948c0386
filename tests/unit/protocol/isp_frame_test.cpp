// The boot loader's frames byte for byte, and the fields read from its replies.
#include <gtest/gtest.h>

#include <string>

#include "protocol/IspFrame.h"

namespace {

struct FrameCase {
    std::string name;
    isp::Frame frame;
    ByteVector leading;  // the frame's first bytes; every byte after them is zero
};

// Lets googletest print a failing case by its name instead of dumping its bytes.
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

// Pads with zeros to kIspFrameSize. The test therefore compares every byte, and any stray nonzero
// byte past the expected fields fails.
ByteVector Padded(ByteVector leading) {
    leading.resize(kIspFrameSize, 0);
    return leading;
}

ByteVector Filled(std::size_t count, uint8_t value) { return ByteVector(count, value); }

const ByteVector kThreeBytes = {0xAA, 0xBB, 0xCC};
// Sixty bytes are more than either frame carries, so these cases check the clipping.
const ByteVector kSixtyBytes = Filled(60, 0xFF);

class IspFrame : public testing::TestWithParam<FrameCase> {};

TEST_P(IspFrame, IsExactBytes) {
    const FrameCase& c = GetParam();
    EXPECT_EQ(ByteVector(c.frame.begin(), c.frame.end()), Padded(c.leading));
}

// Layout shown by the cases: the command byte is at 0, the first word at 4 to 7, the size at 12 to
// 15, then image bytes from 16. For example, 57656 is 0xE138, so it appears as 0x38, 0xE1.
INSTANTIATE_TEST_SUITE_P(
    Steps, IspFrame,
    testing::Values(
        FrameCase{"Connect", isp::ConnectFrame(1), {0x80, 0, 0, 0, 0x01}},
        FrameCase{"Sync", isp::SyncFrame(5), {0x81, 0, 0, 0, 0x05, 0, 0, 0, 0x05}},
        FrameCase{"FirmwareVersion", isp::FirmwareVersionFrame(2), {0x82, 0, 0, 0, 0x02}},
        FrameCase{"DeviceId", isp::DeviceIdFrame(3), {0x83, 0, 0, 0, 0x03}},
        FrameCase{"ReadConfig", isp::ReadConfigFrame(0xFE), {0x84, 0, 0, 0, 0xFE}},
        FrameCase{"StartProgram",
                  isp::StartProgramFrame(7, 57656, kThreeBytes.data(), kThreeBytes.size()),
                  {0x85, 0, 0, 0, 0x07, 0, 0, 0, 0, 0, 0, 0, 0x38, 0xE1, 0, 0, 0xAA, 0xBB, 0xCC}},
        FrameCase{"StartProgramWordsLittleEndian",
                  isp::StartProgramFrame(0x12345678, 0x00011000, nullptr, 0),
                  {0x85, 0, 0, 0, 0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0, 0x00, 0x10, 0x01, 0x00}},
        // Of more image bytes than it holds, Start Program takes its 48 (bytes 16 to 63).
        FrameCase{"StartProgramTakesFortyEightBytes",
                  isp::StartProgramFrame(3, 60, kSixtyBytes.data(), kSixtyBytes.size()),
                  [] {
                      // Byte 12 holds the 60 that was passed, even though only 48 bytes are
                      // copied.
                      ByteVector b = {0x85, 0, 0, 0, 0x03, 0, 0, 0, 0, 0, 0, 0, 60, 0, 0, 0};
                      const ByteVector image = Filled(48, 0xFF);
                      b.insert(b.end(), image.begin(), image.end());
                      return b;
                  }()},
        FrameCase{"Data",
                  isp::DataFrame(0x01020304, kThreeBytes.data(), kThreeBytes.size()),
                  {0x00, 0, 0, 0, 0x04, 0x03, 0x02, 0x01, 0xAA, 0xBB, 0xCC}},
        // A data frame takes 56 image bytes (bytes 8 to 63); bytes 64 to 69 stay zero.
        FrameCase{"DataTakesFiftySixBytes",
                  isp::DataFrame(9, kSixtyBytes.data(), kSixtyBytes.size()),
                  [] {
                      // A data frame has its address word at bytes 4 to 7, so its image bytes
                      // start at byte 8.
                      ByteVector b = {0x00, 0, 0, 0, 0x09, 0, 0, 0};
                      const ByteVector image = Filled(56, 0xFF);
                      b.insert(b.end(), image.begin(), image.end());
                      return b;
                  }()},
        FrameCase{"EmptyData", isp::DataFrame(0x10, nullptr, 0), {0x00, 0, 0, 0, 0x10}},
        FrameCase{"Reset", isp::ResetFrame(0x0000012B), {0x86, 0, 0, 0, 0x2B, 0x01}}),
    [](const testing::TestParamInfo<FrameCase>& info) { return info.param.name; });

TEST(IspFrameSum, AddsEveryByte) {
    // The sync frame's only nonzero bytes are 0x81, 5 and 5, which add up to 139.
    EXPECT_EQ(isp::FrameSum(isp::SyncFrame(5)), 0x81u + 5 + 5);
    // The sum is not cut to a byte: 4 + 3 + 2 + 1 + 56 * 0xFF.
    EXPECT_EQ(isp::FrameSum(isp::DataFrame(0x01020304, kSixtyBytes.data(), kSixtyBytes.size())),
              14290u);
}

// Replies are raw 64-byte reports, parsed by LCmd and read by isp::ReadReply.
struct ReplyCase {
    std::string name;
    ByteVector report;
    isp::Reply fields;
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

// Pads to kRawReplyLength, unlike the short cases below, which are given to LCmd at their own
// length.
ByteVector Report(ByteVector leading) {
    leading.resize(kRawReplyLength, 0);
    return leading;
}

class IspReply : public testing::TestWithParam<ReplyCase> {};

TEST_P(IspReply, ReadsItsFields) {
    const ReplyCase& c = GetParam();
    ByteVector report(c.report.begin(), c.report.end());
    report.shrink_to_fit();  // a read past the end is caught by the address sanitizer
    // LCmd parses the raw report, and ReadReply takes its fields from the parsed result.
    const isp::Reply got = isp::ReadReply(LCmd(report));
    const isp::Reply& want = c.fields;
    EXPECT_EQ(got.echoSum, want.echoSum);
    EXPECT_EQ(got.packet, want.packet);
    EXPECT_EQ(got.dataPacket, want.dataPacket);
    EXPECT_EQ(got.firmwareVersion, want.firmwareVersion);
    EXPECT_EQ(got.deviceId, want.deviceId);
    EXPECT_EQ(got.configWord0, want.configWord0);
    EXPECT_EQ(got.configWord1, want.configWord1);
}

// Tracing "Full": bytes 0 to 3 give 0x80001234, byte 4 gives 0x05, bytes 4 to 7 give 0x105, byte 8
// gives 0x1A, bytes 8 to 11 give 0x4D3C2B1A, and bytes 12 to 15 give 0x55667788. In the ten-byte
// case, bytes 10 and 11 read as zero, giving 0x5544.
INSTANTIATE_TEST_SUITE_P(
    Reports, IspReply,
    testing::Values(
        ReplyCase{"Full",
                  Report({0x34, 0x12, 0x00, 0x80, 0x05, 0x01, 0x00, 0x00, 0x1A, 0x2B, 0x3C, 0x4D,
                          0x88, 0x77, 0x66, 0x55}),
                  {0x80001234, 0x05, 0x00000105, 0x1A, 0x4D3C2B1A, 0x4D3C2B1A, 0x55667788}},
        ReplyCase{"ShortReadsZerosBeyondItsEnd",
                  {0x01, 0x00, 0x00, 0x00, 0x07, 0x11, 0x22, 0x33, 0x44, 0x55},
                  {0x00000001, 0x07, 0x33221107, 0x44, 0x00005544, 0x00005544, 0}},
        ReplyCase{"EchoSumOnly", {0xEF, 0xBE, 0xAD, 0xDE}, {0xDEADBEEF, 0, 0, 0, 0, 0, 0}},
        ReplyCase{"ShorterThanEchoSum", {0x12, 0x34, 0x56}, {0, 0, 0, 0, 0, 0, 0}},
        ReplyCase{"Empty", {}, {0, 0, 0, 0, 0, 0, 0}}),
    [](const testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

TEST(IspReplyEchoSum, IsTheReportsFirstWordLittleEndian) {
    // The 0x01 at byte 4 must not affect the echo sum.
    const ByteVector report = Report({0xEF, 0xBE, 0xAD, 0xDE, 0x01});
    EXPECT_EQ(isp::EchoSum(report.data()), 0xDEADBEEFu);
}

}  // namespace
