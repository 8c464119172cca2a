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
#include <system_error>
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

// Behind a task that holds its lane (a dialog), the lane, the queue of waiting tasks and
// that of computing tasks (one at a time here) each take their bound of tasks more and
// then no more (the server answers those 503), while lane 0 is never full; the lane
// takes tasks again once it has room.
TEST(WorkerPool, ALaneTakesAtMostItsBoundOfWaitingTasks) {
    constexpr size_t k_bound = 16;
    worker_pool& pool = *new worker_pool(
        4, 5, 1, [] {}, [] {}, k_bound, 1);
    struct state {
        std::promise<void> release;
        std::atomic<int> ran{0};
    };
    auto st = std::make_shared<state>();
    std::shared_future<void> released = st->release.get_future().share();
    for (int lane : {1, worker_pool::k_waiting, worker_pool::k_computing}) {
        SCOPED_TRACE(lane);
        auto holding = std::make_shared<std::promise<void>>();
        auto held = holding->get_future();
        ASSERT_EQ(pool.post(
                      [released, holding] {
                          holding->set_value();
                          released.wait();
                      },
                      lane),
                  worker_pool::posted::queued);
        ASSERT_EQ(held.wait_for(5s), std::future_status::ready);
        for (size_t i = 0; i < k_bound; ++i)
            ASSERT_EQ(pool.post([st] { ++st->ran; }, lane), worker_pool::posted::queued) << i;
        EXPECT_EQ(pool.post([st] { ++st->ran; }, lane), worker_pool::posted::lane_full);
    }
    EXPECT_EQ(pool.post([st] { ++st->ran; }), worker_pool::posted::queued);
    st->release.set_value();
    const int all = 3 * static_cast<int>(k_bound) + 1;
    ASSERT_TRUE(test::wait_until([&] { return st->ran == all; }, 10s)) << st->ran;
    EXPECT_EQ(pool.post([st] { ++st->ran; }, 1), worker_pool::posted::queued);
    EXPECT_TRUE(test::wait_until([&] { return st->ran == all + 1; }, 10s));
}

// When no thread can be started and none is running, a task is not taken, in lane 0,
// in a lane or among the waiting tasks: nothing would ever run it. Once threads start
// again, each is taken and runs, the lane too.
TEST(WorkerPool, ATaskThatNoThreadWouldRunIsNotTaken) {
    auto can_start = std::make_shared<std::atomic<bool>>(false);
    worker_pool& pool = *new worker_pool(
        4, 5, 4, [] {}, [] {}, SIZE_MAX, 1,
        [can_start](std::function<void()> body) {
            if (!*can_start)
                throw std::system_error(
                    std::make_error_code(std::errc::resource_unavailable_try_again));
            std::thread(std::move(body)).detach();
        });
    auto ran = std::make_shared<std::atomic<int>>(0);
    const int lanes[] = {0, 1, worker_pool::k_waiting, worker_pool::k_computing};
    for (int lane : lanes)
        EXPECT_EQ(pool.post([ran] { ++*ran; }, lane), worker_pool::posted::no_thread) << lane;
    *can_start = true;
    for (int lane : lanes)
        EXPECT_EQ(pool.post([ran] { ++*ran; }, lane), worker_pool::posted::queued) << lane;
    EXPECT_TRUE(test::wait_until([&] { return *ran == 4; }, 10s)) << *ran;
    EXPECT_NE(test::read_file(log_open()).find("cannot start a worker thread (0 running)"),
              std::string::npos);
}

}  // namespace
}  // namespace velmora::server
