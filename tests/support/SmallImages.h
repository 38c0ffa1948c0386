// Small stand-in images for quick updates, and what the updater loads from an image table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "images/Images.h"

namespace harness {

// A small MCU image as Intel HEX lines (16-byte records from address 0, end of file), and a
// small DSP word table. The tables point into the object, so it is not copied.
struct SmallImages {
    explicit SmallImages(int mcuBytes, int dspWords);
    SmallImages(const SmallImages&) = delete;
    SmallImages& operator=(const SmallImages&) = delete;

    void SetHexLines(std::vector<std::string> lines);
    std::vector<std::string> hexLines;
    std::vector<const char*> hexPointers;
    std::vector<uint32_t> words;
    HexTable mcu() const { return {hexPointers.data(), hexPointers.size()}; }
    WordTable dsp() const { return {words.data(), words.size()}; }
};

// The image bytes the updater loads, and so programs, from each table.
std::vector<uint8_t> LoadedMcuImage(const HexTable& table);
std::vector<uint8_t> LoadedDspImage(const WordTable& table);

}  // namespace harness
