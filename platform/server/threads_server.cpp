// Event loop and worker pool of the threaded server. A few event threads (the caller
// of run_alone and its helpers) run the reactor: when a connection becomes readable
// they read and serve what is quick right there (a pre-flight, a small computation)
// and hand anything else, or a connection whose read time-out passed, to a worker,
// which runs the callbacks and then arms the connection's next wait itself. A
// connection is thus on exactly one thread at a time, and idle keep-alive connections
// wait in the reactor, not on a thread. The deadline sweep and the list of open
// connections belong to one strand.
//
// New connections have a reactor and threads of their own, the door: the acceptor,
// and each connection from its accept through its handshake and its first request,
// so that neither waits for a worker nor behind the turns of established clients (a
// flood of pipelined requests), and a burst of handshakes keeps the event threads
// free for the clients already served. Then the connection moves to the event
// threads' reactor.
#include "platform/server/threads_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/stack_wipe.h"
#include "platform/server/request_budget.h"
#include "platform/server/server_log.h"
#include "platform/server/worker_pool.h"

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

// Asio opens and accepts sockets without close-on-exec.
void set_close_on_exec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace

// A connection is owned by one thread at a time: the thread that runs its callbacks or
// arms its next wait. Each wait is a round of two operations, the socket wait and the
// deadline, which the sweep checks; the first of them to claim the
// round (a compare-and-swap on `state`) owns the connection from then on, and a
// handler of an older round, or the loser, touches nothing. The owner can arm the next round from
// any thread, so a worker that has served a request arms the next read itself instead of handing
// the connection back to an event thread.
struct connection : std::enable_shared_from_this<connection> {
    explicit connection(tcp::socket s) : sock(std::move(s)) {}
    tcp::socket sock;
    std::unique_ptr<conn_stream> stream;
    // Held while a round is armed, so that its handlers act only once both operations
    // are queued (the Asio objects are never used by two threads at once).
    std::mutex arming;
    // round * 2, plus 1 once the round is claimed; round 0 is the accepting thread's.
    std::atomic<uint64_t> state{1};
    // The armed round's deadline (steady clock ticks; the largest value for none) and
    // what it waits for; written before `state`.
    std::atomic<std::chrono::steady_clock::rep> armed_deadline{0};
    int armed_kind = 0;
    uint64_t round = 0;  // owner only

    // Where the connection is (owner only). It opens on the door: its handshake, then
    // its first request, going one step on each time it comes to rest (nothing of a
    // handshake or a request half read). Once its first request is answered (or
    // k_door_output has been written to it) it leaves the door, and the event threads
    // serve it until it closes: its servlet is gone, its last output is flushed, then
    // it lingers (see linger) until it is finished.
    enum class phase { door_handshake, door_first_request, door_done, serving, closing };
    phase at = phase::door_handshake;
    bool on_door() const {
        return at == phase::door_handshake || at == phase::door_first_request ||
               at == phase::door_done;
    }
    void came_to_rest() {
        if (at == phase::door_handshake)
            at = phase::door_first_request;
        else if (at == phase::door_first_request)
            at = phase::door_done;
    }
    bool closing() const { return at == phase::closing; }

    // The deadline of the wait armed last, and whether a handshake or a request was in
    // progress then (it keeps that deadline; the handshake is from the accept on).
    bool was_in_progress = true;
    std::chrono::steady_clock::time_point deadline;
    // A request of the connection waits for a worker in the pool: whoever takes it
    // down (the task when its turn comes, or the sweep that sees the client gone) owns
    // the connection. `lane_fd` is the socket's number then, for the sweep to look at.
    std::atomic<bool> in_lane{false};
    std::atomic<int> lane_fd{-1};
    int lane = 0;  // the lane it was handed to last (owner only)
};

