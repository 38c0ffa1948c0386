// The numbers that name things on the wire: the device's USB IDs in its two modes and the
// command codes. The device emulator shares these and nothing else of protocol/.
#pragma once

#include <cstdint>

constexpr uint16_t kVendorId = 0x0168;
constexpr uint16_t kBootLoaderProductId = 0x0904;
constexpr uint16_t kRunModeProductId = 0x0821;

// Command codes of the run-mode protocol.
namespace cmd {
constexpr uint8_t kGroup = 1;
constexpr uint8_t kIapReset = 8;
constexpr uint8_t kOpen = 16;
constexpr uint8_t kKeepAlive = 18;
constexpr uint8_t kClose = 4;
constexpr uint8_t kUnlock = 26;
constexpr uint8_t kDspBlock = 0x53;
constexpr uint8_t kParamBlock = 0xA8;
}  // namespace cmd

// Command bytes of the boot loader: byte 0 of an ISP frame.
namespace isp {
constexpr uint8_t kDataCmd = 0x00;
constexpr uint8_t kConnectCmd = 0x80;
constexpr uint8_t kSyncCmd = 0x81;
constexpr uint8_t kFirmwareVersionCmd = 0x82;
constexpr uint8_t kDeviceIdCmd = 0x83;
constexpr uint8_t kReadConfigCmd = 0x84;
constexpr uint8_t kStartProgramCmd = 0x85;
constexpr uint8_t kResetCmd = 0x86;
}  // namespace isp
