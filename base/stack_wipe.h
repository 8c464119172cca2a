// Wiping what finished work left on a thread's stack. Wiped buffers cover the heap, but
// the frames of the calls that handled a secret (the crypto library's and ours) stay as
// they were when the calls returned, until later calls happen to reach as deep: in a
// build that optimises less, a request's password was found on a worker's stack long
// after its answer. So the threads that serve requests clear a bounded region below
// their current frame once a request is done, as libsodium's sodium_stackzero does,
// and so does the start-up once the TLS key is loaded.
#pragma once

#include <cstddef>

namespace velmora {

// How far below the caller's frame a wipe reaches: past the deepest a request's calls
// go (the crypto library's key and certificate parsing included), well inside the
// smallest stack of a thread of ours (8 MiB).
inline constexpr size_t k_stack_wipe_bytes = 64 * 1024;

// Clears k_stack_wipe_bytes of this thread's stack below the caller's frame. Calls
// that are still running keep their frames: call it above them, once they returned.
void wipe_stack() noexcept;

// Says that this thread's stack may now hold a secret: the work it runs decodes what a
// request carries or builds what it answers.
void note_stack_secret() noexcept;

// wipe_stack() if note_stack_secret() was called on this thread since its last wipe:
// work that handles no secret (a pre-flight) costs no wipe.
void wipe_stack_if_noted() noexcept;

// wipe_stack_if_noted() when the scope ends, whichever way it is left.
struct stack_wipe_at_exit {
    stack_wipe_at_exit() = default;
    stack_wipe_at_exit(const stack_wipe_at_exit&) = delete;
    stack_wipe_at_exit& operator=(const stack_wipe_at_exit&) = delete;
    ~stack_wipe_at_exit() { wipe_stack_if_noted(); }
};

}  // namespace velmora
