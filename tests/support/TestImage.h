// The bytes of a made-up image for tests and the bench: each byte differs from its neighbours,
// so a byte taken from the wrong place shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace harness {

inline std::vector<uint8_t> TestImageBytes(std::size_t size) {
    std::vector<uint8_t> image(size);
    for (std::size_t i = 0; i < size; ++i) image[i] = uint8_t(i * 7 + 3);
    return image;
}

}  // namespace harness
