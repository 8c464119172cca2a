// The packed-record cursors: little-endian fields, right-aligned numbers, and every
// read or write that would leave the record.
#include "gmext/byte_cursor.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "testsupport/test_support.h"

namespace velmora::gmext {
namespace {

bytes hex(const std::string& h) { return test::from_hex(h); }

TEST(ByteReader, FieldsInOrderAndStickyFailure) {
    // A little-endian 32-bit integer, a 4-byte field holding a 2-byte number, then two loose
    // bytes.
    const bytes record =
        hex("78563412"
            "0000ABCD"
            "EEFF");
    byte_reader r(record);
    EXPECT_EQ(r.le32(), 0x12345678u);
    EXPECT_EQ(r.take_right_aligned(4, 2).to_bytes(), hex("ABCD"));
    EXPECT_EQ(r.remaining(), 2u);
    EXPECT_EQ(r.take(2).to_bytes(), hex("EEFF"));
    EXPECT_TRUE(r.ok());
    // All ten bytes are used, so four more cannot be read.
    EXPECT_EQ(r.le32(), 0u) << "past the end";
    EXPECT_FALSE(r.ok());

    struct row {
        const char* name;
        size_t width, used;
    } bad[] = {
        {"a leading byte not zero", 4, 1},
        {"used wider than the field", 4, 5},
        {"field beyond the record", 12, 2},
    };
    // Each reader skips the integer, so the field read starts at 00 00 AB CD; with used 1 the
    // leading AB is not zero, and 12 bytes exceed the 6 left.
    for (const row& b : bad) {
        SCOPED_TRACE(b.name);
        byte_reader f(record);
        f.skip(4);
        EXPECT_TRUE(f.take_right_aligned(b.width, b.used).empty());
        EXPECT_FALSE(f.ok());
        EXPECT_TRUE(f.take(1).empty()) << "stays failed";
    }
    const bytes single = hex("AB");
    byte_reader one(single);
    EXPECT_EQ(one.u8(), 0xABu);
    EXPECT_EQ(one.u8(), 0u);
    EXPECT_FALSE(one.ok());
    byte_reader huge(record);
    // SIZE_MAX would wrap a check that added it to the position; the reader refuses it.
    EXPECT_TRUE(huge.take(SIZE_MAX).empty());
    EXPECT_FALSE(huge.ok());
}

TEST(ByteWriter, WritesInsideTheAreaOnly) {
    std::array<uint8_t, 12> area;
    area.fill(0xEE);
    // The writer may use 10 of the 12 bytes, so the last two must stay 0xEE.
    byte_writer w(area.data(), 10);
    w.le32(0x01020304);
    w.right_aligned(hex("AB"), 3);
    w.left_aligned(hex("CD"), 2);
    EXPECT_TRUE(w.ok());
    EXPECT_EQ(w.written(), 9u);
    // Nine bytes are written, one is left and the put needs two, so none of it is written.
    w.put(hex("1122"));  // one byte too many
    EXPECT_FALSE(w.ok());
    // Does nothing although one byte is left, because the failure is sticky.
    w.zeros(1);
    EXPECT_EQ(w.written(), 9u);
    EXPECT_EQ(test::to_hex(bytes(area.begin(), area.end())), test::to_hex(hex("04030201"
                                                                              "0000AB"
                                                                              "CD00"
                                                                              "EEEEEE")));

    byte_writer reversed(area.data(), 3);
    reversed.put_reversed(hex("010203"));
    EXPECT_TRUE(reversed.ok());
    EXPECT_EQ(test::to_hex(bytes(area.begin(), area.begin() + 3)), "030201");
    reversed.put_reversed(hex("04"));
    EXPECT_FALSE(reversed.ok());

    byte_writer wide(area.data(), area.size());
    // Three bytes cannot fit a field of 2; the failure comes before any byte is reserved.
    wide.right_aligned(hex("010203"), 2);
    EXPECT_FALSE(wide.ok());
    EXPECT_EQ(wide.written(), 0u);

    uint8_t field[4] = {9, 9, 9, 9};
    EXPECT_FALSE(put_right_aligned(field, hex("0102030405")));
    EXPECT_EQ(field[0], 9) << "untouched";
    // The field becomes 00 00 01 02.
    EXPECT_TRUE(put_right_aligned(field, hex("0102")));
    byte_view back;
    ASSERT_TRUE(take_right_aligned(field, 2, back));
    EXPECT_EQ(back.to_bytes(), hex("0102"));
    EXPECT_FALSE(take_right_aligned(field, 1, back)) << "0x01 ahead of the last byte";
    // The earlier bytes are overwritten: AA, then zeros to the end.
    EXPECT_TRUE(put_left_aligned(field, hex("AA")));
    EXPECT_EQ(test::to_hex(bytes(field, field + 4)), "AA000000");
}

}  // namespace
}  // namespace velmora::gmext
