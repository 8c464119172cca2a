// Random GUIDs: the version and variant bits of RFC 4122 on every draw, the other
// bits random (no two draws alike, and every other bit seen both ways).

#include "gmext/random_guid.h"

#include <gtest/gtest.h>

#include <set>

namespace velmora::gmext {
namespace {

TEST(RandomGuid, VersionFourAndRandom) {
    std::set<guid_bytes> seen;
    guid_bytes ones{}, zeros{};
    zeros.fill(0xFF);
    for (int i = 0; i < 64; ++i) {
        guid_bytes b{};
        ASSERT_TRUE(new_random_guid(b));
        EXPECT_EQ(b[6] >> 4, 4);
        EXPECT_EQ(b[8] >> 6, 2);
        seen.insert(b);
        for (std::size_t k = 0; k < b.size(); ++k) {
            ones[k] = static_cast<uint8_t>(ones[k] | b[k]);
            zeros[k] = static_cast<uint8_t>(zeros[k] & b[k]);
        }
    }
    EXPECT_EQ(seen.size(), 64u);
    // Apart from the fixed bits, each bit was 1 in some draw and 0 in another.
    for (std::size_t k = 0; k < ones.size(); ++k) {
        const uint8_t fixed = k == 6 ? 0xF0 : k == 8 ? 0xC0 : 0x00;
        EXPECT_EQ(ones[k] | fixed, 0xFF) << "byte " << k;
        EXPECT_EQ(zeros[k] & static_cast<uint8_t>(~fixed), 0) << "byte " << k;
    }
}

}  // namespace
}  // namespace velmora::gmext
