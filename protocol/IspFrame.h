// The boot loader's wire: one 70-byte frame per step of MCU programming (the device takes the
// first 64 bytes as one report), each answered by a raw 64-byte report that echoes the frame's
// byte sum.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "protocol/Codes.h"
#include "protocol/Lcmd.h"

constexpr int kIspFrameSize = 70;
constexpr int kIspDataBytes = 56;          // image bytes in a data frame
constexpr int kIspStartProgramBytes = 48;  // image bytes in Start Program

namespace isp {

using Frame = std::array<uint8_t, kIspFrameSize>;

// The steps before programming carry the packet number as one byte.
Frame ConnectFrame(uint8_t packet);
Frame SyncFrame(uint8_t packet);
Frame FirmwareVersionFrame(uint8_t packet);
Frame DeviceIdFrame(uint8_t packet);
Frame ReadConfigFrame(uint8_t packet);

// From Start Program on the packet number is a 32-bit word. image holds the first count image
// bytes (at most kIspStartProgramBytes, the rest stays zero), imageSize all of them.
Frame StartProgramFrame(uint32_t packet, uint32_t imageSize, const uint8_t* image,
                        std::size_t count);
// count bytes of the image, at most kIspDataBytes.
Frame DataFrame(uint32_t packet, const uint8_t* bytes, std::size_t count);
Frame ResetFrame(uint32_t packet);

// The sum of the frame's bytes, which the reply echoes.
uint32_t FrameSum(const Frame& frame);

// The fields of a boot-loader reply. A reply too short for a field reads zeros for it.
struct Reply {
    uint32_t echoSum = 0;         // bytes 0-3: the byte sum of the frame answered
    uint8_t packet = 0;           // byte 4: the next packet number, after all but a data frame
    uint32_t dataPacket = 0;      // bytes 4-7: the next packet number, after a data frame
    uint8_t firmwareVersion = 0;  // byte 8, after Get Firmware Version
    uint32_t deviceId = 0;        // bytes 8-11, after Get Device ID
    uint32_t configWord0 = 0;     // bytes 8-11, after Read Config
    uint32_t configWord1 = 0;     // bytes 12-15, after Read Config
};

// Reads the fields of a reply parsed as raw (echo sum and the bytes after it).
Reply ReadReply(const LCmd& reply);
// The echo sum of a whole reply report (kRawReplyLength bytes).
uint32_t EchoSum(const uint8_t* report);

}  // namespace isp
