// Event loop and worker pool of the threaded server. The event thread (the caller of
// run_alone) owns every Asio object: it accepts, waits for a connection to become
// readable (or for its read time-out), and hands the connection to a worker, which
// runs one callback and hands it back. A connection is thus on exactly one thread at a
// time, and idle keep-alive connections wait in the reactor, not on a thread.
#include "platform/server/threads_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/server/server_log.h"

namespace velmora::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

server_limits default_server_limits() {
    server_limits limits;
    if (const char* t = std::getenv("VELMORA_IOCTL_RW_TIMEOUT"); t && *t) {
        int v = std::atoi(t);
        if (v > 0 && v <= 3600) limits.rw_timeout = v;
    }
    return limits;
}

namespace {

std::atomic<int> g_servers{0};

// At most `max` threads, started on demand, ending after `idle_limit` idle seconds.
// Never destroyed: its threads are detached and may outlive any owner.
class worker_pool {
  public:
    worker_pool(int max, int idle_limit, std::function<void()> on_start,
                std::function<void()> on_end)
        : max_(max > 0 ? max : 1),
          idle_limit_(idle_limit > 0 ? idle_limit : 120),
          on_start_(std::move(on_start)),
          on_end_(std::move(on_end)) {}

    void post(std::function<void()> task) {
        std::unique_lock lock(mutex_);
        tasks_.push_back(std::move(task));
        if (idle_ > 0) {
            cv_.notify_one();
        } else if (threads_ < max_) {
            ++threads_;
            try {
                std::thread([this] { run(); }).detach();
            } catch (const std::system_error&) {
                // No thread now: the task waits for a running worker (or the next post).
                --threads_;
                SERVER_LOG_ERROR("cannot start a worker thread (%d running)", threads_);
            }
        }
    }

  private:
    void run() {
        on_start_();
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            bool got = cv_.wait_for(lock, std::chrono::seconds(idle_limit_),
                                    [this] { return !tasks_.empty(); });
            --idle_;
            if (!got) break;
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
        --threads_;
        lock.unlock();
        on_end_();
    }

    const int max_;
    const int idle_limit_;
    std::function<void()> on_start_, on_end_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    int threads_ = 0;
    int idle_ = 0;
};

}  // namespace

struct connection : std::enable_shared_from_this<connection> {
    connection(tcp::socket s, asio::io_context& io) : sock(std::move(s)), timer(io) {}
    tcp::socket sock;
    asio::steady_timer timer;
    std::unique_ptr<conn_stream> stream;
    bool fired = false;  // the readable wait or the timer has won this round
};

struct threads_server::impl {
    impl(threads_server& o)
        : owner(o),
          acceptor(io),
          idle_timer(io),
          pool(new worker_pool(
              o.limits_.max_threads, o.limits_.thread_idle_limit,
              [this] { owner.thread_on_init(); }, [this] { owner.thread_on_exit(); })) {}

    threads_server& owner;
    asio::io_context io;
    tcp::acceptor acceptor;
    asio::steady_timer idle_timer;
    worker_pool* pool;
    size_t clients = 0;     // event thread only
    uint64_t accepted = 0;  // event thread only
    uint64_t accepted_at_check = 0;
    int idle_limit = 0;
    int use_limit = 0;
    bool accepting = true;

    void do_accept() {
        acceptor.async_accept([this](boost::system::error_code ec, tcp::socket sock) {
            if (!ec)
                on_accept(std::move(sock));
            else if (ec == asio::error::operation_aborted)
                return;
            if (use_limit > 0 && accepted >= static_cast<uint64_t>(use_limit)) {
                accepting = false;
                acceptor.close();
                maybe_stop();
                return;
            }
            do_accept();
        });
    }

    void on_accept(tcp::socket sock) {
        boost::system::error_code ec;
        sock.set_option(tcp::no_delay(true), ec);
        std::string peer;
        auto ep = sock.remote_endpoint(ec);
        if (!ec) peer = ep.address().to_string() + ":" + std::to_string(ep.port());
        auto c = std::make_shared<connection>(std::move(sock), io);
        c->stream =
            std::make_unique<conn_stream>(c->sock.native_handle(), owner.limits_.rw_timeout, peer);
        ++clients;
        ++accepted;
        pool->post([this, c] {
            if (owner.thread_on_accept(c->stream.get()))
                hand_back(c);
            else
                close_on_worker(c);
        });
    }

