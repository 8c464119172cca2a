// Boost.Beast's synchronous stream concepts over a conn_stream, so that Beast parses
// requests from it and serialises responses into it through the I/O hook.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "platform/server/conn_stream.h"

namespace velmora::server {

class stream_adapter {
  public:
    explicit stream_adapter(conn_stream& s) : s_(s) {}

    template <class MutableBufferSequence>
    size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers); ++it) {
            boost::asio::mutable_buffer b = *it;
            if (b.size() == 0) continue;
            long n = s_.read(b.data(), b.size());
            if (n > 0) {
                ec = {};
                return static_cast<size_t>(n);
            }
            if (n == 0)
                ec = boost::asio::error::eof;
            else
                ec = boost::asio::error::timed_out;
            return 0;
        }
        ec = {};
        return 0;
    }
    template <class MutableBufferSequence>
    size_t read_some(const MutableBufferSequence& buffers) {
        boost::system::error_code ec;
        size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

    template <class ConstBufferSequence>
    size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
        size_t total = 0;
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers); ++it) {
            boost::asio::const_buffer b = *it;
            if (b.size() == 0) continue;
            if (!s_.write_all(b.data(), b.size())) {
                ec = boost::asio::error::broken_pipe;
                return total;
            }
            total += b.size();
        }
        ec = {};
        return total;
    }
    template <class ConstBufferSequence>
    size_t write_some(const ConstBufferSequence& buffers) {
        boost::system::error_code ec;
        size_t n = write_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

  private:
    conn_stream& s_;
};

}  // namespace velmora::server
