// The routes of the HTTPS API: one table of all 73 paths with their handlers, the
// parameters each route requires and the locks it holds, in the order register_routes
// inserts them, and the lookup map the servlet reads. The table lives in
// route_table.cpp; run_route_handler (http_servlet.h) applies a row: the parameter
// checks, then the row's handler lock, then the handler. Adding a route is one row
// plus the include of the header that declares its handler.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <span>
#include <string_view>

#include "platform/server/http_request.h"
#include "platform/server/http_response.h"
#include "service/handler_locks.h"

namespace velmora {

// A route's handler: true when the reply was delivered and the connection may stay
// open, false to close it. It runs under the row's locks.
using route_handler = bool (*)(server::http_request& req, server::http_response& res);

// The part of a two-step route that runs under the row's locks; answers as a
// route_handler does.
using locked_step = std::function<bool()>;

// A two-step route: its first step decodes parameters into values of its own, touching
// no shared state, before the row's locks are taken, and answers the step that runs
// under them (never empty; it may keep references to the request and the response).
using route_preparer = locked_step (*)(server::http_request& req, server::http_response& res);

// What a row runs: a handler, or the first step of a two-step route.
struct route_body {
    route_handler handler = nullptr;
    route_preparer prepare = nullptr;
    constexpr route_body(route_handler h) : handler(h) {}
    constexpr route_body(route_preparer p) : prepare(p) {}
};

// The most required parameters a route has.
inline constexpr size_t k_max_route_params = 5;

struct route {
    const char* path;  // lower case, beginning with "/"
    route_body body;
    route_locks locks;  // the handler lock taken after the checks, and device_list_lock
    // The required parameters, checked against their rules in this order before any
    // lock is taken; the first failure has written the 400 reply and ends the request.
    // Unused places are null.
    std::array<const char*, k_max_route_params> params{};
    // A computation on the request alone (no lock, device, dialog, store or file):
    // served on the event thread that read it, with no hand-over to a worker.
    bool quick = false;
    // Without a handler lock, it may wait for a program or a person without end (a
    // child program and its dialog): it runs on a thread of its own, beside the
    // workers, so that however many wait, the other routes keep theirs.
    bool waits = false;
};

inline constexpr size_t k_route_count = 73;

// All 73 routes in the order of registration.
std::span<const route> all_routes();

// Fills the lookup map with every route (insert or replace by path). Runs once before
// the server accepts; calling it again changes nothing.
void register_routes();

// The registered row of a path as sent, compared without regard to ASCII case (byte
// for byte otherwise), or null.
const route* find_route_entry(std::string_view path);

// Number of registered routes.
size_t registered_route_count();

}  // namespace velmora
