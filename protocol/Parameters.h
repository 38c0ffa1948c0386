// The device's parameter table, read row by row in run mode; the key it holds scrambles every
// DSP block.
#pragma once

#include <cstdint>
#include <optional>

#include "protocol/Lcmd.h"

constexpr int kParamTableSize = 516;
using ParamTable = uint8_t[kParamTableSize];

namespace param {

constexpr int kRows = 11;  // rows 0 to 9 of 50 bytes, then the last 16 bytes

// Asks for one row.
CM_MCS_CMD RowRequest(uint8_t row);
// Sent once, after the first row has come.
CM_MCS_CMD UnlockCommand();

// Copies the row a reply carries (its payload: the row's number, then the row's bytes) into the
// table: 50 bytes, or 16 for the last row read. False, with the table unchanged, when the reply
// is too short for the row or the row lies outside the table.
bool StoreRow(const ByteVector& payload, bool lastRow, ParamTable& table);

// The key of the DSP blocks: two words of the slot the table's selector (its byte 0) picks,
// XORed; nothing when the selector points outside the table.
std::optional<uint32_t> DeriveKey(const ParamTable& table);

}  // namespace param
