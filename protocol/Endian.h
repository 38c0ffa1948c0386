// Multi-byte numbers on the wire are little-endian.
#pragma once

#include <cstdint>

constexpr int kWordBytes = 4;

// Byte 0 is the least significant; for example, bytes 01 02 00 00 read as 0x201, and the caller
// must supply four readable bytes.
inline uint32_t ReadLittleEndian32(const uint8_t* bytes) {
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
           uint32_t(bytes[3]) << 24;
}

inline void PutLittleEndian32(uint8_t* bytes, uint32_t value) {
    for (int i = 0; i < kWordBytes; ++i) bytes[i] = uint8_t(value >> (8 * i));
}