namespace {

// Output left unsent after which pipelined requests wait until the peer reads.
constexpr size_t k_pipeline_output = 64 * 1024;
// A connection's turn on a thread: after this many callbacks, this much output or this
// much input it waits behind the other ready connections, so that a client that
// pipelines without end (and a large socket buffer that takes the replies) or sends a
// large body cannot keep a thread.
constexpr int k_turn_reads = 16;
constexpr uint64_t k_turn_output = 256 * 1024;
constexpr uint64_t k_turn_input = 64 * 1024;
constexpr uint64_t k_door_input = 16 * 1024;
// A new connection leaves the door once its handshake is done and its first request
// answered (connection::phase), or once this much has been written to it: a client
// that pipelines from its first request on leaves with its first replies.
constexpr uint64_t k_door_output = 16 * 1024;
// How long a closed connection's unread input is drained, so that the last reply is
// not destroyed by a reset.
constexpr auto k_linger = std::chrono::seconds(2);
// How often the sweep looks for connections past their deadline; deadlines
// are kept to within this.
constexpr auto k_sweep_interval = std::chrono::milliseconds(100);
// Pause of the acceptor when no descriptor (or no memory) is left.
constexpr auto k_accept_backoff = std::chrono::milliseconds(100);

// Threads that run the reactor. Each serves the ready connections it takes one after
// another, so with few of them a busy keep-alive client waits behind the others; more
// than half of the cores leaves too little for the workers and the clients.
int event_thread_count() {
    unsigned cores = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp(cores / 2, 1u, 4u));
}

// Threads of the door: one per core. A handshake is work for the processor alone and
// a thread of the door that has none waits in the reactor at no cost, so a burst of
// new connections (each its handshake and first request) can use every core, as a
// server with a process per core does, and gets as large a share of a busy machine.
int door_thread_count() {
    unsigned cores = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp(cores, 1u, 64u));
}

// Runs one callback; nothing it throws reaches the worker thread's top.
template <class F>
bool guarded(const char* what, F&& f) {
    try {
        return f();
    } catch (const std::exception& e) {
        SERVER_LOG_ERROR("%s failed: %s", what, e.what());
    } catch (...) {
        SERVER_LOG_ERROR("%s failed", what);
    }
    return false;
}

// What a connection waits for in a round.
enum class wait_kind { read, write, drain };

}  // namespace

struct threads_server::impl {
    impl(threads_server& o)
        : owner(o),
          books(asio::make_strand(io)),
          acceptor(door),
          accept_timer(door),
          idle_timer(io),
          sweep_timer(io),
          pool(new worker_pool(
              o.limits_.max_threads, o.limits_.thread_idle_limit, o.limits_.max_waiting_threads,
              [this] { owner.thread_on_init(); }, [this] { owner.thread_on_exit(); },
              o.limits_.max_lane_waiting, event_thread_count())) {}

    using clock = std::chrono::steady_clock;
    using conn_ptr = std::shared_ptr<connection>;

    threads_server& owner;
    asio::io_context io;
    // The door's reactor: the acceptor and the connections that are opening. The
    // accept chain (acceptor and accept_timer) has one operation pending at a time.
    asio::io_context door;
    // Neither reactor ends for want of work: stop() ends them.
    asio::executor_work_guard<asio::io_context::executor_type> io_work{io.get_executor()};
    asio::executor_work_guard<asio::io_context::executor_type> door_work{door.get_executor()};
    // Runs the timers and the bookkeeping below one at a time.
    asio::strand<asio::io_context::executor_type> books;
    tcp::acceptor acceptor;
    asio::steady_timer accept_timer;
    asio::steady_timer idle_timer;
    asio::steady_timer sweep_timer;
    // Every open connection, for the deadline sweep (on `books` only, as is what
    // follows up to `accepting`).
    std::unordered_set<std::shared_ptr<connection>> open;
    bool sweeping = false;  // the sweep timer is armed
    worker_pool* pool;
    std::atomic<size_t> clients{0};
    std::atomic<uint64_t> accepted{0};  // written by the accept chain
    uint64_t accepted_at_check = 0;
    uint64_t accept_failures = 0;         // accept chain only
    clock::time_point last_accept_log{};  // accept chain only
    int idle_limit = 0;
    int use_limit = 0;
    std::atomic<bool> accepting{true};

    std::chrono::seconds rw() const { return std::chrono::seconds(owner.limits_.rw_timeout); }

    // On the door.
    void do_accept() {
        acceptor.async_accept([this](boost::system::error_code ec, tcp::socket sock) {
            if (ec == asio::error::operation_aborted) return;
            if (ec) {
                accept_failed(ec);
                return;
            }
            on_accept(std::move(sock));
            if (use_limit > 0 && accepted >= static_cast<uint64_t>(use_limit)) {
                stop_accepting();
                asio::post(books, [this] { maybe_stop(); });
                return;
            }
            do_accept();
        });
    }

    // On the door.
    void stop_accepting() {
        accepting = false;
        boost::system::error_code ignored;
        acceptor.close(ignored);
        accept_timer.cancel();
    }

