/*
 * Builds the boot loader's fixed-size frames and reads the fields of its replies. Every frame
 * starts all zeros from commandFrame, with the command at byte 0 and the packet number at byte 4,
 * either as one byte or as a little-endian word. Image bytes are copied at a fixed offset and
 * clipped to the frame's capacity. ReadReply reads every Reply field whatever command was
 * answered, so fields that share offsets all hold the same bytes.
 */
#include "protocol/IspFrame.h"

#include <algorithm>
#include <numeric>

#include "protocol/Endian.h"

namespace isp {

namespace {

// Frame layout.
constexpr std::size_t kCommandOffset = 0;
constexpr std::size_t kPacketOffset = 4;
constexpr std::size_t kSecondPacketOffset = 8;  // Sync repeats the packet number here
constexpr std::size_t kImageSizeOffset = 12;    // Start Program; bytes 8-11 stay zero
constexpr std::size_t kStartImageOffset = 16;
constexpr std::size_t kDataOffset = 8;

// Reply layout, in bytes of the report.
constexpr std::size_t kReplyPacketOffset = 4;
constexpr std::size_t kReplyFieldOffset = 8;
constexpr std::size_t kReplySecondFieldOffset = 12;

Frame commandFrame(uint8_t command) {
    Frame frame{};
    frame[kCommandOffset] = command;
    return frame;
}

Frame packetByteFrame(uint8_t command, uint8_t packet) {
    Frame frame = commandFrame(command);
    frame[kPacketOffset] = packet;
    return frame;
}

Frame packetWordFrame(uint8_t command, uint32_t packet) {
    Frame frame = commandFrame(command);
    PutLittleEndian32(&frame[kPacketOffset], packet);
    return frame;
}

// The reply's bytes after the echo sum, read by their offset in the report.
class ReplyBytes {
public:
    explicit ReplyBytes(const ByteVector& data) : data_(data) {}

    uint8_t byte(std::size_t offset) const {
        // Offsets count from the report's start, but data_ starts after the echo sum: report
        // offset 8 is data_[4].
        const std::size_t index = offset - kEchoSumLength;
        return index < data_.size() ? data_[index] : 0;
    }

    // Bytes past the reply's end read as zero, so a short reply yields a partly zero word.
    uint32_t word(std::size_t offset) const {
        uint8_t bytes[kWordBytes];
        for (int i = 0; i < kWordBytes; ++i) bytes[i] = byte(offset + std::size_t(i));
        return ReadLittleEndian32(bytes);
    }

private:
    // This is a reference, so a ReplyBytes must not outlive the reply it reads; ReadReply keeps it
    // local.
    const ByteVector& data_;
};

}  // namespace

Frame ConnectFrame(uint8_t packet) { return packetByteFrame(kConnectCmd, packet); }

Frame SyncFrame(uint8_t packet) {
    Frame frame = packetByteFrame(kSyncCmd, packet);
    frame[kSecondPacketOffset] = packet;
    return frame;
}

Frame FirmwareVersionFrame(uint8_t packet) { return packetByteFrame(kFirmwareVersionCmd, packet); }

Frame DeviceIdFrame(uint8_t packet) { return packetByteFrame(kDeviceIdCmd, packet); }

Frame ReadConfigFrame(uint8_t packet) { return packetByteFrame(kReadConfigCmd, packet); }

Frame StartProgramFrame(uint32_t packet, uint32_t imageSize, const uint8_t* image,
                        std::size_t count) {
    Frame frame = packetWordFrame(kStartProgramCmd, packet);
    PutLittleEndian32(&frame[kImageSizeOffset], imageSize);
    // With the image at 16, at most 48 bytes are copied, which ends at byte 64; bytes 64 to 69
    // stay zero, as in a data frame (8 + 56).
    count = std::min<std::size_t>(count, kIspStartProgramBytes);
    std::copy_n(image, count, frame.begin() + kStartImageOffset);
    return frame;
}

Frame DataFrame(uint32_t packet, const uint8_t* bytes, std::size_t count) {
    Frame frame = packetWordFrame(kDataCmd, packet);
    count = std::min<std::size_t>(count, kIspDataBytes);
    std::copy_n(bytes, count, frame.begin() + kDataOffset);
    return frame;
}

Frame ResetFrame(uint32_t packet) { return packetWordFrame(kResetCmd, packet); }

// Starting from 0u keeps the sum unsigned 32-bit; 70 bytes of 0xFF sum to only 17850.
uint32_t FrameSum(const Frame& frame) { return std::accumulate(frame.begin(), frame.end(), 0u); }

Reply ReadReply(const LCmd& reply) {
    const ReplyBytes bytes(reply.data);
    Reply fields;
    fields.echoSum = reply.echoSum;
    fields.packet = bytes.byte(kReplyPacketOffset);
    fields.dataPacket = bytes.word(kReplyPacketOffset);
    fields.firmwareVersion = bytes.byte(kReplyFieldOffset);
    fields.deviceId = bytes.word(kReplyFieldOffset);
    fields.configWord0 = bytes.word(kReplyFieldOffset);
    fields.configWord1 = bytes.word(kReplySecondFieldOffset);
    return fields;
}

// Only the first four bytes are read.
uint32_t EchoSum(const uint8_t* report) { return ReadLittleEndian32(report); }

}  // namespace isp
