// The locks of every route, as the service's lock rules give them, against the route
// table and against what the dispatcher, the handlers and keys/ take. The expected locks
// are a table of their own here, not read from the route table, so a row that names the
// wrong locks fails. Each row
// of the real table is served through run_route_handler with a probe in place of its
// handler: the probe looks at which locks its thread holds (the holders' notes) and
// which mutexes another thread finds taken, and tries to make an skf_route_scope. A
// row's handler runs under exactly its handler lock, a two-step route's first step
// under none, device_list_lock is granted only to the routes that use the device layer
// from their handler, and nothing of a route runs when a parameter check fails. The
// /crypto routes reach the device layer inside keys/, which takes device_list_lock
// itself: their real handlers run while the test holds that lock, and those that reach
// a USB key wait for it holding crypto_lock.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keys/cert_list.h"
#include "core/codecs.h"
#include "gmext/gm_init.h"
#include "platform/server/conn_stream.h"
#include "platform/server/http_request.h"
#include "platform/server/http_response.h"
#include "platform/server/worker_pool.h"
#include "service/handler_locks.h"
#include "service/http_servlet.h"
#include "service/master_service.h"
#include "service/route_table.h"
#include "service/service_test_support.h"
#include "service/skf_route_support.h"
#include "platform/win/dialog_driver.h"
#include "platform/win/scripted_driver.h"
#include "skf/device_registry.h"
#include "testsupport/soft_key.h"
#include "testsupport/test_certs.h"
#include "testsupport/test_support.h"

