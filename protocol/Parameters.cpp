/*
 * Builds the run-mode requests for parameter rows and the unlock command, copies each returned row
 * into the table at 50 bytes times its row number, and derives the DSP key from the filled table.
 */
#include "protocol/Parameters.h"

#include <algorithm>

#include "protocol/Endian.h"

namespace param {

namespace {

constexpr std::size_t kRowStride = 50;
constexpr std::size_t kRowBytes = 50;
constexpr std::size_t kLastRowBytes = 16;
constexpr std::size_t kRowNumberBytes = 1;
constexpr uint8_t kUnlockPayload[] = {1, 0, 1, 0};

constexpr int kMaxSelector = 31;
constexpr std::size_t kKeySlotBase = 5;
constexpr std::size_t kKeySlotStride = 16;

}  // namespace

CM_MCS_CMD RowRequest(uint8_t row) { return CM_MCS_CMD(cmd::kGroup, cmd::kParamBlock, row); }

CM_MCS_CMD UnlockCommand() {
    return CM_MCS_CMD(cmd::kGroup, cmd::kUnlock, kUnlockPayload[0], kUnlockPayload[1],
                      kUnlockPayload[2], kUnlockPayload[3]);
}

bool StoreRow(const ByteVector& payload, bool lastRow, ParamTable& table) {
    const std::size_t rowBytes = lastRow ? kLastRowBytes : kRowBytes;
    if (payload.size() < kRowNumberBytes + rowBytes) return false;
    // The reply's first byte picks the place: row 9 fills bytes 450 to 499, and row 10, the last,
    // fills 500 to 515, ending exactly at 516.
    const std::size_t offset = kRowStride * payload[0];
    if (offset + rowBytes > kParamTableSize) return false;
    std::copy_n(payload.begin() + kRowNumberBytes, rowBytes, table + offset);
    return true;
}

std::optional<uint32_t> DeriveKey(const ParamTable& table) {
    const int selector = table[0];
    // A selector of 31 puts the slot at 501, so its two words reach byte 508, still inside the
    // table.
    if (selector > kMaxSelector) return std::nullopt;
    const std::size_t slot = kKeySlotBase + kKeySlotStride * std::size_t(selector);
    uint8_t key[kWordBytes];
    // For selector 0, bytes 5 to 8 are XORed with bytes 9 to 12.
    for (int i = 0; i < kWordBytes; ++i) key[i] = table[slot + i] ^ table[slot + kWordBytes + i];
    return ReadLittleEndian32(key);
}

}  // namespace param
