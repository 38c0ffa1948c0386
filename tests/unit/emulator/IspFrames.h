// ISP frames as the updater sends them (the first 64 bytes of each 70-byte frame).
#pragma once

#include "tests/support/TestImage.h"
#include "tests/unit/emulator/Host.h"

namespace emutest {

using harness::TestImageBytes;

// Writes v as four little-endian bytes starting at `at`; the frame must already hold at + 4 bytes.
inline void PutLe32(Bytes* b, std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) (*b)[at + std::size_t(i)] = uint8_t(v >> (8 * i));
}

// Adds all the bytes as unsigned values, so {0xFF, 0x01} gives 256.
inline uint32_t Sum(const Bytes& frame) {
    uint32_t s = 0;
    for (uint8_t b : frame) s += b;
    return s;
}

// Command 0x85, the packet number at offset 4 and the image size at 12. Up to 48 image bytes fill
// offsets 16..63, and 16 + 48 = 64.
inline Bytes StartProgramFrame(uint32_t packet, const Bytes& image) {
    Bytes f(emu::kReportSize, 0);
    f[0] = 0x85;
    PutLe32(&f, 4, packet);
    PutLe32(&f, 12, uint32_t(image.size()));
    for (std::size_t i = 0; i < 48 && i < image.size(); ++i) f[16 + i] = image[i];
    return f;
}

// The packet number at offset 4, then up to 56 image bytes from offset, filling 8..63. A short
// tail leaves zeros behind it.
inline Bytes DataFrame(uint32_t packet, const Bytes& image, std::size_t offset) {
    Bytes f(emu::kReportSize, 0);
    PutLe32(&f, 4, packet);
    for (std::size_t i = 0; i < 56 && offset + i < image.size(); ++i) f[8 + i] = image[offset + i];
    return f;
}

}  // namespace emutest