    // On the event thread: wait for data or the time-out, whichever comes first.
    void arm(const std::shared_ptr<connection>& c) {
        c->fired = false;
        if (owner.limits_.rw_timeout > 0) {
            c->timer.expires_after(std::chrono::seconds(owner.limits_.rw_timeout));
            c->timer.async_wait([this, c](boost::system::error_code ec) {
                if (ec || c->fired) return;
                c->fired = true;
                boost::system::error_code ignored;
                c->sock.cancel(ignored);
                pool->post([this, c] {
                    if (owner.thread_on_timeout(c->stream.get()))
                        hand_back(c);
                    else
                        close_on_worker(c);
                });
            });
        }
        c->sock.async_wait(tcp::socket::wait_read, [this, c](boost::system::error_code ec) {
            if (c->fired) return;
            c->fired = true;
            c->timer.cancel();
            if (ec == asio::error::operation_aborted) return;
            pool->post([this, c] { serve(c); });
        });
    }

    // On a worker: one request per readable event, plus requests already buffered.
    void serve(const std::shared_ptr<connection>& c) {
        conn_stream* s = c->stream.get();
        bool keep = owner.thread_on_read(s);
        while (keep && s->has_pending() && owner.keep_read(s)) keep = owner.thread_on_read(s);
        if (keep)
            hand_back(c);
        else
            close_on_worker(c);
    }

    void hand_back(const std::shared_ptr<connection>& c) {
        asio::post(io, [this, c] { arm(c); });
    }

    void close_on_worker(const std::shared_ptr<connection>& c) {
        owner.thread_on_close(c->stream.get());
        c->stream.reset();  // frees the I/O hook (TLS) before the socket goes
        asio::post(io, [this, c] {
            boost::system::error_code ignored;
            c->timer.cancel();
            c->sock.shutdown(tcp::socket::shutdown_both, ignored);
            c->sock.close(ignored);
            --clients;
            maybe_stop();
        });
    }

    void maybe_stop() {
        if (!accepting && clients == 0) io.stop();
    }

    void arm_idle_check() {
        if (idle_limit <= 0) return;
        idle_timer.expires_after(std::chrono::seconds(idle_limit));
        idle_timer.async_wait([this](boost::system::error_code ec) {
            if (ec) return;
            if (clients == 0 && accepted == accepted_at_check) {
                accepting = false;
                boost::system::error_code ignored;
                acceptor.close(ignored);
                io.stop();
                return;
            }
            accepted_at_check = accepted;
            arm_idle_check();
        });
    }
};

threads_server::threads_server() {
    if (g_servers.fetch_add(1) != 0) {
        SERVER_LOG_FATAL("only one server object may exist in a process");
    }
}

threads_server::~threads_server() {
    // The event loop state is left alone: worker threads may still hold connections.
    g_servers.fetch_sub(1);
}

void threads_server::run_alone(const char* address, const char*, unsigned, int) {
    log_open();
    apply_config(cfg_int_);
    apply_config(cfg_int64_);
    apply_config(cfg_str_);
    apply_config(cfg_bool_);
    limits_ = default_server_limits();
    limits_.max_threads = config_int(cfg_int_, "ioctl_max_threads", limits_.max_threads);
    limits_.thread_idle_limit =
        config_int(cfg_int_, "ioctl_thread_idle_limit", limits_.thread_idle_limit);
    if (!std::getenv("VELMORA_IOCTL_RW_TIMEOUT"))
        limits_.rw_timeout = config_int(cfg_int_, "ioctl_rw_timeout", limits_.rw_timeout);

    proc_pre_jail();
    proc_on_init();

    // Never destroyed: detached workers may still reach it while the process exits.
    impl_ = new impl(*this);
    impl_->idle_limit = config_int(cfg_int_, "ioctl_idle_limit", 0);
    impl_->use_limit = config_int(cfg_int_, "ioctl_use_limit", 0);

    std::string addr = address ? address : "";
    size_t colon = addr.rfind(':');
    boost::system::error_code ec;
    asio::ip::address ip;
    unsigned long port = 0;
    if (colon != std::string::npos) {
        ip = asio::ip::make_address(addr.substr(0, colon), ec);
        char* end = nullptr;
        port = std::strtoul(addr.c_str() + colon + 1, &end, 10);
        if (!ec && (*end != '\0' || port == 0 || port > 65535)) ec = asio::error::invalid_argument;
    } else {
        ec = asio::error::invalid_argument;
    }
    tcp::endpoint ep(ip, static_cast<unsigned short>(port));
    auto& acc = impl_->acceptor;
    if (!ec) acc.open(ep.protocol(), ec);
    if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(limits_.backlog, ec);
    if (ec) {
        SERVER_LOG_ERROR("listen on %s failed: %s", addr.c_str(), ec.message().c_str());
        proc_on_exit();
        return;
    }
    SERVER_LOG_INFO("listening on %s, %d threads at most, read time-out %d s", addr.c_str(),
                    limits_.max_threads, limits_.rw_timeout);
    impl_->do_accept();
    impl_->arm_idle_check();
    impl_->io.run();
    proc_on_exit();
}

}  // namespace velmora::server
