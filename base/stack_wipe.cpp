// Out of line and never inlined: the cleared array must be a frame of its own, below
// the caller's.
#include "base/stack_wipe.h"

#include <string.h>

namespace velmora {
namespace {

thread_local bool t_stack_secret = false;

}  // namespace

__attribute__((noinline)) void wipe_stack() noexcept {
    unsigned char area[k_stack_wipe_bytes];
    explicit_bzero(area, sizeof area);
    // The array is otherwise never read: this keeps it, and its clearing, in the code.
    asm volatile("" : : "r"(area) : "memory");
    t_stack_secret = false;
}

void note_stack_secret() noexcept { t_stack_secret = true; }

void wipe_stack_if_noted() noexcept {
    if (t_stack_secret) wipe_stack();
}

}  // namespace velmora
