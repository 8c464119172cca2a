// The budget is one counter. Giving memory back is malloc_trim on a thread of its own:
// it walks every arena, which an event thread must not wait for, and it runs once the
// burst is over (little held after much was), not after every request.
#include "platform/server/request_budget.h"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace velmora::server {
namespace {

std::atomic<uint64_t> g_held{0};
// The most held since the heap was last trimmed.
std::atomic<uint64_t> g_high{0};

class heap_trimmer {
  public:
    void request() {
        {
            std::lock_guard lock(mutex_);
            due_ = true;
            if (!started_) {
                started_ = true;
                std::thread([this] { run(); }).detach();
            }
        }
        wake_.notify_one();
    }

  private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return due_; });
            due_ = false;
            lock.unlock();
            // The connections of a burst close together: their TLS layers and buffers
            // are freed just after their requests, and go back with the same trim.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            ::malloc_trim(0);
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool due_ = false;
    bool started_ = false;
};

heap_trimmer& trimmer() {
    static auto* t = new heap_trimmer;  // detached thread: never destroyed
    return *t;
}

}  // namespace

uint64_t request_bytes_held() { return g_held.load(); }

void keep_freed_request_memory() {
    // Fixed thresholds also end glibc's own adjustment, which after the first large block
    // is freed takes every later one, however large, from the arenas, where it stays.
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
}

bool budget_lease::grow_to(uint64_t bytes, uint64_t limit) {
    if (bytes <= held_) return true;
    const uint64_t more = bytes - held_;
    uint64_t now = g_held.load();
    do {
        if (now + more > limit) return false;
    } while (!g_held.compare_exchange_weak(now, now + more));
    held_ = bytes;
    limit_ = limit;
    uint64_t high = g_high.load();
    while (now + more > high && !g_high.compare_exchange_weak(high, now + more)) {
    }
    return true;
}

void budget_lease::release() {
    if (held_ == 0) return;
    const uint64_t left = g_held.fetch_sub(held_) - held_;
    held_ = 0;
    // A burst that held a quarter of the budget is over when a sixteenth is left.
    if (left <= limit_ / 16 && g_high.load() >= limit_ / 4 && g_high.exchange(left) >= limit_ / 4)
        trimmer().request();
}

}  // namespace velmora::server
