// The server's worker threads: at most `max` threads, started on demand, ending after
// `idle_limit` idle seconds. Tasks of a lane (1 to k_lanes - 1) run one at a time in
// the order they were posted, one after another on the same worker while the lane has
// any, so that tasks which would each wait for the same lock hold one thread between
// them and do not hand the lock from one sleeping thread to the next; lane 0 is any
// free worker. Tasks posted as k_waiting may wait for a program or a person without
// end (a dialog, a child program): each runs on a thread of its own beside the `max`,
// so that however many wait, the other work keeps its workers; at most `max_waiting`
// run at once, the log says so when that many are reached, and the next ones queue
// until one ends. Tasks posted as k_computing only compute, each as long as its input
// is large (a large request taken apart, a quick route on a large input): at most
// `max_computing` of them run at once, on workers, so that however many come the
// door's and the event threads keep cores to run on. A lane, and the queue of waiting tasks, holds
// at most `lane_bound` tasks that wait for their turn: past it a task is not taken, and neither is
// a task that no thread would ever run (none can be started and none is running); the caller then
// runs it itself or refuses the work. The server never destroys its pool: the threads are detached
// and may outlive any owner.
#pragma once
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace velmora::server {

class worker_pool {
  public:
    static constexpr int k_lanes = 4;
    // The "lane" of tasks that may wait for a program or a person.
    static constexpr int k_waiting = k_lanes;
    // The "lane" of tasks that only compute.
    static constexpr int k_computing = k_lanes + 1;

    // Starts a detached thread that runs the function; throws std::system_error when
    // no thread can be started (as std::thread does).
    using thread_starter = std::function<void(std::function<void()>)>;

    // `on_start` and `on_end` run on each worker when it starts and before it ends;
    // `lane_bound` tasks at most wait in each lane (1 to k_lanes - 1), for a waiting
    // thread and among the computing tasks, of which `max_computing` run at once;
    // `start_thread` starts the threads (a std::thread each when empty).
    worker_pool(int max, int idle_limit, int max_waiting, std::function<void()> on_start,
                std::function<void()> on_end, size_t lane_bound = SIZE_MAX, int max_computing = 1,
                thread_starter start_thread = {});
    worker_pool(const worker_pool&) = delete;
    worker_pool& operator=(const worker_pool&) = delete;

    enum class posted {
        queued,     // the task runs in its turn
        lane_full,  // its lane (or the waiting queue) holds lane_bound tasks already
        no_thread,  // no thread can be started and none is running that would take it
    };
    // Queues `task` in `lane` (k_waiting, k_computing or a lane; any other value is
    // lane 0). Unless
    // the answer is `queued` the task is dropped unrun, and the caller runs it or
    // refuses it. Lane 0 is never full.
    posted post(std::function<void()> task, int lane = 0);
    // Whether tasks of `lane` (1 to k_lanes - 1) wait for their turn; a hint, read
    // without the lock.
    bool lane_has_waiting(int lane) const {
        return lane > 0 && lane < k_lanes &&
               lane_queued_[static_cast<size_t>(lane)].load(std::memory_order_acquire) != 0;
    }

  private:
    posted post_waiting(std::function<void()> task);
    // Under the lock: starts a thread running `body`; false when none can be started.
    bool start(std::function<void()> body);
    void run_waiting();
    void run();
    void run_lane(int lane);
    void run_computing();
    void spin(std::unique_lock<std::mutex>& lock);

    const int max_;
    const int idle_limit_;
    const int max_waiting_;
    const size_t lane_bound_;
    const int max_computing_;
    std::function<void()> on_start_, on_end_;
    thread_starter start_thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    std::atomic<size_t> queued_{0};  // tasks_.size(), readable without the lock
    std::array<std::deque<std::function<void()>>, k_lanes> lanes_;
    std::array<std::atomic<size_t>, k_lanes> lane_queued_{};  // the same for each lane
    std::array<bool, k_lanes> lane_running_{};                // a worker runs the lane
    std::deque<std::function<void()>> computing_;
    int computing_running_ = 0;  // workers that run computing tasks
    int threads_ = 0;
    int idle_ = 0;
    int spinning_ = 0;
    std::deque<std::function<void()>> waiting_;
    int waiting_threads_ = 0;
    bool waiting_full_said_ = false;  // the log has said the bound is reached
};

}  // namespace velmora::server
