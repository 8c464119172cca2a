// Wiping the stack: what a finished call left below the caller's frame, however deep
// it went within the wiped region, is gone after a wipe; a thread that noted no secret
// is not wiped.

#include "base/stack_wipe.h"

#include <gtest/gtest.h>

#include <cstring>

namespace velmora {
namespace {

constexpr char k_secret[] = "Kq8Wz3Rt6Yp1";
constexpr size_t k_frame = 1024;

// Leaves k_secret in a frame about `depth` bytes below the caller's.
__attribute__((noinline)) void leave_secret(size_t depth) {
    char frame[k_frame];
    asm volatile("" : : "r"(frame) : "memory");
    if (depth > k_frame) {
        leave_secret(depth - k_frame);
    } else {
        std::memcpy(frame, k_secret, sizeof k_secret);
    }
    asm volatile("" : : "r"(frame) : "memory");
}

// Whether k_secret lies in the stack below the caller's frame, as earlier calls left it.
__attribute__((noinline)) bool secret_on_stack() {
    char area[k_stack_wipe_bytes - 4096];
    asm volatile("" : : "r"(area) : "memory");  // read as it is, not as the compiler thinks
    return memmem(area, sizeof area, k_secret, sizeof k_secret - 1) != nullptr;
}

TEST(StackWipe, ClearsWhatFinishedCallsLeftBelowTheCaller) {
    struct row {
        size_t depth;
        bool noted;
        bool wiped;
    };
    for (const row& r : {row{256, true, true}, row{k_stack_wipe_bytes / 2, true, true},
                         row{k_stack_wipe_bytes - 16 * k_frame, true, true},
                         row{k_stack_wipe_bytes / 2, false, false}}) {
        SCOPED_TRACE(testing::Message() << "depth " << r.depth << (r.noted ? ", noted" : ""));
        leave_secret(r.depth);
        ASSERT_TRUE(secret_on_stack()) << "the probe does not see the frame it looks for";
        if (r.noted) note_stack_secret();
        wipe_stack_if_noted();
        EXPECT_EQ(secret_on_stack(), !r.wiped);
    }
    // A wipe clears the note: a later turn that notes nothing is not wiped.
    note_stack_secret();
    wipe_stack();
    leave_secret(k_stack_wipe_bytes / 2);
    wipe_stack_if_noted();
    EXPECT_TRUE(secret_on_stack());
    wipe_stack();
    EXPECT_FALSE(secret_on_stack());
}

}  // namespace
}  // namespace velmora
