// The lock columns of the route table as the dispatcher applies them. Each row of the
// real table is served through run_route_handler with a probe in place of its handler:
// the probe looks at which locks its thread holds (the holders' notes) and which
// mutexes another thread finds taken, and tries to make an skf_route_scope. A row's
// handler runs under exactly the row's handler lock, a two-step route's first step
// under none, device_list_lock is granted only where the row names it, and nothing of
// a route runs when a parameter check fails.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "platform/server/conn_stream.h"
#include "platform/server/http_request.h"
#include "platform/server/http_response.h"
#include "platform/server/worker_pool.h"
#include "service/handler_locks.h"
#include "service/http_servlet.h"
#include "service/master_service.h"
#include "service/route_table.h"
#include "service/service_test_support.h"
#include "service/skf_route_support.h"
#include "skf/device_registry.h"

namespace velmora {
namespace {

using service_test::response_pipe;

struct lock_set {
    bool crypto = false;
    bool skf = false;
    bool device_list = false;
    bool operator==(const lock_set&) const = default;
};

std::ostream& operator<<(std::ostream& out, const lock_set& s) {
    return out << "{crypto " << s.crypto << ", skf " << s.skf << ", device_list " << s.device_list
               << "}";
}

// Another thread cannot take `m` while this one holds it.
bool taken_elsewhere(boost::recursive_mutex& m) {
    return std::async(std::launch::async,
                      [&m] {
                          const bool free = m.try_lock();
                          if (free) m.unlock();
                          return !free;
                      })
        .get();
}

lock_set noted_locks() {
    return {route_lock_held(held_lock::crypto), route_lock_held(held_lock::skf),
            route_lock_held(held_lock::device_list)};
}

lock_set taken_mutexes() {
    return {taken_elsewhere(crypto_lock()), taken_elsewhere(skf_lock()),
            taken_elsewhere(device_list_lock())};
}

// What the probe saw during one request.
struct probe_record {
    bool prepared = false;
    lock_set prepare_noted, prepare_taken;
    bool ran = false;
    lock_set handler_noted, handler_taken;
    bool scope_made = false;
    lock_set scope_noted, scope_taken;
};
probe_record g_probe;

bool probe_handler(http_request& req, http_response& res) {
    g_probe.ran = true;
    g_probe.handler_noted = noted_locks();
    g_probe.handler_taken = taken_mutexes();
    try {
        skf_route_scope scope(req, res);
        g_probe.scope_made = true;
        g_probe.scope_noted = noted_locks();
        g_probe.scope_taken = taken_mutexes();
    } catch (const std::logic_error&) {
        // Refused: the row does not name the device list.
    }
    return true;
}

locked_step probe_preparer(http_request& req, http_response& res) {
    g_probe.prepared = true;
    g_probe.prepare_noted = noted_locks();
    g_probe.prepare_taken = taken_mutexes();
    return [&req, &res] { return probe_handler(req, res); };
}

// The row with the probe in place of its body; a two-step row stays two-step.
route probe_of(const route& row) {
    route probe = row;
    probe.body = row.body.prepare ? route_body(probe_preparer) : route_body(probe_handler);
    return probe;
}

// A value that passes the rule of `name` ("A1" passes the name, PIN and hex rules and
// the catch-all).
std::string valid_value(std::string_view name) {
    static const std::pair<std::string_view, std::string_view> k_values[] = {
        {"sign", "1"},          {"cert", "MIIA"},
        {"bitslen", "256"},     {"symalgid", "SGD_SM4_ECB"},
        {"hashalg", "SGD_SM3"}, {"encryptalg", "sm4"},
        {"cmstype", "sm2"},     {"certtype", "sm2"},
    };
    for (const auto& [rule, value] : k_values)
        if (rule == name) return std::string(value);
    return "A1";
}

// A request to the row's path carrying every parameter the row requires.
server::http_request request_with_params(const route& row) {
    std::string target = row.path;
    char sep = '?';
    for (const char* name : row.params) {
        if (!name) continue;
        target += sep + std::string(name) + "=" + valid_value(name);
        sep = '&';
    }
    server::http_request::message msg;
    msg.method(boost::beast::http::verb::get);
    msg.target(target);
    msg.version(11);
    return server::http_request(std::move(msg));
}

lock_set expected_handler_locks(const route& row) {
    return {row.locks.handler == route_lock::crypto, row.locks.handler == route_lock::skf, false};
}

TEST(RouteLocks, EveryRowRunsItsHandlerUnderExactlyItsLocks) {
    register_routes();
    for (const route& row : all_routes()) {
        SCOPED_TRACE(row.path);
        g_probe = {};
        response_pipe pipe;
        http_request req = request_with_params(row);
        EXPECT_TRUE(run_route_handler(probe_of(row), row.path, req, *pipe.res));
        ASSERT_TRUE(g_probe.ran) << "the handler did not run: a parameter check failed";

        const lock_set expected = expected_handler_locks(row);
        EXPECT_EQ(g_probe.handler_noted, expected);
        EXPECT_EQ(g_probe.handler_taken, expected);

        // The first step of a two-step route runs before any lock.
        EXPECT_EQ(g_probe.prepared, row.body.prepare != nullptr);
        EXPECT_EQ(g_probe.prepare_noted, lock_set{});
        EXPECT_EQ(g_probe.prepare_taken, lock_set{});

        // device_list_lock only where the row names it, after the handler lock.
        EXPECT_EQ(g_probe.scope_made, row.locks.device_list);
        if (g_probe.scope_made) {
            lock_set in_scope = expected;
            in_scope.device_list = true;
            EXPECT_EQ(g_probe.scope_noted, in_scope);
            EXPECT_EQ(g_probe.scope_taken, in_scope);
        }

        // All released when the route is done.
        EXPECT_EQ(noted_locks(), lock_set{});
        EXPECT_EQ(taken_mutexes(), lock_set{});
    }
}

// A failed check writes the 400 reply naming the row's first parameter, and neither
// step of the route runs.
TEST(RouteLocks, AFailedParameterCheckRunsNothingOfTheRoute) {
    int checked = 0;
    for (const route& row : all_routes()) {
        if (!row.params[0]) continue;
        SCOPED_TRACE(row.path);
        ++checked;
        g_probe = {};
        response_pipe pipe;
        server::http_request::message msg;
        msg.method(boost::beast::http::verb::get);
        msg.target(row.path);
        msg.version(11);
        http_request req(std::move(msg));
        EXPECT_FALSE(run_route_handler(probe_of(row), row.path, req, *pipe.res));
        EXPECT_FALSE(g_probe.prepared);
        EXPECT_FALSE(g_probe.ran);
        EXPECT_EQ(pipe.body(), R"({"status": 400, "message":"Missing Parameter:[)" +
                                   std::string(row.params[0]) + R"(]!"})");
    }
    EXPECT_GT(checked, 60);
}

// The worker lanes follow the handler lock: the routes of one lock queue in one lane,
// the device list without a handler lock has its own, and a route that waits for a
// program or a person runs on a thread of its own.
TEST(RouteLocks, TheWorkerLaneOfEachRowIsItsHandlerLock) {
    register_routes();
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    {
        server::conn_stream stream(fds[0], 5, "test");
        http_servlet servlet(&stream, listen_address);
        for (const route& row : all_routes()) {
            SCOPED_TRACE(row.path);
            const std::string_view path = row.path;
            const int lane = row.locks.handler == route_lock::crypto ? 1
                             : row.locks.handler == route_lock::skf  ? 2
                             : path == "/skf/getcontainertype"       ? 3
                             : path == "/csp/importcertstore" ? server::worker_pool::k_waiting
                                                              : 0;
            EXPECT_EQ(servlet.worker_lane(request_with_params(row)), lane);
        }
    }
    ::close(fds[0]);
    ::close(fds[1]);
}

// Outside any route, skf_route_scope refuses before it takes device_list_lock.
TEST(RouteLocks, TheDeviceScopeIsRefusedOutsideARoute) {
    response_pipe pipe;
    http_request req(server::http_request::message{});
    EXPECT_THROW({ skf_route_scope scope(req, *pipe.res); }, std::logic_error);
    EXPECT_FALSE(taken_elsewhere(device_list_lock()));
}

}  // namespace
}  // namespace velmora