namespace velmora {

// Found by argument-dependent lookup, so in the namespace of the enums.
std::ostream& operator<<(std::ostream& out, route_lock l) {
    return out << (l == route_lock::crypto ? "crypto" : l == route_lock::skf ? "skf" : "none");
}

std::ostream& operator<<(std::ostream& out, device_lock l) {
    return out << (l == device_lock::scope ? "scope" : l == device_lock::keys ? "keys" : "none");
}

namespace {

using service_test::response_pipe;

struct lock_set {
    bool crypto = false;
    bool skf = false;
    bool device_list = false;
    bool operator==(const lock_set&) const = default;
};

std::ostream& operator<<(std::ostream& out, const lock_set& s) {
    return out << "{crypto " << s.crypto << ", skf " << s.skf << ", device_list " << s.device_list
               << "}";
}

// Another thread cannot take `m` while this one holds it.
bool taken_elsewhere(boost::recursive_mutex& m) {
    return std::async(std::launch::async,
                      [&m] {
                          const bool free = m.try_lock();
                          if (free) m.unlock();
                          return !free;
                      })
        .get();
}

lock_set noted_locks() {
    return {route_lock_held(held_lock::crypto), route_lock_held(held_lock::skf),
            route_lock_held(held_lock::device_list)};
}

lock_set taken_mutexes() {
    return {taken_elsewhere(crypto_lock()), taken_elsewhere(skf_lock()),
            taken_elsewhere(device_list_lock())};
}

// What the probe saw during one request.
struct probe_record {
    bool prepared = false;
    lock_set prepare_noted, prepare_taken;
    bool ran = false;
    lock_set handler_noted, handler_taken;
    bool scope_made = false;
    lock_set scope_noted, scope_taken;
};
probe_record g_probe;

bool probe_handler(http_request& req, http_response& res) {
    g_probe.ran = true;
    g_probe.handler_noted = noted_locks();
    g_probe.handler_taken = taken_mutexes();
    try {
        skf_route_scope scope(req, res);
        g_probe.scope_made = true;
        g_probe.scope_noted = noted_locks();
        g_probe.scope_taken = taken_mutexes();
    } catch (const std::logic_error&) {
        // Refused: the row does not name the device list.
    }
    return true;
}

locked_step probe_preparer(http_request& req, http_response& res) {
    g_probe.prepared = true;
    g_probe.prepare_noted = noted_locks();
    g_probe.prepare_taken = taken_mutexes();
    return [&req, &res] { return probe_handler(req, res); };
}

// The row with the probe in place of its body; a two-step row stays two-step.
route probe_of(const route& row) {
    route probe = row;
    probe.body = row.body.prepare ? route_body(probe_preparer) : route_body(probe_handler);
    return probe;
}

// A value that passes the rule of `name` ("A1" passes the name, PIN and hex rules and
// the catch-all).
std::string valid_value(std::string_view name) {
    static const std::pair<std::string_view, std::string_view> k_values[] = {
        {"sign", "1"},          {"cert", "MIIA"},
        {"bitslen", "256"},     {"symalgid", "SGD_SM4_ECB"},
        {"hashalg", "SGD_SM3"}, {"encryptalg", "sm4"},
        {"cmstype", "sm2"},     {"certtype", "sm2"},
    };
    for (const auto& [rule, value] : k_values)
        if (rule == name) return std::string(value);
    return "A1";
}

std::string percent_encoded(std::string_view value) {
    std::string out;
    for (const unsigned char c : value) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// A request to the row's path carrying every parameter the row requires: the value in
// `given`, else one that passes its rule; and the other parameters of `given`.
server::http_request request_with_params(const route& row,
                                         const std::map<std::string, std::string>& given = {}) {
    std::map<std::string, std::string> params = given;
    for (const char* name : row.params)
        if (name && !params.count(name)) params[name] = valid_value(name);
    std::string target = row.path;
    char sep = '?';
    for (const auto& [name, value] : params) {
        target += sep + name + "=" + percent_encoded(value);
        sep = '&';
    }
    server::http_request::message msg;
    msg.method(boost::beast::http::verb::get);
    msg.target(target);
    msg.version(11);
    return server::http_request(std::move(msg));
}

// Where a route holds device_list_lock (device_lock): in the scope its handler makes,
// inside keys/ while its work uses a USB key, or never.
struct expected_locks {
    const char* path;
    route_lock handler;
    device_lock device_list;
};

constexpr route_lock C = route_lock::crypto;
constexpr route_lock S = route_lock::skf;
constexpr route_lock N = route_lock::none;

// crypto_lock for the /crypto routes but the four verifications, skf_lock for the /skf
// routes but /skf/getcontainertype and /skf/genprvcert, none for the rest; every /skf
// route that works on a USB key (/skf/getcontainertype too) holds device_list_lock in
// its scope, and the /crypto routes whose work reaches a USB key inside keys/.
const expected_locks k_expected[] = {
    {"/util/b64encode", N, device_lock::none},
    {"/util/b64decode", N, device_lock::none},
    {"/util/genrspcode", N, device_lock::none},
    {"/util/getcertinfo", N, device_lock::none},
    {"/skf/enumdev", S, device_lock::scope},
    {"/skf/devauth", S, device_lock::scope},
    {"/skf/devinitialize", S, device_lock::scope},
    {"/skf/getdevstate", S, device_lock::scope},
    {"/skf/getdevinfo", S, device_lock::scope},
    {"/skf/setlabel", S, device_lock::scope},
    {"/skf/enumapplication", S, device_lock::scope},
    {"/skf/createapplication", S, device_lock::scope},
    {"/skf/deleteapplication", S, device_lock::scope},
    {"/skf/verifypin", S, device_lock::scope},
    {"/skf/getpininfo", S, device_lock::scope},
    {"/skf/changepin", S, device_lock::scope},
    {"/skf/unblockpin", S, device_lock::scope},
    {"/skf/clearsecurestate", S, device_lock::scope},
    {"/skf/enumcontainer", S, device_lock::scope},
    {"/skf/getcontainertype", N, device_lock::scope},
    {"/skf/enumcertificate", S, device_lock::scope},
    {"/skf/createcontainer", S, device_lock::scope},
    {"/skf/deletecontainer", S, device_lock::scope},
    {"/skf/exportcertificate", S, device_lock::scope},
    {"/skf/importextkeypair", S, device_lock::scope},
    {"/skf/importcertificate", S, device_lock::scope},
    {"/skf/enumfiles", S, device_lock::scope},
    {"/skf/writefile", S, device_lock::scope},
    {"/skf/readfile", S, device_lock::scope},
    {"/skf/deletefile", S, device_lock::scope},
    {"/skf/genrandom", S, device_lock::scope},
    {"/skf/genextsigncsr", S, device_lock::none},
    {"/skf/genprvcert", N, device_lock::none},
    {"/csp/getcsplist", N, device_lock::none},
    {"/csp/importcertstore", N, device_lock::none},
    {"/skf/gensignkeypair", S, device_lock::scope},
    {"/skf/importenckeypair", S, device_lock::scope},
    {"/skf/exportpublickey", S, device_lock::scope},
    {"/skf/digest", S, device_lock::scope},
    {"/skf/mac", S, device_lock::scope},
    {"/skf/encrypt", S, device_lock::scope},
    {"/skf/decrypt", S, device_lock::scope},
    {"/skf/ukeyencrypt", S, device_lock::scope},
    {"/skf/ukeydecrypt", S, device_lock::scope},
    {"/skf/ukeysigndata", S, device_lock::scope},
    {"/skf/gensigncsr", S, device_lock::scope},
    {"/skf/ukeyverify", S, device_lock::scope},
    {"/skf/pkcs7signdata", S, device_lock::scope},
    {"/skf/certlogin", S, device_lock::scope},
    {"/crypto/setsm2csplist", C, device_lock::none},
    {"/crypto/selectcertificate", C, device_lock::keys},
    {"/crypto/enumcertificate", C, device_lock::keys},
    {"/crypto/getcertinfo", C, device_lock::none},
    {"/crypto/signdatap1", C, device_lock::keys},
    {"/crypto/signdatap7", C, device_lock::keys},
    {"/crypto/signdatap1bysoftcert", C, device_lock::none},
    {"/crypto/signdatap7bysoftcert", C, device_lock::none},
    {"/crypto/verifydatasignaturep1", N, device_lock::none},
    {"/crypto/verifydatasignaturep7", N, device_lock::none},
    {"/crypto/signfilep1", C, device_lock::keys},
    {"/crypto/signfilep7", C, device_lock::keys},
    {"/crypto/signfilep1bysoftcert", C, device_lock::none},
    {"/crypto/signfilep7bysoftcert", C, device_lock::none},
    {"/crypto/verifyfilesignaturep1", N, device_lock::none},
    {"/crypto/verifyfilesignaturep7", N, device_lock::none},
    {"/crypto/encdatacmsenvelope", C, device_lock::none},
    {"/crypto/encdatacmsenvelopebycert", C, device_lock::none},
    {"/crypto/decdatacmsenvelope", C, device_lock::keys},
    {"/crypto/decdatacmsenvelopebysoftcert", C, device_lock::none},
    {"/crypto/encfilecmsenvelope", C, device_lock::none},
    {"/crypto/encfilecmsenvelopebycert", C, device_lock::none},
    {"/crypto/decfilecmsenvelope", C, device_lock::keys},
    {"/crypto/decfilecmsenvelopebysoftcert", C, device_lock::none},
};

const expected_locks& expected_for(std::string_view path) {
    for (const expected_locks& e : k_expected)
        if (path == e.path) return e;
    static const expected_locks unknown{"", N, device_lock::none};
    ADD_FAILURE() << path << " is no route of the service";
    return unknown;
}

lock_set handler_locks(const expected_locks& e) {
    return {e.handler == route_lock::crypto, e.handler == route_lock::skf, false};
}

TEST(RouteLocks, TheTableHoldsEveryRouteOfTheService) {
    std::vector<std::string> table, expected;
    for (const route& row : all_routes()) table.push_back(row.path);
    for (const expected_locks& e : k_expected) expected.push_back(e.path);
    EXPECT_EQ(table, expected);
}

// Both columns of every row, the one the dispatcher applies and the one keys/ keeps.
TEST(RouteLocks, EveryRowNamesItsLocks) {
    for (const route& row : all_routes()) {
        SCOPED_TRACE(row.path);
        const expected_locks& want = expected_for(row.path);
        EXPECT_EQ(row.locks.handler, want.handler);
        EXPECT_EQ(row.locks.device_list, want.device_list);
    }
}

TEST(RouteLocks, EveryRowRunsItsHandlerUnderExactlyItsLocks) {
    register_routes();
    for (const route& row : all_routes()) {
        SCOPED_TRACE(row.path);
        const expected_locks& want = expected_for(row.path);
        g_probe = {};
        response_pipe pipe;
        http_request req = request_with_params(row);
        EXPECT_TRUE(run_route_handler(probe_of(row), row.path, req, *pipe.res));
        ASSERT_TRUE(g_probe.ran) << "the handler did not run: a parameter check failed";

        const lock_set expected = handler_locks(want);
        EXPECT_EQ(g_probe.handler_noted, expected);
        EXPECT_EQ(g_probe.handler_taken, expected);

        // The first step of a two-step route runs before any lock.
        EXPECT_EQ(g_probe.prepared, row.body.prepare != nullptr);
        EXPECT_EQ(g_probe.prepare_noted, lock_set{});
        EXPECT_EQ(g_probe.prepare_taken, lock_set{});

        // device_list_lock only where the handler uses the device layer, after the
        // handler lock.
        EXPECT_EQ(g_probe.scope_made, want.device_list == device_lock::scope);
        if (g_probe.scope_made) {
            lock_set in_scope = expected;
            in_scope.device_list = true;
            EXPECT_EQ(g_probe.scope_noted, in_scope);
            EXPECT_EQ(g_probe.scope_taken, in_scope);
        }

        // All released when the route is done.
        EXPECT_EQ(noted_locks(), lock_set{});
        EXPECT_EQ(taken_mutexes(), lock_set{});
    }
}

// A failed check writes the 400 reply naming the row's first parameter, and neither
// step of the route runs.
TEST(RouteLocks, AFailedParameterCheckRunsNothingOfTheRoute) {
    int checked = 0;
    for (const route& row : all_routes()) {
        if (!row.params[0]) continue;
        SCOPED_TRACE(row.path);
        ++checked;
        g_probe = {};
        response_pipe pipe;
        server::http_request::message msg;
        msg.method(boost::beast::http::verb::get);
        msg.target(row.path);
        msg.version(11);
        http_request req(std::move(msg));
        EXPECT_FALSE(run_route_handler(probe_of(row), row.path, req, *pipe.res));
        EXPECT_FALSE(g_probe.prepared);
        EXPECT_FALSE(g_probe.ran);
        EXPECT_EQ(pipe.body(), R"({"status": 400, "message":"Missing Parameter:[)" +
                                   std::string(row.params[0]) + R"(]!"})");
    }
    EXPECT_GT(checked, 60);
}

// The worker lanes follow the handler lock: the routes of one lock queue in one lane,
// the device list without a handler lock has its own, and a route that waits for a
// program or a person runs on a thread of its own.
TEST(RouteLocks, TheWorkerLaneOfEachRowIsItsHandlerLock) {
    register_routes();
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    {
        server::conn_stream stream(fds[0], 5, "test");
        http_servlet servlet(&stream, listen_address);
        for (const route& row : all_routes()) {
            SCOPED_TRACE(row.path);
            const std::string_view path = row.path;
            const route_lock lock = expected_for(row.path).handler;
            const int lane = lock == route_lock::crypto        ? 1
                             : lock == route_lock::skf         ? 2
                             : path == "/skf/getcontainertype" ? 3
                             : path == "/csp/importcertstore"  ? server::worker_pool::k_waiting
                                                               : 0;
            const server::http_request req = request_with_params(row);
            servlet.request_read(req);
            EXPECT_EQ(servlet.worker_lane(req), lane);
        }
    }
    ::close(fds[0]);
    ::close(fds[1]);
}

// Outside any route, skf_route_scope refuses before it takes device_list_lock.
TEST(RouteLocks, TheDeviceScopeIsRefusedOutsideARoute) {
    response_pipe pipe;
    http_request req(server::http_request::message{});
    EXPECT_THROW({ skf_route_scope scope(req, *pipe.res); }, std::logic_error);
    EXPECT_FALSE(taken_elsewhere(device_list_lock()));
}

// The /crypto routes against the device_list_lock that keys/ takes, with an SM2
// certificate of a software USB key current and its module in sm2_module_list; each
// row is served with its real handler on another thread. A route whose work reaches
// the USB key (listing the keys' certificates, signing or opening an envelope with the
// current certificate) is keys/' to lock: see the test below.
class CryptoDeviceLock : public ::testing::Test {
  protected:
    static constexpr char k_module[] = "CFCA_UKEY_GMAPI";
    static constexpr char k_csp[] = "CFCA FOR UKEY CSP v1.1.0";

