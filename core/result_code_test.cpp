// The HRESULT rule.
#include "base/result_code.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(ResultCode, HresultFromWin32FollowsTheSdkMacro) {
    struct {
        uint32_t in, out;
    } cases[] = {
        {0, 0},                      // success stays
        {2, 0x80070002u},            // file not found
        {183, 0x800700B7u},          // already exists
        {0x12345, 0x80072345u},      // only the low 16 bits survive
        {0x80090006u, 0x80090006u},  // top bit set: unchanged
        {0xA0070001u, 0xA0070001u},
    };
    for (const auto& c : cases) EXPECT_EQ(HRESULT_FROM_WIN32(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace velmora
