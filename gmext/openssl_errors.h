// The crypto library's error queue at our boundary: where a library call fails, the
// queue's entries are logged once, a line each, and the queue is left empty, so that
// a failure neither goes unrecorded nor shows up as the next caller's error.
//
// Lines name the library and the reason with the source place of the entry
// ("where: lib:reason (file:line)"); the data an entry may carry is never written,
// since it can hold what the failing call was given. The lines go to a sink the
// program sets once at start (the service: its log); without a sink they are dropped
// and the queue is still cleared.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "base/log_writer.h"

namespace velmora::gmext {

/// Receives one line per queue entry.
using openssl_error_sink = std::function<void(std::string_view line)>;

/// Sets the sink (an empty function: none). Meant to be called once at start; later
/// calls are safe but replace it for every thread.
void set_openssl_error_sink(openssl_error_sink sink);

/// Reads every entry of this thread's queue, hands a line per entry to the sink and
/// leaves the queue empty. Answers the number of entries read (0: it was clean).
size_t drain_openssl_errors(std::string_view where);

/// drain_openssl_errors labelled with the name of the function it is written in, also
/// inside a lambda (whose own name, "operator()", says nothing).
#define VELMORA_DRAIN_OPENSSL_ERRORS() \
    ::velmora::gmext::drain_openssl_errors(::velmora::log_function_name(__PRETTY_FUNCTION__))

/// Drains the queue when it goes out of scope, whatever path leaves the function:
/// the first line of a function that calls the library and leaves the queue clean.
class openssl_error_scope {
  public:
    explicit openssl_error_scope(std::string_view where) : where_(where) {}
    ~openssl_error_scope();
    openssl_error_scope(const openssl_error_scope&) = delete;
    openssl_error_scope& operator=(const openssl_error_scope&) = delete;

  private:
    std::string_view where_;
};

}  // namespace velmora::gmext
