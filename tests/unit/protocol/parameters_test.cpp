// The parameter read: its requests on the wire, where each row's bytes land in the table, and
// the DSP key the table gives.
#include "protocol/Parameters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

namespace {

constexpr uint8_t kUntouched = 0xEE;  // what the table holds before a row is stored

TEST(ParameterRequests, AreExactBytes) {
    // The row number sits at byte 6, right after code 0xA8, and the frame's last byte changes
    // along with it (0xAA for row 0, 0xA0 for row 10).
    EXPECT_EQ(BuildFrame(param::RowRequest(0), MODE_FRAMED),
              (ByteVector{0x10, 0x02, 0x00, 0x01, 0x02, 0xA8, 0x00, 0x10, 0x03, 0xAA}));
    EXPECT_EQ(BuildFrame(param::RowRequest(10), MODE_FRAMED),
              (ByteVector{0x10, 0x02, 0x00, 0x01, 0x02, 0xA8, 0x0A, 0x10, 0x03, 0xA0}));
    EXPECT_EQ(
        BuildFrame(param::UnlockCommand(), MODE_FRAMED),
        (ByteVector{0x10, 0x02, 0x00, 0x01, 0x05, 0x1A, 0x01, 0x00, 0x01, 0x00, 0x10, 0x03, 0x1F}));
}

// A reply: the row's number, then count bytes counting up from 1.
ByteVector RowReply(uint8_t row, std::size_t count) {
    // Bytes count up from 1, so a byte stored at the wrong offset shows up.
    ByteVector payload{row};
    for (std::size_t i = 0; i < count; ++i) payload.push_back(uint8_t(i + 1));
    return payload;
}

struct RowCase {
    std::string name;
    ByteVector payload;
    // Selects a 16-byte row when true and a 50-byte row otherwise, whatever number the reply
    // gives.
    bool lastRow;
    bool stored;
    std::size_t offset;  // where the row's bytes land when stored
    std::size_t count;
};

void PrintTo(const RowCase& c, std::ostream* os) { *os << c.name; }

class ParameterRow : public testing::TestWithParam<RowCase> {};

TEST_P(ParameterRow, LandsAtItsPlaceOrNowhere) {
    const RowCase& c = GetParam();
    ParamTable table;
    // Prefilling the table shows any byte written outside the row's own range.
    std::fill(std::begin(table), std::end(table), kUntouched);
    ByteVector payload(c.payload.begin(), c.payload.end());
    payload.shrink_to_fit();  // a read past the end is caught by the address sanitizer

    ASSERT_EQ(param::StoreRow(payload, c.lastRow, table), c.stored);

    ByteVector expected(kParamTableSize, kUntouched);
    // The copy skips payload byte 0, which is the row number and is never stored.
    if (c.stored) std::copy_n(payload.begin() + 1, c.count, expected.begin() + c.offset);
    EXPECT_EQ(ByteVector(std::begin(table), std::end(table)), expected);
}

// A row's offset is its number times 50, so row 3 starts at 150 and row 10 at 500. A full row 10
// would run from 500 to 549 and is refused. Row 0xFF would start at 12750.
INSTANTIATE_TEST_SUITE_P(
    Rows, ParameterRow,
    testing::Values(RowCase{"FirstRow", RowReply(0, 50), false, true, 0, 50},
                    RowCase{"MiddleRow", RowReply(3, 50), false, true, 150, 50},
                    RowCase{"NinthRowEndsAtByte499", RowReply(9, 50), false, true, 450, 50},
                    RowCase{"LastRowIsSixteenBytes", RowReply(10, 16), true, true, 500, 16},
                    // The row's length follows the request count, not the row's number.
                    RowCase{"LastRowReadNamingRowZero", RowReply(0, 50), true, true, 0, 16},
                    RowCase{"LongerReplyKeepsTheRowOnly", RowReply(1, 60), false, true, 50, 50},
                    RowCase{"ShortRow", RowReply(2, 49), false, false, 0, 0},
                    RowCase{"ShortLastRow", RowReply(10, 15), true, false, 0, 0},
                    RowCase{"FullRowPastTheEnd", RowReply(10, 50), false, false, 0, 0},
                    RowCase{"RowBeyondTheTable", RowReply(11, 16), true, false, 0, 0},
                    RowCase{"HighestRowNumber", RowReply(0xFF, 50), false, false, 0, 0},
                    RowCase{"NumberOnly", RowReply(0, 0), false, false, 0, 0},
                    RowCase{"Empty", {}, true, false, 0, 0}),
    [](const testing::TestParamInfo<RowCase>& info) { return info.param.name; });

struct KeyCase {
    std::string name;
    uint8_t selector;
    std::size_t slot;  // where the two words lie
    std::optional<uint32_t> key;
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class DspKey : public testing::TestWithParam<KeyCase> {};

TEST_P(DspKey, ComesFromTheSelectedSlot) {
    const KeyCase& c = GetParam();
    ParamTable table;
    std::fill(std::begin(table), std::end(table), kUntouched);
    // Byte 0 of the table holds the selector.
    table[0] = c.selector;
    const uint8_t words[] = {0x11, 0x22, 0x33, 0x44, 0x10, 0x20, 0x30, 0x40};
    // Cases that expect no key copy nothing, so their tables hold only kUntouched and the
    // selector.
    if (c.key) std::copy(std::begin(words), std::end(words), table + c.slot);
    EXPECT_EQ(param::DeriveKey(table), c.key);
}

// In these cases the slot is 5 + 16 × selector: 0 gives 5, 2 gives 37, and 31 gives 501, whose
// eight bytes end at 508. The key is the two little-endian words XORed: 0x44332211 ^ 0x40302010 =
// 0x04030201.
INSTANTIATE_TEST_SUITE_P(Selectors, DspKey,
                         testing::Values(KeyCase{"Selector0", 0, 5, 0x04030201},
                                         KeyCase{"Selector2", 2, 37, 0x04030201},
                                         KeyCase{"Selector31EndsAtByte508", 31, 501, 0x04030201},
                                         KeyCase{"Selector32", 32, 0, std::nullopt},
                                         KeyCase{"Selector255", 0xFF, 0, std::nullopt}),
                         [](const testing::TestParamInfo<KeyCase>& info) {
                             return info.param.name;
                         });

TEST(DspKeyBytes, FirstWordByteIsTheKeysLowestByte) {
    ParamTable table = {};
    const uint8_t words[] = {0xA1, 0xB2, 0xC3, 0xD4, 0x00, 0x00, 0x00, 0x00};
    // With the second word all zero, the key is just the first word read little-endian.
    std::copy(std::begin(words), std::end(words), table + 5);
    EXPECT_EQ(param::DeriveKey(table), std::optional<uint32_t>(0xD4C3B2A1));
}

}  // namespace
