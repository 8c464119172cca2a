// The worker pool's lanes: the tasks of one lane never overlap and keep their order,
// and a lane whose task waits holds up neither the other lanes nor lane 0; tasks that
// wait for a person take no worker, up to their own bound, which the log names.
#include "platform/server/worker_pool.h"

#include "platform/server/server_log.h"
#include "testsupport/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora::server {
namespace {

using namespace std::chrono_literals;

// Pools are never destroyed (their threads are detached); one per test is enough.
worker_pool& new_pool() {
    return *new worker_pool(
        16, 5, 8, [] {}, [] {});
}

TEST(WorkerPool, ALaneRunsOneTaskAtATimeInOrderBesideTheOthers) {
    worker_pool& pool = new_pool();
    constexpr int k_tasks = 300;
    // Shared with the tasks: a failed wait must not leave them a dead frame.
    struct state {
        std::mutex m;
        std::vector<int> order;
        std::atomic<int> running{0}, most{0}, others{0};
        std::promise<void> done;
    };
    auto st = std::make_shared<state>();
    auto done = st->done.get_future();
    for (int i = 0; i < k_tasks; ++i) {
        pool.post(
            [st, i] {
                int now = ++st->running;
                st->most = std::max(st->most.load(), now);
                if (i % 7 == 0) std::this_thread::sleep_for(200us);  // let others pile up
                {
                    std::lock_guard lock(st->m);
                    st->order.push_back(i);
                }
                --st->running;
                if (i == k_tasks - 1) st->done.set_value();
            },
            1);
        // Lane 0 and lane 2 go on meanwhile on other workers.
        if (i % 10 == 0) {
            pool.post([st] { ++st->others; });
            pool.post([st] { ++st->others; }, 2);
        }
    }
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(st->most.load(), 1);
    std::lock_guard lock(st->m);
    ASSERT_EQ(st->order.size(), static_cast<size_t>(k_tasks));
    for (int i = 0; i < k_tasks; ++i) EXPECT_EQ(st->order[static_cast<size_t>(i)], i);
    for (int i = 0; i < 100 && st->others < 2 * (k_tasks / 10); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(st->others.load(), 2 * (k_tasks / 10));
}

TEST(WorkerPool, AWaitingLaneHoldsUpOnlyItsOwnTasks) {
    worker_pool& pool = new_pool();
    struct state {
        std::promise<void> release, first_running, follower_ran, lane2_ran, lane0_ran;
    };
    auto st = std::make_shared<state>();
    std::shared_future<void> released = st->release.get_future().share();
    auto first = st->first_running.get_future();
    auto follower = st->follower_ran.get_future();
    auto lane2 = st->lane2_ran.get_future();
    auto lane0 = st->lane0_ran.get_future();
    pool.post(
        [st, released] {
            st->first_running.set_value();
            released.wait();  // a dialog, say
        },
        1);
    ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
    pool.post([st] { st->follower_ran.set_value(); }, 1);
    pool.post([st] { st->lane2_ran.set_value(); }, 2);
    pool.post([st] { st->lane0_ran.set_value(); });
    EXPECT_EQ(lane2.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(lane0.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(follower.wait_for(100ms), std::future_status::timeout);
    st->release.set_value();
    EXPECT_EQ(follower.wait_for(5s), std::future_status::ready);
}

// With two workers, eight waiting tasks (a dialog each) leave both to other work; a
// ninth waits for one of the eight, and the log says that the bound is reached.
TEST(WorkerPool, WaitingTasksTakeNoWorkerUpToTheirBound) {
    worker_pool& pool = *new worker_pool(
        2, 5, 8, [] {}, [] {});
    struct state {
        std::promise<void> release, lane0_ran, ninth_ran;
        std::atomic<int> waiting{0};
    };
    auto st = std::make_shared<state>();
    std::shared_future<void> released = st->release.get_future().share();
    for (int i = 0; i < 8; ++i)
        pool.post(
            [st, released] {
                ++st->waiting;
                released.wait();
            },
            worker_pool::k_waiting);
    ASSERT_TRUE(test::wait_until([&] { return st->waiting == 8; }, 10s));
    auto ninth = st->ninth_ran.get_future();
    pool.post([st] { st->ninth_ran.set_value(); }, worker_pool::k_waiting);
    auto lane0 = st->lane0_ran.get_future();
    pool.post([st] { st->lane0_ran.set_value(); });
    EXPECT_EQ(lane0.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(ninth.wait_for(100ms), std::future_status::timeout);
    EXPECT_NE(test::read_file(log_open())
                  .find("8 requests wait for a program or a person, the most "
                        "that may wait at once"),
              std::string::npos);
    st->release.set_value();
    EXPECT_EQ(ninth.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace velmora::server
