// Response writing through Beast's serializer (header) and chunk framing (body).
#include "platform/server/http_response.h"

#include <boost/asio/write.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "platform/server/stream_adapter.h"

namespace velmora::server {

namespace http = boost::beast::http;

// Any version other than 10 is answered as 1.1. Keep-alive starts on for 1.1 and off for 1.0.
http_response::http_response(conn_stream& stream, unsigned version) : stream_(stream) {
    head_.version(version == 10 ? 10 : 11);
    head_.result(200);
    keep_alive_ = version != 10;
}

void http_response::set_status(int status) {
    status_ = status;
    head_.result(static_cast<unsigned>(status));
}

void http_response::set_header(std::string_view name, std::string_view value) {
    head_.set(boost::beast::string_view(name.data(), name.size()),
              boost::beast::string_view(value.data(), value.size()));
}

void http_response::set_header(std::string_view name, long long value) {
    set_header(name, std::to_string(value));
}

void http_response::set_content_type(std::string_view type) {
    head_.set(http::field::content_type, boost::beast::string_view(type.data(), type.size()));
}

// A negative length means the length is unknown. Unless the response is chunked, send_header then
// turns keep-alive off, so the body ends when the connection closes.
void http_response::set_content_length(int64_t length) {
    has_length_ = length >= 0;
    if (has_length_) head_.content_length(static_cast<uint64_t>(length));
}

void http_response::set_keep_alive(bool on) { keep_alive_ = on; }

void http_response::set_chunked(bool on) { chunked_ = on; }

bool http_response::send_header() {
    if (header_sent_) return !failed_;
    // HTTP/1.0 cannot carry chunks, so the body is buffered instead, and the header waits until
    // the length is known.
    if (chunked_ && head_.version() == 10) {
        // Sent by end(), with the length of what was gathered.
        gathering_ = true;
        chunked_ = false;
    }
    // While buffering, the header is held back until write() sees the end. Returning true lets the
    // caller keep writing.
    if (gathering_ && !ended_) return true;
    header_sent_ = true;
    // A body that neither a length nor chunks delimit ends with the connection.
    if (!chunked_ && !has_length_) keep_alive_ = false;
    head_.keep_alive(keep_alive_);
    // HTTP/1.0 closes unless told otherwise; a reply after which the connection ends
    // still says so, whatever the version.
    if (!keep_alive_ && head_.version() == 10) head_.set(http::field::connection, "close");
    if (chunked_) head_.chunked(true);
    // The empty_body serializer emits only the status line and fields. Body bytes follow through
    // write().
    http::response_serializer<http::empty_body> sr(head_);
    stream_adapter out(stream_);
    boost::system::error_code ec;
    http::write_header(out, sr, ec);
    // failed_ is never cleared, so every later call returns false.
    if (ec) failed_ = true;
    return !failed_;
}

bool http_response::write(std::string_view data) {
    if (!send_header() || failed_) return false;
    // Non-empty data is appended to gathered_. The empty write sets the length from the buffer and
    // then sends header and body together. For example, three 100-byte writes followed by end()
    // send Content-Length: 300.
    if (gathering_ && !header_sent_) {
        if (!data.empty()) {
            gathered_.append(data);
            return true;
        }
        ended_ = true;
        set_content_length(static_cast<int64_t>(gathered_.size()));
        if (!send_header()) return false;
        if (!gathered_.empty() && !stream_.write_all(gathered_.data(), gathered_.size()))
            failed_ = true;
        return !failed_;
    }
    // Once the body has ended, an empty write returns true and a non-empty one returns false
    // without sending.
    if (ended_) return data.empty();
    stream_adapter out(stream_);
    boost::system::error_code ec;
    if (data.empty()) {
        ended_ = true;
        // A chunked body ends with the zero-length last chunk. Other bodies send nothing at the
        // end.
        if (chunked_) boost::asio::write(out, http::make_chunk_last(), ec);
    } else if (chunked_) {
        boost::asio::write(
            out, http::make_chunk(boost::asio::const_buffer(data.data(), data.size())), ec);
    } else {
        if (!stream_.write_all(data.data(), data.size())) failed_ = true;
    }
    if (ec) failed_ = true;
    return !failed_;
}

}  // namespace velmora::server