    // Out of descriptors (EMFILE, ENFILE) or memory: the pending connection stays in
    // the backlog. Retrying at once would spin; pause, say so (once a second at most),
    // and go on serving the connections already accepted.
    void accept_failed(const boost::system::error_code& ec) {
        ++accept_failures;
        auto now = clock::now();
        if (now - last_accept_log >= std::chrono::seconds(1)) {
            last_accept_log = now;
            SERVER_LOG_ERROR(
                "accept failed (%s), %zu connections open, %llu failures so far; "
                "pausing accept",
                ec.message().c_str(), clients.load(),
                static_cast<unsigned long long>(accept_failures));
        }
        accept_timer.expires_after(k_accept_backoff);
        accept_timer.async_wait([this](boost::system::error_code wait_ec) {
            if (wait_ec || !accepting) return;
            do_accept();
        });
    }

    void on_accept(tcp::socket sock) {
        // No program the service starts may hold a client's connection open.
        set_close_on_exec(sock.native_handle());
        boost::system::error_code ec;
        sock.set_option(tcp::no_delay(true), ec);
        sock.non_blocking(true, ec);
        if (ec) return;  // the socket closes with `sock`
        std::string peer;
        auto ep = sock.remote_endpoint(ec);
        if (!ec) peer = ep.address().to_string() + ":" + std::to_string(ep.port());
        auto c = std::make_shared<connection>(std::move(sock));
        c->stream =
            std::make_unique<conn_stream>(c->sock.native_handle(), owner.limits_.rw_timeout, peer);
        c->stream->set_event_mode();
        // The handshake and the first request must be complete within the time-out.
        c->deadline = clock::now() + rw();
        ++clients;
        ++accepted;
        asio::post(books, [this, c] {
            open.insert(c);
            arm_sweep();
        });
        // Off the accept chain, which goes on at once: the callback is quick, and the
        // ClientHello that is likely there already is read on the door thread.
        asio::post(door, [this, c] {
            bool ok = guarded("thread_on_accept",
                              [&] { return owner.thread_on_accept(c->stream.get()); });
            // The handshake starts with the first readable data, not here.
            if (ok)
                serve(c, false, false);
            else
                close_on_worker(c);
        });
    }

    // Owning an opening connection that has come to rest often enough: from now on it
    // waits in the event threads' reactor.
    void leave_door(const conn_ptr& c) {
        c->at = connection::phase::serving;
        boost::system::error_code ec;
        const auto protocol = c->sock.local_endpoint(ec).protocol();
        if (ec) return;  // it fails soon enough; the door can close it too
        // Nothing is armed: the owner holds no wait, and a cancelled wait's handler
        // finds its round over without touching the socket.
        const auto fd = c->sock.release(ec);
        if (ec) return;
        tcp::socket moved(io);
        if (owner.fail_door_move(*c->stream))
            ec = asio::error::no_descriptors;
        else
            moved.assign(protocol, fd, ec);
        // drain() relies on the socket's non-blocking mode, which is the object's.
        if (!ec) moved.non_blocking(true, ec);
        if (ec) {
            // Not served by either reactor: the descriptor is closed for good. The
            // stream fails and forgets the number, which the next accept may reuse for
            // another client.
            SERVER_LOG_ERROR(
                "connection from %s closed: it cannot be moved to the event "
                "threads (%s)",
                c->stream->peer().c_str(), ec.message().c_str());
            c->stream->lose_descriptor();
            if (moved.is_open()) {
                boost::system::error_code ignored;
                moved.close(ignored);  // closes fd
            } else {
                ::close(fd);
            }
        }
        c->sock = std::move(moved);
    }

    // --- rounds ----------------------------------------------------------------------

    // Whether the caller now owns the connection for round `r`.
    static bool claim(const conn_ptr& c, uint64_t r) {
        std::lock_guard lock(c->arming);
        uint64_t expected = r * 2;
        return c->state.compare_exchange_strong(expected, r * 2 + 1);
    }

