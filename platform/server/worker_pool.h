// The server's worker threads: at most `max` threads, started on demand, ending after
// `idle_limit` idle seconds. Tasks of a lane (1 to k_lanes - 1) run one at a time in
// the order they were posted, one after another on the same worker while the lane has
// any, so that tasks which would each wait for the same lock do not hand it from one
// sleeping thread to the next; lane 0 is any free worker. The server never destroys
// its pool: the threads are detached and may outlive any owner.
#pragma once
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace velmora::server {

class worker_pool {
  public:
    static constexpr int k_lanes = 3;

    // `on_start` and `on_end` run on each worker when it starts and before it ends.
    worker_pool(int max, int idle_limit, std::function<void()> on_start,
                std::function<void()> on_end);
    worker_pool(const worker_pool&) = delete;
    worker_pool& operator=(const worker_pool&) = delete;

    // Queues `task` in `lane` (a lane out of range is lane 0).
    void post(std::function<void()> task, int lane = 0);

  private:
    void run();
    void run_lane(int lane);
    void spin(std::unique_lock<std::mutex>& lock);

    const int max_;
    const int idle_limit_;
    std::function<void()> on_start_, on_end_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    std::atomic<size_t> queued_{0};  // tasks_.size(), readable without the lock
    std::array<std::deque<std::function<void()>>, k_lanes> lanes_;
    std::array<std::atomic<size_t>, k_lanes> lane_queued_{};  // the same for each lane
    std::array<bool, k_lanes> lane_running_{};                // a worker runs the lane
    int threads_ = 0;
    int idle_ = 0;
    int spinning_ = 0;
};

}  // namespace velmora::server
