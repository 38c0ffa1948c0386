// Command objects of the device protocol, their wire form, and the parse of replies.
// Depends on the standard library only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol/Codes.h"

using ByteVector = std::vector<uint8_t>;

enum FrameMode : int { MODE_RAW = 0, MODE_FRAMED = 1 };

// Fixed bytes of a framed frame.
constexpr uint8_t kDle = 0x10;
constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;
constexpr int kFrameOverhead = 8;       // everything of a frame but the code and the payload
constexpr int kMaxFramedPayload = 254;  // the length byte states payload + 1
constexpr int kRawReplyLength = 64;
constexpr int kEchoSumLength = 4;

// Byte positions in a framed frame: 10 02, a marker and the group (the other way round in a
// reply), the length byte, the code, the payload, 10 03 and the check byte.
constexpr std::size_t kFrameGroupOffset = 3;  // of a frame we send
constexpr std::size_t kReplyGroupOffset = 2;  // of a reply
constexpr std::size_t kFrameLengthOffset = 4;
constexpr std::size_t kFrameCodeOffset = 5;
constexpr std::size_t kFramePayloadOffset = 6;

// The whole length of a framed frame whose length byte is this.
constexpr std::size_t StatedFrameLength(uint8_t lengthByte) {
    return std::size_t(lengthByte) + kFrameOverhead;
}

class LCmd {
public:
    LCmd() = default;
    LCmd(uint8_t group, uint8_t code);
    // Parse of a received frame: framed (group, code, payload) or raw (echo sum, payload).
    explicit LCmd(const ByteVector& frame);
    virtual ~LCmd() = default;

    uint8_t group = 0;
    uint8_t code = 0;
    uint32_t echoSum = 0;
    ByteVector data;
};

class CM_MCS_CMD : public LCmd {
public:
    CM_MCS_CMD(uint8_t group, uint8_t code);
    CM_MCS_CMD(uint8_t group, uint8_t code, uint8_t b);
    CM_MCS_CMD(uint8_t group, uint8_t code, uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3);
};

// One 32-byte block of the DSP image, each group of four bytes XORed with the key
// (least significant key byte first).
class CM_MCS_DSP_BYTE_PROG : public LCmd {
public:
    static constexpr int kBlockBytes = 32;
    CM_MCS_DSP_BYTE_PROG(int32_t blockIndex, const uint8_t* image, uint32_t key);
};

// One in-system-programming frame, sent raw.
class CM_MCS_PROGRAM_DATA : public LCmd {
public:
    CM_MCS_PROGRAM_DATA(const uint8_t* bytes, int count);
};

// Asks the running firmware to reset into its boot loader.
class CM_MCS_IAP_RESET : public LCmd {
public:
    explicit CM_MCS_IAP_RESET(uint8_t code);
};

ByteVector BuildFrame(const LCmd& cmd, int mode);

// True when the frame has the framed envelope: 10 02 at its start and 10 03 before its last byte.
bool IsFramedEnvelope(const uint8_t* bytes, std::size_t length);

// The length of the run-mode reply that starts a report (10 02 01 00 and the length byte), as
// its length byte states it; 0 when the report starts otherwise or the reply would pass the
// report's end.
std::size_t FramedReplyLength(const uint8_t* report, std::size_t size);
