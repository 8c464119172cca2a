// Draining the crypto library's error queue into the program's log.
#include "gmext/openssl_errors.h"

#include <openssl/err.h>

#include <mutex>
#include <string>

namespace velmora::gmext {

namespace {

std::mutex& sink_mutex() {
    static std::mutex m;
    return m;
}

openssl_error_sink& sink_slot() {
    static openssl_error_sink* const slot = new openssl_error_sink;
    return *slot;
}

// "lib:reason (file:line)"; the library's own names, its numbers where it has none.
std::string describe(unsigned long e, const char* file, int line) {
    const char* lib = ERR_lib_error_string(e);
    const char* reason = ERR_reason_error_string(e);
    std::string text = lib ? lib : "lib(" + std::to_string(ERR_GET_LIB(e)) + ")";
    text += ':';
    text += reason ? reason : "reason(" + std::to_string(ERR_GET_REASON(e)) + ")";
    text += " (";
    text += file ? file : "?";
    text += ':';
    text += std::to_string(line);
    text += ')';
    return text;
}

}  // namespace

void set_openssl_error_sink(openssl_error_sink sink) {
    std::lock_guard<std::mutex> hold(sink_mutex());
    sink_slot() = std::move(sink);
}

size_t drain_openssl_errors(std::string_view where) {
    openssl_error_sink sink;
    {
        std::lock_guard<std::mutex> hold(sink_mutex());
        sink = sink_slot();
    }
    size_t count = 0;
    const char* file = nullptr;
    int line = 0;
    // The entry's data (the last null) is never read: it may quote the caller's input.
    while (unsigned long e = ERR_get_error_all(&file, &line, nullptr, nullptr, nullptr)) {
        ++count;
        if (!sink) continue;
        try {
            std::string text(where);
            text += ": ";
            text += describe(e, file, line);
            sink(text);
        } catch (...) {
            // A sink that fails must not keep the rest of the queue in place.
        }
    }
    return count;
}

openssl_error_scope::~openssl_error_scope() {
    if (ERR_peek_error() != 0) drain_openssl_errors(where_);
}

}  // namespace velmora::gmext