    // Arms a round: wait for `kind` until `deadline` (none for a read without a
    // time-out). With `look_now`, true when the socket was ready at once and the caller
    // still owns the connection (nothing is left armed); false when the round's
    // handlers go on.
    bool arm(const conn_ptr& c, wait_kind kind, clock::time_point deadline, bool timed,
             bool look_now = false) {
        const int fd = c->sock.native_handle();
        uint64_t r;
        {
            std::lock_guard lock(c->arming);
            r = ++c->round;
            c->armed_kind = static_cast<int>(kind);
            c->armed_deadline.store(timed ? deadline.time_since_epoch().count()
                                          : clock::time_point::max().time_since_epoch().count());
            c->state.store(r * 2);
            c->sock.async_wait(
                kind == wait_kind::write ? tcp::socket::wait_write : tcp::socket::wait_read,
                [this, c, r, kind](boost::system::error_code) {
                    if (!claim(c, r)) return;
                    on_ready(c, kind);
                });
        }
        // Asio re-arms an edge-triggered socket for every wait it queues, so data that
        // is already there completes the wait at once. Where data is likely there
        // already (a ClientHello right after the accept), look now and keep the
        // connection on this thread instead of a round trip through the reactor.
        if (!look_now) return false;
        pollfd p{fd, static_cast<short>(kind == wait_kind::write ? POLLOUT : POLLIN), 0};
        if (::poll(&p, 1, 0) <= 0 || !claim(c, r)) return false;
        boost::system::error_code ignored;
        c->sock.cancel(ignored);
        return true;
    }

    // On `books`: the connections whose armed deadline has passed go to
    // on_deadline. Checking every connection a few times a second costs less than a
    // timer per wait, which each request would set and cancel under the reactor's lock.
    void sweep() {
        const auto now = clock::now().time_since_epoch().count();
        std::vector<std::shared_ptr<connection>> due;
        for (const auto& c : open) {
            uint64_t st = c->state.load();
            if ((st & 1) != 0 || c->armed_deadline.load() > now) continue;
            if (claim(c, st / 2)) due.push_back(c);
        }
        for (const auto& c : due) {
            boost::system::error_code ignored;
            c->sock.cancel(ignored);
            on_deadline(c, static_cast<wait_kind>(c->armed_kind));
        }
        drop_gone_requests();
        sweeping = false;
        if (!open.empty()) arm_sweep();  // an idle server is not woken for nothing
    }