    void SetUp() override {
        ASSERT_TRUE(gmext::gm_init());
        std::filesystem::create_directories(dir_ / "home");
        std::filesystem::create_directories(dir_ / "softkey");
        test::test_cert_options erin;
        erin.key = test::test_key::sm2;
        erin.subject = "/CN=Erin";
        const test::test_cert cert = test::make_test_cert(dir_, "erin", erin);
        test::make_soft_device(dir_ / "softkey", k_module,
                               {.serial = "SN0001",
                                .auth_key_hex = "0011223344556677",
                                .admin_pin = "12345678",
                                .user_pin = "87654321"});
        test::run_softkey(
            dir_ / "softkey", k_module,
            "import-key DEV1 APP C1 sign " + test::shell_quote(cert.key_pem.string()));
        test::run_softkey(
            dir_ / "softkey", k_module,
            "import-cert DEV1 APP C1 sign " + test::shell_quote(cert.cert_pem.string()));

        // An envelope that parses, to a recipient nobody here holds.
        const test::test_cert rita = test::make_test_cert(dir_, "rita", {});
        test::write_file(dir_ / "data.txt", "data");
        test::run_ok("openssl cms -encrypt -binary -keyid -aes-128-cbc -in " +
                     test::shell_quote((dir_ / "data.txt").string()) + " -outform DER -out " +
                     test::shell_quote((dir_ / "envelope.der").string()) + " " +
                     test::shell_quote(rita.cert_pem.string()));

        // Every dialog is cancelled.
        previous_driver_ = win::set_dialog_driver(std::make_shared<win::scripted_driver>());
        ASSERT_EQ(set_sm2_csp_list(k_csp), RESULT_OK);
    }

