// Reads arbitrary bytes as a HID report descriptor. A report length is never negative and never
// beyond the longest report a backend moves (plus its ID byte).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/hid/DeviceSource.h"

namespace {

constexpr int kLongestReport = int(hid::kMaxReportBytes) + 1;

void check(bool condition) {
    if (!condition) std::abort();
}

void checkLength(int length) { check(length >= 0 && length <= kLongestReport); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, std::size_t size) {
    const hid::ReportLayout layout = hid::ParseReportLayout(bytes, size);
    checkLength(layout.outputLength);
    checkLength(layout.inputLength);
    return 0;
}