    // On `books`: a request that waits in the pool for its turn while its client has
    // closed the connection (end of stream or reset) is not run: its connection is
    // closed now, which gives its share of the request budget back at once, rather
    // than when its turn comes (a dialog may hold the lane for as long as a person
    // takes).
    void drop_gone_requests() {
        std::vector<pollfd> fds;
        std::vector<conn_ptr> waiting;
        for (const auto& c : open) {
            if (!c->in_lane.load(std::memory_order_acquire)) continue;
            fds.push_back(pollfd{c->lane_fd.load(std::memory_order_relaxed), POLLRDHUP, 0});
            waiting.push_back(c);
        }
        if (fds.empty() || ::poll(fds.data(), fds.size(), 0) <= 0) return;
        for (size_t i = 0; i < fds.size(); ++i) {
            if ((fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) continue;
            // The number was read while the request waited: only its owner's claim
            // counts, and a task that has begun meanwhile keeps the connection.
            const conn_ptr& c = waiting[i];
            if (c->in_lane.exchange(false)) asio::post(io, [this, c] { close_on_worker(c); });
        }
    }

    void arm_sweep() {
        if (sweeping) return;
        sweeping = true;
        sweep_timer.expires_after(k_sweep_interval);
        sweep_timer.async_wait(asio::bind_executor(books, [this](boost::system::error_code ec) {
            if (!ec) sweep();
        }));
    }

    // On an event thread, owning the connection: its socket is ready for `kind`.
    void on_ready(const conn_ptr& c, wait_kind kind) {
        switch (kind) {
            case wait_kind::read:
                serve(c, true, false);
                return;
            case wait_kind::write:
                c->stream->flush();  // never blocks; the rest waits for the next round
                step_on_event_thread(c);
                return;
            case wait_kind::drain:
                drain(c);
                return;
        }
    }

    // On `books`, owning the connection: its deadline passed.
    void on_deadline(const conn_ptr& c, wait_kind kind) {
        switch (kind) {
            case wait_kind::read:
                run_on_a_worker([this, c] {
                    bool keep = guarded("thread_on_timeout",
                                        [&] { return owner.thread_on_timeout(c->stream.get()); });
                    if (keep)
                        run_on_worker(c, false);
                    else
                        close_on_worker(c);
                });
                return;
            case wait_kind::write:
                // The peer does not read: give up on the connection.
                if (c->closing())
                    finish(c);
                else
                    run_on_a_worker([this, c] { close_on_worker(c); });
                return;
            case wait_kind::drain:
                finish(c);
                return;
        }
    }

    // Work of the server itself (a time-out, a close) on a worker, or here when no
    // worker can run it: it is short, and must not wait for ever.
    template <class F>
    void run_on_a_worker(F task) {
        if (pool->post(task) != worker_pool::posted::queued) task();
    }

    // Owning the connection: its request waits for a worker of `lane`. A client gone by
    // the time the task's turn comes has its connection closed instead (before
    // anything of its request runs, such as a dialog), and a request that the lane has
    // no room for, or that no worker can run, is refused (503).
    void hand_to_lane(const conn_ptr& c, int lane) {
        c->lane = lane;
        c->lane_fd.store(c->sock.native_handle(), std::memory_order_relaxed);
        c->in_lane.store(true, std::memory_order_release);
        const worker_pool::posted r = pool->post(
            [this, c] {
                if (!c->in_lane.exchange(false)) return;  // the sweep closed it
                if (c->stream->peer_closed())
                    close_on_worker(c);
                else
                    run_on_worker(c);
            },
            lane);
        if (r == worker_pool::posted::queued) return;
        if (!c->in_lane.exchange(false)) return;
        SERVER_LOG_WARN("request from %s refused (503): %s", c->stream->peer().c_str(),
                        r == worker_pool::posted::lane_full
                            ? "as many requests as its lane holds wait already"
                            : "no worker thread can run it");
        guarded("thread_on_refuse", [&] {
            owner.thread_on_refuse(c->stream.get(), 503);
            return true;
        });
        close_on_worker(c);
    }

    // --- steps -----------------------------------------------------------------------

    enum class step { waiting, serve_now, close_now };

    // Owning the connection: starts what it waits for next. serve_now: a request (or
    // handshake data) is there to be read, and the caller still owns the connection;
    // close_now: it failed before its servlet was gone, thread_on_close is due.
    step next_step(const conn_ptr& c) {
        if (c->on_door() &&
            (c->at == connection::phase::door_done || c->stream->bytes_queued() >= k_door_output))
            leave_door(c);
        for (;;) {
            conn_stream* s = c->stream.get();
            if (s->failed()) {
                if (!c->closing()) return step::close_now;
                finish(c);
                return step::waiting;
            }
            if (s->has_output()) {
                if (!arm(c, wait_kind::write, clock::now() + rw(), true)) return step::waiting;
                s->flush();
                continue;
            }
            if (c->closing()) {
                if (s->quiet_close()) {
                    finish(c);
                    return step::waiting;
                }
                if (linger(c)) continue;
                return step::waiting;
            }
            if (s->has_pending() && !s->would_block()) return step::serve_now;
            if (arm_read(c)) return step::serve_now;
            return step::waiting;
        }
    }

    void step_on_event_thread(const conn_ptr& c) {
        switch (next_step(c)) {
            case step::waiting:
                return;
            case step::serve_now:
                serve(c, true, false);
                return;
            case step::close_now:
                close_on_worker(c);
                return;
        }
    }

    // Wait for data or the deadline. An idle connection (nothing of a request yet) has
    // the time-out from now; a handshake or a request in progress keeps the deadline
    // set when it began, so trickling bytes cannot stretch it.
    bool arm_read(const conn_ptr& c) {
        bool in_progress = c->stream->in_progress();
        if (!in_progress || !c->was_in_progress) c->deadline = clock::now() + rw();
        c->was_in_progress = in_progress;
        return arm(c, wait_kind::read, c->deadline, owner.limits_.rw_timeout > 0, c->round == 0);
    }

    void run_on_worker(const conn_ptr& c, bool serve_first = true) { serve(c, serve_first, true); }

    // On a worker (`on_worker`), an event thread or the door, owning the connection: as
    // much of a request as has arrived, the request itself once it is whole, then
    // further pipelined requests while the replies are being read; then the next wait,
    // armed from here. When the next request is already there, it is served here too,
    // but only what is quick: a callback that asks for a worker is called again on one
    // of its lane. A worker runs the first callback (the request handed to it) as
    // itself and the later ones as an event thread would, so that a request of another
    // lane, or one that waits, goes where it belongs.
    void serve(const conn_ptr& c, bool serve_first, bool on_worker) {
        // Once this turn's requests are done, what they left below this frame is cleared.
        const stack_wipe_at_exit wipe;
        conn_stream* s = c->stream.get();
        int to_worker = -1;  // the lane asked for
        int reads = 0;
        bool as_worker = on_worker && serve_first;
        const bool lane_task = as_worker;  // the request its lane handed over comes first
        const uint64_t output_before = s->bytes_queued();
        // Reads past it wait for the next turn; on the door, a turn is a handshake's
        // flight or about one request.
        s->set_read_budget(c->on_door() ? k_door_input : k_turn_input);
        auto turn_over = [&] {
            return reads >= k_turn_reads || s->bytes_queued() - output_before >= k_turn_output;
        };
        auto read_once = [&] {
            ++reads;
            s->clear_would_block();
            s->set_on_event_thread(!as_worker);
            as_worker = false;
            bool keep = guarded("thread_on_read", [&] { return owner.thread_on_read(s); });
            s->set_on_event_thread(false);
            if (!s->in_progress()) c->came_to_rest();
            to_worker = s->take_worker_request();
            return keep;
        };
        for (bool serve_now = serve_first;; serve_now = true) {
            if (serve_now) {
                bool keep = read_once();
                while (keep && to_worker < 0 && !s->would_block() && s->has_pending() &&
                       s->output_size() < k_pipeline_output && !turn_over() && owner.keep_read(s))
                    keep = read_once();
                if (!keep) {
                    close_on_worker(c);
                    return;
                }
                // A lane whose next request waits (signatures one at a time) goes on
                // with it at once: sending this reply and arming the next wait are
                // left to an event thread.
                if (lane_task && to_worker < 0 && pool->lane_has_waiting(c->lane)) {
                    asio::post(c->on_door() ? door : io, [this, c] {
                        c->stream->flush();
                        step_on_event_thread(c);
                    });
                    return;
                }
                s->flush();
                if (to_worker >= 0) {
                    hand_to_lane(c, to_worker);
                    return;
                }
            }
            switch (next_step(c)) {
                case step::waiting:
                    return;
                case step::serve_now:
                    if (!turn_over()) continue;
                    // Still owned and nothing armed: the rest waits in the reactor's
                    // queue, behind the connections that became ready meanwhile.
                    asio::post(c->on_door() ? door : io, [this, c] { serve(c, true, false); });
                    return;
                case step::close_now:
                    close_on_worker(c);
                    return;
            }
        }
    }

    void close_on_worker(const conn_ptr& c) {
        guarded("thread_on_close", [&] {
            owner.thread_on_close(c->stream.get());
            return true;
        });
        // The TLS layer goes first: its close alert joins the queued output.
        guarded("closing the TLS layer", [&] {
            c->stream->drop_hook();
            return true;
        });
        c->stream->flush();
        c->at = connection::phase::closing;
        next_step(c);  // flushes, lingers or finishes; nothing is served any more
    }

    // Everything is sent: half-close and drain what the peer still sends for a moment,
    // so that it reads the last reply instead of a reset. True when input is there at
    // once (the caller owns the connection and drains).
    bool linger(const conn_ptr& c) {
        boost::system::error_code ignored;
        c->sock.shutdown(tcp::socket::shutdown_send, ignored);
        c->deadline = clock::now() + std::min<clock::duration>(k_linger, rw());
        if (!arm(c, wait_kind::drain, c->deadline, true)) return false;
        drain(c);
        return false;
    }

    // Owning a closed connection whose input is readable: reads it away, then waits
    // for more until the linger deadline, or finishes at the end of the input.
    void drain(const conn_ptr& c) {
        for (;;) {
            char sink[4096];
            boost::system::error_code rec;
            size_t n = c->sock.read_some(asio::buffer(sink), rec);
            if (!rec && n > 0) continue;
            if (rec == asio::error::would_block || rec == asio::error::try_again) {
                if (arm(c, wait_kind::drain, c->deadline, true)) continue;
                return;
            }
            finish(c);
            return;
        }
    }

    // Owning the connection: closes it for good.
    void finish(const conn_ptr& c) {
        boost::system::error_code ignored;
        c->stream.reset();
        c->sock.close(ignored);
        asio::post(books, [this, c] {
            open.erase(c);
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
        idle_timer.async_wait(asio::bind_executor(books, [this](boost::system::error_code ec) {
            if (ec) return;
            if (clients == 0 && accepted == accepted_at_check) {
                asio::post(door, [this] { stop_accepting(); });
                io.stop();
                return;
            }
            accepted_at_check = accepted;
            arm_idle_check();
        }));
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

void threads_server::fail_start(const std::string& reason) {
    if (start_error_.empty()) start_error_ = reason;
}

namespace {

// The soft limit of open descriptors up to the hard one: each connection costs one,
// and the common soft default (1024) is far below what the hard limit allows.
void raise_descriptor_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
    if (lim.rlim_cur >= lim.rlim_max) return;
    rlim_t before = lim.rlim_cur;
    lim.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &lim) == 0)
        SERVER_LOG_INFO("open file limit raised from %llu to %llu",
                        static_cast<unsigned long long>(before),
                        static_cast<unsigned long long>(lim.rlim_max));
}

// Tells a waiting starter (a test, a supervisor) the port that is being served: the
// decimal port and a newline on the descriptor named by VELMORA_READY_FD, which is
// then closed. Nothing happens without that variable.
void report_ready(unsigned short port) {
    const char* fd_text = std::getenv("VELMORA_READY_FD");
    if (!fd_text || !*fd_text) return;
    char* end = nullptr;
    long fd = std::strtol(fd_text, &end, 10);
    if (*end != '\0' || fd < 3 || fd > 65535) return;
    std::string line = std::to_string(port) + "\n";
    ssize_t w = ::write(static_cast<int>(fd), line.data(), line.size());
    (void)w;
    ::close(static_cast<int>(fd));
}

}  // namespace

bool threads_server::run_alone(const char* address, const char*, unsigned, int) {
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
    if (body_limit_ > 0) limits_.body_limit = body_limit_;
    if (request_line_limit_ > 0) limits_.request_line_limit = request_line_limit_;
    raise_descriptor_limit();
    keep_freed_request_memory();

    proc_pre_jail();
    proc_on_init();
    if (!start_error_.empty()) {
        SERVER_LOG_ERROR("server not started: %s", start_error_.c_str());
        proc_on_exit();
        return false;
    }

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
        // Port 0 takes a free port (reported through VELMORA_READY_FD).
        if (!ec && (*end != '\0' || end == addr.c_str() + colon + 1 || port > 65535))
            ec = asio::error::invalid_argument;
    } else {
        ec = asio::error::invalid_argument;
    }
    tcp::endpoint ep(ip, static_cast<unsigned short>(port));
    auto& acc = impl_->acceptor;
    if (!ec) acc.open(ep.protocol(), ec);
    // Nor the listening socket: a program still running would keep the port taken.
    if (!ec) set_close_on_exec(acc.native_handle());
    if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(limits_.backlog, ec);
    tcp::endpoint bound;
    if (!ec) bound = acc.local_endpoint(ec);
    if (ec) {
        start_error_ = "listen on " + addr + " failed: " + ec.message();
        SERVER_LOG_ERROR("%s", start_error_.c_str());
        proc_on_exit();
        return false;
    }
    SERVER_LOG_INFO("listening on %s:%u, %d threads at most, read time-out %d s",
                    bound.address().to_string().c_str(), static_cast<unsigned>(bound.port()),
                    limits_.max_threads, limits_.rw_timeout);
    report_ready(bound.port());
    asio::post(impl_->door, [this] { impl_->do_accept(); });
    asio::post(impl_->books, [this] { impl_->arm_idle_check(); });
    // The other event threads share the reactor; they end when it stops. The door has
    // threads of its own, which end once the event threads are done.
    std::vector<std::thread> event_threads, door_threads;
    const int events = event_thread_count();
    const int doors = std::max(door_thread_count(), events);
    for (int i = 0; i < doors; ++i) {
        try {
            door_threads.emplace_back([this] { impl_->door.run(); });
            if (i > 0 && i < events) event_threads.emplace_back([this] { impl_->io.run(); });
        } catch (const std::system_error&) {
            SERVER_LOG_ERROR("cannot start an event thread (%zu running)",
                             event_threads.size() + door_threads.size() + 1);
            break;
        }
    }
    if (door_threads.empty()) {
        start_error_ = "no thread for new connections can be started";
        SERVER_LOG_ERROR("%s", start_error_.c_str());
        proc_on_exit();
        return false;
    }
    impl_->io.run();
    for (auto& t : event_threads) t.join();
    impl_->door.stop();
    for (auto& t : door_threads) t.join();
    proc_on_exit();
    return true;
}

}  // namespace velmora::server
