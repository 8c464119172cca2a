// The routes of the HTTPS API: one table of all 73 paths with their handlers and the
// lock each handler takes, in the order register_routes inserts them, and the lookup
// map the servlet reads. The table lives in route_table.cpp; a route whose handler is
// not written yet carries a null handler there and is not registered (its path then
// answers 404 like any unknown path). Adding a handler is a one-line edit of its row
// plus the include of the header that declares it.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "platform/server/http_request.h"
#include "platform/server/http_response.h"
#include "service/handler_locks.h"

namespace velmora {

// A route's handler: true when the reply was delivered and the connection may stay
// open, false to close it.
using route_handler = bool (*)(server::http_request& req, server::http_response& res);

struct route {
    const char* path;       // lower case, beginning with "/"
    route_handler handler;  // null until the handler exists
    route_lock lock;        // the lock the handler takes after its parameter checks
                            // (scoped_route_lock reads it; handlers never name it)
    // A computation on the request alone (no lock, device, dialog, store or file):
    // served on the event thread that read it, with no hand-over to a worker.
    bool quick = false;
};

inline constexpr size_t k_route_count = 73;

// All 73 routes in the order of registration.
std::span<const route> all_routes();

// Fills the lookup map with every route that has a handler (insert or replace by
// path). Runs once before the server accepts; calling it again changes nothing.
void register_routes();

// The handler for an already lower-cased path (exact match), or null.
route_handler find_route(std::string_view lower_path);
// The registered row for an already lower-cased path (exact match), or null.
const route* find_route_entry(std::string_view lower_path);

// Number of registered routes.
size_t registered_route_count();

}  // namespace velmora