    void TearDown() override {
        win::set_dialog_driver(previous_driver_);
        cert_list().clear();
        set_current_cert(std::nullopt);
        sm2_module_list().clear();
        device_list_guard hold(device_list_lock());
        for (skf_device& d : device_list())
            if (d.is_connected()) d.disconnect();
        device_list().clear();
        skf_cert_list().clear();
        skf_current_cert() = cert_info{};
    }

    // The parameters that make each route reach what it works on.
    std::map<std::string, std::string> params_of(std::string_view path) const {
        const std::string data = (dir_ / "data.txt").string();
        const std::string envelope = (dir_ / "envelope.der").string();
        std::map<std::string, std::string> p = {{"sourcefile", data},
                                                {"encryptfile", (dir_ / "out.p7e").string()},
                                                {"decryptfile", (dir_ / "plain.txt").string()},
                                                {"certfilename", data}};
        if (path == "/crypto/setsm2csplist") p["csplist"] = k_csp;
        if (path == "/crypto/selectcertificate") p["subjectdn"] = "Erin";
        if (path == "/crypto/decdatacmsenvelope") {
            p["envelope"] = base64_encode(test::read_file(envelope));
            p["cmstype"] = "rsa";
        }
        if (path == "/crypto/decfilecmsenvelope") {
            p["encryptfile"] = envelope;
            p["cmstype"] = "rsa";
        }
        return p;
    }

