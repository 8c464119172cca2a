// Boost.Beast's synchronous stream concepts over a conn_stream, so that Beast parses
// requests from it and serialises responses into it through the I/O hook.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <string>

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

    // Beast hands a serialised header over as one buffer per field; written one by one
    // each would become a TLS record and a send of its own, so the pieces are gathered
    // and written at once.
    template <class ConstBufferSequence>
    size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
        size_t total = boost::asio::buffer_size(buffers);
        size_t pieces = 0;
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers); ++it)
            if (boost::asio::const_buffer(*it).size() != 0) ++pieces;
        bool ok = true;
        if (pieces > 1) {
            std::string gathered(total, '\0');
            boost::asio::buffer_copy(boost::asio::buffer(gathered), buffers);
            ok = s_.write_all(gathered.data(), gathered.size());
        } else {
            for (auto it = boost::asio::buffer_sequence_begin(buffers);
                 it != boost::asio::buffer_sequence_end(buffers) && ok; ++it) {
                boost::asio::const_buffer b = *it;
                if (b.size() != 0) ok = s_.write_all(b.data(), b.size());
            }
        }
        if (!ok) {
            ec = boost::asio::error::broken_pipe;
            return 0;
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
