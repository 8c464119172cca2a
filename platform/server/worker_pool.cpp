#include "platform/server/worker_pool.h"

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/server/server_log.h"

namespace velmora::server {
namespace {

// How long a worker that has run out of work looks for the next task before it
// sleeps, and how many do so at once. Under load the next task comes within that
// time, and handing it over then costs no wake-up of a sleeping thread (a system call
// for the poster and a context switch for the worker, the largest cost of a small
// request).
constexpr auto k_spin_time = std::chrono::microseconds(100);
constexpr int k_max_spinning = 2;
// How long the worker that runs a lane waits for the lane's next task before it gives
// the lane up. A client that signs one request after another sends the next within
// about this time, and finds the worker still there.
constexpr auto k_lane_spin_time = std::chrono::microseconds(300);

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// Waits without a system call until `count` is not 0 or `limit` has passed.
void spin_while_zero(const std::atomic<size_t>& count, std::chrono::microseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (unsigned i = 0; count.load(std::memory_order_acquire) == 0; ++i) {
        if ((i & 63) == 0 && std::chrono::steady_clock::now() >= until) return;
        cpu_relax();
    }
}

}  // namespace

worker_pool::worker_pool(int max, int idle_limit, int max_waiting, std::function<void()> on_start,
                         std::function<void()> on_end, size_t lane_bound, int max_computing,
                         thread_starter start_thread)
    : max_(max > 0 ? max : 1),
      idle_limit_(idle_limit > 0 ? idle_limit : 120),
      max_waiting_(max_waiting > 0 ? max_waiting : 1),
      lane_bound_(lane_bound),
      max_computing_(max_computing > 0 ? max_computing : 1),
      on_start_(std::move(on_start)),
      on_end_(std::move(on_end)),
      start_thread_(std::move(start_thread)) {
    if (!start_thread_)
        start_thread_ = [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
}

bool worker_pool::start(std::function<void()> body) {
    try {
        start_thread_(std::move(body));
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

worker_pool::posted worker_pool::post(std::function<void()> task, int lane) {
    if (lane == k_waiting) return post_waiting(std::move(task));
    std::unique_lock lock(mutex_);
    const bool in_lane = lane > 0 && lane < k_lanes;
    const bool computing = lane == k_computing;
    if (computing) {
        if (computing_.size() >= lane_bound_) return posted::lane_full;
        computing_.push_back(std::move(task));
        if (computing_running_ >= max_computing_) return posted::queued;  // one of them takes it
        ++computing_running_;
        task = [this] { run_computing(); };
    } else if (in_lane) {
        const auto at = static_cast<size_t>(lane);
        auto& queue = lanes_[at];
        if (queue.size() >= lane_bound_) return posted::lane_full;
        queue.push_back(std::move(task));
        lane_queued_[at].store(queue.size(), std::memory_order_release);
        if (lane_running_[at]) return posted::queued;  // its worker takes it
        lane_running_[at] = true;
        task = [this, lane] { run_lane(lane); };
    }
    tasks_.push_back(std::move(task));
    queued_.store(tasks_.size(), std::memory_order_release);
    // Each spinning worker takes one task; wake a sleeping one for the rest.
    if (tasks_.size() <= static_cast<size_t>(spinning_)) return posted::queued;
    if (idle_ > 0) {
        cv_.notify_one();
        return posted::queued;
    }
    if (threads_ >= max_) return posted::queued;
    ++threads_;
    if (start([this] { run(); })) return posted::queued;
    --threads_;
    SERVER_LOG_ERROR("cannot start a worker thread (%d running)", threads_);
    // A running worker takes the task in its turn; with none, nothing ever would.
    if (threads_ > 0) return posted::queued;
    tasks_.pop_back();
    queued_.store(tasks_.size(), std::memory_order_release);
    if (in_lane) {
        const auto at = static_cast<size_t>(lane);
        lanes_[at].pop_back();
        lane_queued_[at].store(lanes_[at].size(), std::memory_order_release);
        lane_running_[at] = false;
    } else if (computing) {
        computing_.pop_back();
        --computing_running_;
    }
    return posted::no_thread;
}

worker_pool::posted worker_pool::post_waiting(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (waiting_threads_ >= max_waiting_) {
        if (waiting_.size() >= lane_bound_) return posted::lane_full;
        waiting_.push_back(std::move(task));
        if (!waiting_full_said_) {
            waiting_full_said_ = true;
            SERVER_LOG_WARN(
                "%d requests wait for a program or a person, the most that may wait at once; "
                "the next ones queue until one of them ends",
                max_waiting_);
        }
        return posted::queued;
    }
    waiting_.push_back(std::move(task));
    ++waiting_threads_;
    if (start([this] { run_waiting(); })) return posted::queued;
    --waiting_threads_;
    SERVER_LOG_ERROR("cannot start a thread for waiting work (%d running)", waiting_threads_);
    // A running one takes the task when its own ends; with none, nothing ever would.
    if (waiting_threads_ > 0) return posted::queued;
    waiting_.pop_back();
    return posted::no_thread;
}

// On a thread of its own: waiting tasks until none is queued. A thread is started for
// each such task rather than kept: the task itself lasts as long as a person takes.
void worker_pool::run_waiting() {
    on_start_();
    std::unique_lock lock(mutex_);
    while (!waiting_.empty()) {
        auto task = std::move(waiting_.front());
        waiting_.pop_front();
        lock.unlock();
        task();
        task = nullptr;  // what it holds goes before the next task starts
        lock.lock();
    }
    --waiting_threads_;
    if (waiting_threads_ < max_waiting_) waiting_full_said_ = false;
    lock.unlock();
    on_end_();
}

// On a worker: the lane's tasks until none has come for k_lane_spin_time.
void worker_pool::run_lane(int lane) {
    const auto at = static_cast<size_t>(lane);
    std::unique_lock lock(mutex_);
    for (;;) {
        if (lanes_[at].empty()) {
            lock.unlock();
            spin_while_zero(lane_queued_[at], k_lane_spin_time);
            lock.lock();
            if (lanes_[at].empty()) {
                lane_running_[at] = false;
                return;
            }
        }
        auto task = std::move(lanes_[at].front());
        lanes_[at].pop_front();
        lane_queued_[at].store(lanes_[at].size(), std::memory_order_release);
        lock.unlock();
        task();
        lock.lock();
    }
}

// On a worker: computing tasks until none is queued.
void worker_pool::run_computing() {
    std::unique_lock lock(mutex_);
    while (!computing_.empty()) {
        auto task = std::move(computing_.front());
        computing_.pop_front();
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
    }
    --computing_running_;
}

// Called and left with the lock held. Spinners are counted under the lock, so a
// poster that leaves a task to them always has one that sees it.
void worker_pool::spin(std::unique_lock<std::mutex>& lock) {
    if (!tasks_.empty() || spinning_ >= k_max_spinning) return;
    ++spinning_;
    lock.unlock();
    spin_while_zero(queued_, k_spin_time);
    lock.lock();
    --spinning_;
}

void worker_pool::run() {
    on_start_();
    std::unique_lock lock(mutex_);
    for (;;) {
        spin(lock);
        if (tasks_.empty()) {
            ++idle_;
            bool got = cv_.wait_for(lock, std::chrono::seconds(idle_limit_),
                                    [this] { return !tasks_.empty(); });
            --idle_;
            if (!got) break;
        }
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        queued_.store(tasks_.size(), std::memory_order_release);
        lock.unlock();
        task();
        lock.lock();
    }
    --threads_;
    lock.unlock();
    on_end_();
}

}  // namespace velmora::server
