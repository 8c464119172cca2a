// The server's worker threads: at most `max` threads, started on demand, ending after
// `idle_limit` idle seconds. Tasks of a lane (1 to k_lanes - 1) run one at a time in
// the order they were posted, one after another on the same worker while the lane has
// any, so that tasks which would each wait for the same lock hold one thread between
// them and do not hand the lock from one sleeping thread to the next; lane 0 is any
// free worker. Tasks posted as k_waiting may wait for a program or a person without
// end (a dialog, a child program): each runs on a thread of its own beside the `max`,
// so that however many wait, the other work keeps its workers; at most `max_waiting`
// run at once, the log says so when that many are reached, and the next ones queue
// until one ends. The server never destroys its pool: the threads are detached and may
// outlive any owner.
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
    static constexpr int k_lanes = 4;
    // The "lane" of tasks that may wait for a program or a person.
    static constexpr int k_waiting = k_lanes;

    // `on_start` and `on_end` run on each worker when it starts and before it ends.
    worker_pool(int max, int idle_limit, int max_waiting, std::function<void()> on_start,
                std::function<void()> on_end);
    worker_pool(const worker_pool&) = delete;
    worker_pool& operator=(const worker_pool&) = delete;

    // Queues `task` in `lane` (k_waiting, or a lane; any other value is lane 0).
    void post(std::function<void()> task, int lane = 0);

  private:
    void post_waiting(std::function<void()> task);
    void run_waiting();
    void run();
    void run_lane(int lane);
    void spin(std::unique_lock<std::mutex>& lock);

    const int max_;
    const int idle_limit_;
    const int max_waiting_;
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
    std::deque<std::function<void()>> waiting_;
    int waiting_threads_ = 0;
    bool waiting_full_said_ = false;  // the log has said the bound is reached
};

}  // namespace velmora::server
