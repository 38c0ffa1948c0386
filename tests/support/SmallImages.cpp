/*
 * Builds small test images: an MCU image of TestImageBytes cut into Intel HEX records plus an end
 * record, and a DSP word table counting up from a fixed first word. It also runs the updater's
 * loaders to get the bytes they produce from a table.
 */
#include "tests/support/SmallImages.h"

#include <algorithm>

#include "app/Isp.h"
#include "tests/support/HexRecords.h"
#include "tests/support/TestImage.h"

namespace harness {

namespace {
constexpr int kHexRecordBytes = 16;
constexpr uint32_t kFirstWord = 0x9E000000u;
constexpr uint32_t kWordStep = 0x01010101u;
}  // namespace

SmallImages::SmallImages(int mcuBytes, int dspWords) {
    // A negative mcuBytes gives an empty image, so the loop below makes no records and only the
    // end-of-file line is stored.
    const std::vector<uint8_t> image = TestImageBytes(std::size_t(std::max(mcuBytes, 0)));
    std::vector<std::string> lines;
    for (int address = 0; address < mcuBytes; address += kHexRecordBytes) {
        const auto first = image.begin() + address;
        // The last record may be short: with 40 bytes, records start at 0, 16 and 32 and hold 16,
        // 16 and 8 bytes.
        const int count = std::min(kHexRecordBytes, mcuBytes - address);
        lines.push_back(dataRecord(uint16_t(address), std::vector<uint8_t>(first, first + count)));
    }
    lines.push_back(endOfFile());
    SetHexLines(std::move(lines));
    // Word i is kFirstWord plus i times kWordStep, so word 2 is 0x9E020202.
    for (int i = 0; i < dspWords; ++i) words.push_back(kFirstWord + uint32_t(i) * kWordStep);
}

void SmallImages::SetHexLines(std::vector<std::string> lines) {
    hexLines = std::move(lines);
    hexPointers.clear();
    // The pointers point into the strings now held in hexLines, so they are rebuilt every time the
    // lines are replaced.
    for (const std::string& line : hexLines) hexPointers.push_back(line.c_str());
}

std::vector<uint8_t> LoadedMcuImage(const HexTable& table) {
    std::vector<uint8_t> buffer(kImageBufferSize);
    const McuLoadResult load = LoadMcuImage(table, buffer.data(), kMcuImageCapacity);
    // The buffer is sized for the largest image and then cut to the size the loader reports.
    buffer.resize(std::size_t(load.imageSize));
    return buffer;
}

std::vector<uint8_t> LoadedDspImage(const WordTable& table) {
    std::vector<uint8_t> buffer(kImageBufferSize);
    buffer.resize(std::size_t(LoadDspImage(table, buffer.data())));
    return buffer;
}

}  // namespace harness