    test::temp_dir dir_;
    test::scoped_env home_{"VELMORA_HOME", (dir_ / "home").c_str()};
    test::scoped_env key_dir_{"VELMORA_SOFTKEY_DIR_CFCA_UKEY_GMAPI", (dir_ / "softkey").c_str()};
    std::shared_ptr<win::dialog_driver> previous_driver_;
};

// Whether thread `tid` waits in the open of `fifo`: the software key writes its journal
// line at the end of each entry-point call by opening the journal, and with the journal
// a FIFO that nobody reads yet, that open waits, so the thread stops inside each call
// into the USB key until the test reads the line. The path argument is read through
// /proc/self/mem, since what it points to may be gone by then.
bool opens_journal(int tid, const std::string& fifo) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    std::string directory, path;
    if (!(in >> number >> directory >> path) || number != SYS_openat) return false;
    const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (mem < 0) return false;
    std::string text(fifo.size() + 1, '\0');
    const ssize_t n = ::pread(mem, text.data(), text.size(),
                              static_cast<off_t>(std::strtoull(path.c_str(), nullptr, 16)));
    ::close(mem);
    return n == static_cast<ssize_t>(text.size()) && text == fifo + '\0';
}

// Reads one journal line from the FIFO, which lets the waiting call go on.
std::string read_journal_line(const std::string& fifo) {
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    std::string line;
    char buf[4096];
    for (ssize_t n; fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0;)
        line.append(buf, static_cast<size_t>(n));
    if (fd >= 0) ::close(fd);
    return line;
}

// Each /crypto route first while the test holds device_list_lock: one whose work
// reaches the USB key waits for it, holding crypto_lock, before its first call into the
// key; then, with the lock free, every call it makes into the key runs with both locks
// held by its thread. The other /crypto routes are done without the lock and make no
// call into the key.
TEST_F(CryptoDeviceLock, RoutesThatReachAUsbKeyHoldItInsideCryptoLock) {
    register_routes();
    boost::recursive_mutex& device = device_list_lock();
    const std::string fifo = (dir_ / "journal").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A key call may open the FIFO just before the reader of the previous line closes
    // it; its write then fails (EPIPE) instead of ending the test program.
    struct ignore_sigpipe {
        void (*before)(int) = std::signal(SIGPIPE, SIG_IGN);
        ~ignore_sigpipe() { std::signal(SIGPIPE, before); }
    } no_sigpipe;
    for (const route& row : all_routes()) {
        if (std::string_view(row.path).rfind("/crypto/", 0) != 0) continue;
        SCOPED_TRACE(row.path);
        const expected_locks& want = expected_for(row.path);
        std::string dn;
        ASSERT_EQ(select_certificate(1, "Erin", "", "", dn), RESULT_OK);

        test::scoped_env journal("VELMORA_SOFTKEY_JOURNAL", fifo.c_str());
        response_pipe pipe;
        http_request req = request_with_params(row, params_of(row.path));
        device_list_guard hold(device);
        std::atomic<int> tid{0};
        std::future<bool> served = std::async(std::launch::async, [&] {
            tid = test::current_thread_id();
            return run_route_handler(row, row.path, req, *pipe.res);
        });
        const auto done = [&] {
            return served.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        };
        const auto waits_for_device_lock = [&] {
            return tid != 0 && test::thread_waits_on(tid, device.native_handle(),
                                                     sizeof(*device.native_handle()));
        };
        const auto in_a_key_call = [&] { return tid != 0 && opens_journal(tid, fifo); };

        test::wait_until([&] { return done() || waits_for_device_lock() || in_a_key_call(); });
        if (want.device_list == device_lock::keys) {
            EXPECT_TRUE(waits_for_device_lock())
                << (in_a_key_call() ? "called the key without device_list_lock"
                                    : "did not wait for device_list_lock");
            EXPECT_TRUE(taken_elsewhere(crypto_lock())) << "waits for it outside crypto_lock";
            EXPECT_FALSE(taken_elsewhere(skf_lock()));
        } else {
            EXPECT_TRUE(done()) << "waited for device_list_lock or called the key";
        }
        hold.unlock();

        int calls = 0;
        while (test::wait_until([&] { return done() || in_a_key_call(); }) && !done()) {
            ++calls;
            EXPECT_TRUE(taken_elsewhere(device)) << "call " << calls << " without device_list_lock";
            EXPECT_TRUE(taken_elsewhere(crypto_lock()))
                << "call " << calls << " without crypto_lock";
            const std::string line = read_journal_line(fifo);
            EXPECT_EQ(line.rfind("SKF_", 0), 0u) << line;
        }
        if (!done()) {
            ADD_FAILURE() << "the route neither ended nor called the key";
            // A reader kept open lets its calls go on without waiting, so it can end.
            const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            char buf[4096];
            while (served.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
                if (reader < 0) continue;
                [[maybe_unused]] const ssize_t drained = ::read(reader, buf, sizeof buf);
            }
            if (reader >= 0) ::close(reader);
        }
        served.get();
        if (want.device_list == device_lock::keys)
            EXPECT_GT(calls, 0) << "no call into the key";
        else
            EXPECT_EQ(calls, 0);
        EXPECT_NE(pipe.body(), "") << "no reply";
        EXPECT_EQ(taken_mutexes(), lock_set{});
    }
}

}  // namespace
}  // namespace velmora
