// Boost.Beast's synchronous stream concepts over a conn_stream, so that Beast parses
// requests from it and serialises responses into it through the I/O hook.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <algorithm>
#include <cstring>

#include "base/secure_buffer.h"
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

    // Beast hands a serialised header over as one buffer per field, and a chunk as its
    // size line, data and line end; written one by one each piece would become a TLS
    // record and a send of its own. Small pieces are gathered into records' worth of
    // bytes in a local buffer, and a piece that fills whole records on its own is
    // written from where it lies, so a large reply is not copied once more. The buffer
    // is wiped after: a reply may carry a secret.
    template <class ConstBufferSequence>
    size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
        size_t total = 0;
        char gathered[k_record];
        size_t held = 0, touched = 0;
        bool ok = true;
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             ok && it != boost::asio::buffer_sequence_end(buffers); ++it) {
            boost::asio::const_buffer b = *it;
            auto* p = static_cast<const char*>(b.data());
            size_t left = b.size();
            total += left;
            while (ok && left > 0) {
                if (held == 0 && left >= k_record) {
                    const size_t whole = left - left % k_record;
                    ok = s_.write_all(p, whole);
                    p += whole;
                    left -= whole;
                    continue;
                }
                const size_t n = std::min(left, k_record - held);
                std::memcpy(gathered + held, p, n);
                held += n;
                touched = std::max(touched, held);
                p += n;
                left -= n;
                if (held == k_record) {
                    ok = s_.write_all(gathered, held);
                    held = 0;
                }
            }
        }
        if (ok && held > 0) ok = s_.write_all(gathered, held);
        wipe_memory(gathered, touched);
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
    // A TLS record's largest plaintext: what one write becomes at most.
    static constexpr size_t k_record = 16384;
    conn_stream& s_;
};

}  // namespace velmora::server
