// velmora_host while work waits or floods: PIN dialogs held open on a USB-key signature
// and on imports, clients that pipeline large requests and never read, and bursts of
// new connections. Whatever waits, a new connection's first request is answered at
// once, and so is an established client's. Each test prints the figures it measured.
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/master_service.h"
#include "testsupport/running_service.h"
#include "testsupport/soft_key.h"
#include "testsupport/test_certs.h"
#include "testsupport/test_support.h"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

long long ms_since(clock_type::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start).count();
}

std::string post_request(const std::string& path, const std::string& body) {
    return "POST " + path +
           " HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A new connection's first request: the milliseconds from the connect to the whole
// reply, or -1 when no such reply came within `limit`.
long long first_request_ms(uint16_t port, const std::string& request, const std::string& expect,
                           std::chrono::milliseconds limit = 60s) {
    const auto start = clock_type::now();
    tls_client probe(port, limit);
    if (!probe.ok() || !probe.send(request)) return -1;
    const std::string reply = probe.read_reply();
    if (reply.find(expect) == std::string::npos) return -1;
    return ms_since(start);
}

// What a new connection asks while the service is busy: a route served where it is
// read, and one served by a worker.
struct probe_case {
    const char* name;
    std::string request;
    const char* expect;
};
std::vector<probe_case> probe_cases() {
    return {
        {"a quick route", post_request("/util/b64encode", "data=abc"), R"("data": "YWJj")"},
        {"a route for a worker", post_request("/csp/getcsplist", ""), R"("message":"success")"}};
}

// The goal is a second; the bound leaves room for a machine busy with other tests (and
// for the sanitizers), far below what blocked work made new connections wait.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long long k_bound_ms = 8000;
#else
constexpr long long k_bound_ms = 3000;
#endif

// Each probe case on a new connection, three times: every answer within the bound, and
// the longest printed under `what`.
void expect_new_connections_served(const running_service& svc, const std::string& what) {
    for (const probe_case& p : probe_cases()) {
        SCOPED_TRACE(p.name);
        long long longest = 0;
        for (int i = 0; i < 3; ++i) {
            const long long took = first_request_ms(svc.port(), p.request, p.expect, 20s);
            EXPECT_GE(took, 0) << "no answer to a new connection";
            EXPECT_LT(took, k_bound_ms);
            longest = std::max(longest, took);
        }
        std::printf(
            "[ latency  ] %s: %s on a new connection answered in %lld ms at most; load %s\n",
            what.c_str(), p.name, longest, machine_load().c_str());
    }
}

std::string form_escape(const std::string& value) {
    static const char* k_hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char ch : value) {
        if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.') {
            out += static_cast<char>(ch);
        } else {
            out += '%';
            out += k_hex[ch >> 4];
            out += k_hex[ch & 15];
        }
    }
    return out;
}

std::string der_base64(const std::filesystem::path& pem, const char* what) {
    std::string out;
    EXPECT_EQ(run_command(std::string("openssl ") + what + " -in " + shell_quote(pem.string()) +
                              " -outform DER | base64 -w0",
                          out),
              0)
        << out;
    return out;
}

// A stand-in PIN dialog (pinentry's exchange) that a person keeps open: at GETPIN it
// marks itself open in `dir` and answers `pin` once `dir`/release exists, or cancels
// (pinentry's GPG_ERR_CANCELED) once `dir`/cancel exists.
std::string held_pinentry(const std::filesystem::path& dir, const std::string& pin) {
    const std::filesystem::path path = dir / "pinentry";
    write_file(path,
               "#!/bin/sh\ndir=" + shell_quote(dir.string()) +
                   "\necho 'OK ready'\nwhile read -r cmd rest; do\n  case \"$cmd\" in\n"
                   "    GETPIN) touch \"$dir/open.$$\"\n"
                   "      while [ ! -e \"$dir/release\" ] && [ ! -e \"$dir/cancel\" ]; do\n"
                   "        sleep 0.05; done\n"
                   "      if [ -e \"$dir/cancel\" ]; then echo 'ERR 83886179 Operation cancelled'\n"
                   "      else echo 'D " +
                   pin +
                   "'; echo OK; fi;;\n    BYE) echo OK; exit 0;;\n    *) echo OK;;\n  esac\n"
                   "done\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
}

size_t dialogs_open(const std::filesystem::path& dir) {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().rfind("open.", 0) == 0) ++n;
    return n;
}

// A service whose selected certificate is on a software USB key (user PIN 87654321),
// with the stand-in PIN dialog of held_pinentry in `dir`.
std::unique_ptr<running_service> usb_key_service(const temp_dir& dir) {
    std::filesystem::create_directories(dir / "home");
    std::filesystem::create_directories(dir / "softkey");
    const test_cert erin =
        make_test_cert(dir, "erin", {.key = test_key::sm2, .subject = "/CN=Erin"});
    make_soft_device(dir / "softkey", "CFCA_UKEY_GMAPI",
                     {.serial = "5E0001",
                      .auth_key_hex = "0011223344556677",
                      .admin_pin = "12345678",
                      .user_pin = "87654321"});
    run_softkey(dir / "softkey", "CFCA_UKEY_GMAPI",
                "import-key DEV1 APP C1 sign " + shell_quote(erin.key_pem.string()));
    run_softkey(dir / "softkey", "CFCA_UKEY_GMAPI",
                "import-cert DEV1 APP C1 sign " + shell_quote(erin.cert_pem.string()));
    service_options o;
    o.read_timeout = 120;
    o.env["VELMORA_HOME"] = (dir / "home").string();
    o.env["VELMORA_SOFTKEY_DIR_CFCA_UKEY_GMAPI"] = (dir / "softkey").string();
    o.env["VELMORA_PINENTRY"] = held_pinentry(dir.path(), "87654321");
    auto svc = std::make_unique<running_service>(o);
    EXPECT_NE(svc->post("/crypto/setsm2csplist", {"csplist=CFCA FOR UKEY CSP v1.1.0"})
                  .find(R"("status":200)"),
              std::string::npos);
    EXPECT_NE(svc->post("/crypto/selectcertificate", {"subjectdn=CN=Erin"}).find("CN=Erin"),
              std::string::npos);
    return svc;
}

const std::string& usb_key_signature() {
    static const std::string request =
        post_request("/crypto/signdatap1", "sourcedata=held&hashalg=SGD_SM3");
    return request;
}

// The USB-key service of usb_key_service with one signature at its PIN dialog, which
// the test holds, cancels or releases through files in `dir`.
class HeldPinDialog : public ::testing::Test {
  protected:
    void SetUp() override {
        raise_own_descriptor_limit();
        service = usb_key_service(dir);
        ASSERT_FALSE(HasFailure());
        signer = std::make_unique<tls_client>(service->port());
        ASSERT_TRUE(signer->ok());
        ASSERT_TRUE(signer->send(usb_key_signature()));
        ASSERT_TRUE(wait_until([&] { return dialogs_open(dir.path()) == 1; }));
    }

    temp_dir dir;
    std::unique_ptr<running_service> service;
    std::unique_ptr<tls_client> signer;  // the request at the dialog
};

// One PIN dialog open on a USB-key signature, which holds the device list, and 55
// /skf/getcontainertype waiting behind it for the device list: they wait in one lane,
// on one thread, and a new connection is answered at once, by a worker too.
TEST_F(HeldPinDialog, RequestsBehindItLeaveNewConnectionsServed) {
    const running_service& svc = *service;
    const std::string behind = post_request(
        "/skf/getcontainertype", "provider=CFCA_UKEY_GMAPI&devname=5E0001&appname=APP&vecname=C1");
    std::vector<std::unique_ptr<tls_client>> waiting;
    for (int i = 0; i < 55; ++i) {
        waiting.push_back(std::make_unique<tls_client>(svc.port()));
        ASSERT_TRUE(waiting.back()->ok());
        ASSERT_TRUE(waiting.back()->send(behind));
    }
    expect_new_connections_served(svc, "a PIN dialog and 55 requests behind it");

    write_file(dir / "release", "");
    EXPECT_NE(signer->read_reply().find(R"("signature":")"), std::string::npos);
    for (auto& c : waiting) {
        const std::string reply = c->read_reply();
        EXPECT_NE(reply.find(R"("data": "CONTAINERTYPE_ECC")"), std::string::npos) << reply;
    }
}

// Ten USB-key signatures queue behind a PIN dialog, and their clients leave: when the
// person cancels the dialog, none of them shows another (the person would have to
// cancel each, or type the PIN and log the key in for every later page). A client that
// stays still gets its dialog.
TEST_F(HeldPinDialog, SignaturesWhoseClientsHaveGoneShowNoDialog) {
    const running_service& svc = *service;
    {
        std::vector<std::unique_ptr<tls_client>> gone;
        for (int i = 0; i < 10; ++i) {
            gone.push_back(std::make_unique<tls_client>(svc.port()));
            ASSERT_TRUE(gone.back()->ok());
            ASSERT_TRUE(gone.back()->send(usb_key_signature()));
        }
        // The requests are read and wait for the dialog's lock before their clients go.
        ASSERT_TRUE(wait_until([&] { return service_read_everything(svc.port()); }));
        std::this_thread::sleep_for(300ms);
    }
    std::this_thread::sleep_for(300ms);
    write_file(dir / "cancel", "");
    EXPECT_NE(signer->read_reply().find(R"("status")"), std::string::npos);
    // Each would show its dialog as soon as the one before it is cancelled.
    const bool more = wait_until([&] { return dialogs_open(dir.path()) > 1; }, 3s);
    std::printf("[ dialogs  ] 10 signatures of clients gone: %zu dialogs after the first\n",
                dialogs_open(dir.path()) - 1);
    EXPECT_FALSE(more) << "a request of a client that has gone showed a dialog";

    tls_client stays(svc.port());
    ASSERT_TRUE(stays.ok());
    ASSERT_TRUE(stays.send(usb_key_signature()));
    EXPECT_NE(stays.read_reply().find(R"("status")"), std::string::npos);
    if (!more) {
        EXPECT_EQ(dialogs_open(dir.path()), 2u) << "the client that stayed got no dialog";
    }
}

// A maximal request to a quick route: whether it is served (not refused for memory).
bool maximal_request_served(uint16_t port) {
    const std::string body = "data=" + std::string(largest_request_body() - 5, 'A');
    tls_client probe(port);
    if (!probe.ok() || !probe.send(post_request("/util/b64encode", body))) return false;
    return probe.read_reply().rfind("HTTP/1.1 200 ", 0) == 0;
}

// 183 maximal signature requests queue behind a held PIN dialog and hold the memory
// budget of request bytes, so that another maximal request is refused (503); once
// their clients have gone, the budget is theirs no longer, though the dialog stays.
TEST_F(HeldPinDialog, LargeRequestsWhoseClientsHaveGoneGiveTheirMemoryBack) {
    const running_service& svc = *service;

    constexpr int k_clients = 183;
    const std::string tail = "&hashalg=SGD_SM3";
    const std::string request = post_request(
        "/crypto/signdatap1",
        "sourcedata=" + std::string(largest_request_body() - 11 - tail.size(), 'A') + tail);
    {
        std::vector<std::unique_ptr<tls_client>> clients;
        for (int i = 0; i < k_clients; ++i) {
            clients.push_back(std::make_unique<tls_client>(svc.port(), 120s));
            ASSERT_TRUE(clients.back()->ok());
        }
        std::vector<std::thread> senders;
        for (int t = 0; t < 8; ++t)
            senders.emplace_back([&, t] {
                for (int i = t; i < k_clients; i += 8) clients[i]->send(request);
            });
        for (auto& t : senders) t.join();
        ASSERT_TRUE(wait_until([&] { return service_read_everything(svc.port()); }, 60s));
        ASSERT_FALSE(maximal_request_served(svc.port())) << "the requests hold no memory";
    }
    const auto gone = clock_type::now();
    const bool served = wait_until([&] { return maximal_request_served(svc.port()); }, 10s);
    std::printf(
        "[ budget   ] %d maximal requests of clients gone behind a held dialog: a maximal "
        "request served %s; load %s\n",
        k_clients,
        served ? (std::to_string(ms_since(gone)) + " ms after they left").c_str()
               : "never within 10 s",
        machine_load().c_str());
    EXPECT_TRUE(served) << "requests of clients gone still hold the memory budget";
    write_file(dir / "release", "");
    EXPECT_NE(signer->read_reply().find(R"("signature":")"), std::string::npos);
}

// 50 imports at their PIN dialogs: each waits for its import program on a thread of
// its own, and a new connection is answered at once, by a worker too.
TEST(BlockedWork, ImportsWaitingAtTheirPinDialogsLeaveNewConnectionsServed) {
    raise_own_descriptor_limit();
    temp_dir dir;
    std::filesystem::create_directories(dir / "home");
    make_import_usb_key(dir / "home");
    const test_cert sm2 =
        make_test_cert(dir, "sm2", {.key = test_key::sm2, .subject = "/CN=SM2 Import"});
    service_options o;
    o.read_timeout = 120;
    o.env["VELMORA_HOME"] = (dir / "home").string();
    o.env["VELMORA_KEY_FILE_PASSWORD"] = "246810";
    o.env["VELMORA_PINENTRY"] = held_pinentry(dir.path(), "12345678");
    o.extra_files = {"vaultlink"};
    running_service svc(o);
    const std::string fields =
        "prvKey=" + form_escape(der_base64(sm2.key_pem, "pkcs8 -topk8 -nocrypt")) +
        "&cert=" + form_escape(der_base64(sm2.cert_pem, "x509")) +
        "&provider=" + form_escape("Longmai mToken GM3000 CSP V1.1");
    constexpr size_t k_imports = 50;
    std::vector<std::unique_ptr<tls_client>> imports;
    for (size_t i = 0; i < k_imports; ++i) {
        imports.push_back(std::make_unique<tls_client>(svc.port()));
        ASSERT_TRUE(imports.back()->ok());
        ASSERT_TRUE(imports.back()->send(
            post_request("/csp/importcertstore", fields + "&vecname=box" + std::to_string(i))));
    }
    ASSERT_TRUE(wait_until([&] { return dialogs_open(dir.path()) == k_imports; }, 60s))
        << dialogs_open(dir.path()) << " dialogs open";
    expect_new_connections_served(svc, "50 imports at their PIN dialogs");

    write_file(dir / "release", "");
    for (auto& c : imports) EXPECT_NE(c->read_reply().find(R"("status")"), std::string::npos);
}

// 96 clients open one new connection after another, each with a 13 KB certificate of
// 1,200 extensions to /util/getcertinfo as its first request, which costs as much to
// take apart as a thousand small requests: it runs on a worker, not on the door's
// threads, which accept and handshake, so a new connection's first answer keeps pace.
TEST(BlockedWork, HeavyFirstRequestsLeaveNewConnectionsServed) {
    raise_own_descriptor_limit();
    temp_dir dir;
    std::string extensions;
    for (int i = 1; i <= 1200; ++i) extensions += "1.2." + std::to_string(i) + "=ASN1:NULL\n";
    const test_cert heavy = make_test_cert(dir, "heavy", {.extensions = extensions});
    ASSERT_GT(heavy.der.size(), 12000u);
    service_options options;
    options.read_timeout = 120;
    running_service svc(options);
    const std::string request = post_request(
        "/util/getcertinfo", "cert=" + form_escape(der_base64(heavy.cert_pem, "x509")));
    {
        tls_client first(svc.port());
        ASSERT_TRUE(first.ok());
        ASSERT_TRUE(first.send(request));
        const std::string reply = first.read_reply();
        ASSERT_NE(reply.find(R"("status":200)"), std::string::npos) << reply.substr(0, 400);
    }
    constexpr int k_clients = 96;
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> flood;
    for (int i = 0; i < k_clients; ++i)
        flood.emplace_back([&] {
            while (!stop) {
                tls_client c(svc.port());
                if (c.ok() && c.send(request) &&
                    c.read_reply().find(R"("status":200)") != std::string::npos)
                    ++answered;
            }
        });
    const bool flooding = wait_until([&] { return answered >= k_clients; }, 60s);
    const std::string small = post_request("/util/b64encode", "data=abc");
    std::vector<long long> took;
    for (int i = 0; i < 15 && flooding; ++i)
        took.push_back(first_request_ms(svc.port(), small, R"("data": "YWJj")", 20s));
    const int during = answered;
    stop = true;
    for (auto& t : flood) t.join();
    ASSERT_TRUE(flooding) << "the heavy certificates are not answered";
    std::sort(took.begin(), took.end());
    std::printf(
        "[ latency  ] %d new connections sending a %zu-byte certificate of 1,200 extensions "
        "(%d answered): a new connection's first answer in %lld ms median, %lld ms at most; "
        "load %s\n",
        k_clients, heavy.der.size(), during, took[took.size() / 2], took.back(),
        machine_load().c_str());
    EXPECT_GE(took.front(), 0) << "no answer to a new connection";
    EXPECT_LT(took[took.size() / 2], k_bound_ms)
        << "new connections waited behind the certificates";
}

// The service CPU time in milliseconds.
long long cpu_ms(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::stoll(field);
        if (i == 15) stime = std::stoll(field);
    }
    return (utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK);
}

// 200 clients pipeline 20 KB requests, 2 MB each, and never read a reply: the service
// answers them as fast as it can, and each gets a turn bounded by what it reads and
// what it is sent, so a new connection's handshake and first request wait for no
// flood. The probes are done while the service still works on the flood.
TEST(BlockedWork, LargePipelinedRequestsLeaveANewConnectionItsTurn) {
    raise_own_descriptor_limit();
    service_options options;
    options.read_timeout = 120;
    running_service svc(options);
    constexpr int k_clients = 200;
    const std::string request = post_request("/util/b64encode", "data=" + std::string(20480, 'x'));
    std::string burst;
    while (burst.size() < 2 * 1024 * 1024) burst += request;
    std::vector<std::unique_ptr<tls_client>> clients;
    for (int i = 0; i < k_clients; ++i) {
        clients.push_back(std::make_unique<tls_client>(svc.port()));
        ASSERT_TRUE(clients.back()->ok());
    }
    const long long cpu_before = cpu_ms(svc.pid());
    std::vector<std::thread> senders;
    for (auto& c : clients) senders.emplace_back([&burst, c = c.get()] { c->send(burst); });
    const std::string small = post_request("/util/b64encode", "data=abc");
    long long longest = 0;
    for (int i = 0; i < 5; ++i) {
        const long long took = first_request_ms(svc.port(), small, R"("data": "YWJj")");
        ASSERT_GE(took, 0) << "no answer to a new connection";
        longest = std::max(longest, took);
    }
    const long long cpu_at_probes = cpu_ms(svc.pid());
    // The flood is answered when the service stops working.
    long long cpu_now = cpu_at_probes, cpu_seen = -1;
    auto seen_at = clock_type::now();
    ASSERT_TRUE(wait_until(
        [&] {
            if (clock_type::now() - seen_at < 500ms) return false;
            cpu_seen = cpu_now;
            cpu_now = cpu_ms(svc.pid());
            seen_at = clock_type::now();
            return cpu_now - cpu_seen < 50;
        },
        300s));
    const long long flood = cpu_now - cpu_before, after = cpu_now - cpu_at_probes;
    std::printf(
        "[ latency  ] 200 clients pipelining 20 KB requests: longest new request %lld ms; "
        "the flood took %lld ms of service CPU, %lld ms of it after the probes; load %s\n",
        longest, flood, after, machine_load().c_str());
    EXPECT_LT(longest, k_bound_ms) << "a new connection waited behind the flood";
    EXPECT_GT(after, flood / 4) << "the probes were not made during the flood";
    EXPECT_EQ(svc.stop(), 0);
    for (auto& t : senders) t.join();
}

// 1000 ClientHellos arrive at once, each a key exchange for the service to sign, while
// an established client asks one request after another: the handshakes run on the
// door's threads, and the established client waits for none of them.
TEST(BlockedWork, ABurstOfHandshakesLeavesAnEstablishedClientServed) {
    raise_own_descriptor_limit();
    service_options options;
    options.read_timeout = 120;
    running_service svc(options);
    tls_client established(svc.port());
    ASSERT_TRUE(established.ok());
    const std::string request = post_request("/util/b64encode", "data=abc");
    ASSERT_TRUE(established.send(request));
    ASSERT_NE(established.read_reply().find(R"("data": "YWJj")"), std::string::npos);

    constexpr int k_burst = 1000;
    const std::string hello = client_hello();
    std::vector<int> fds;
    for (int i = 0; i < k_burst; ++i) {
        fds.push_back(tcp_connect(svc.port()));
        ASSERT_GE(fds.back(), 0);
    }
    std::atomic<bool> answered{false};
    std::atomic<int> hellos{0};
    std::thread burst([&] {
        for (int fd : fds) ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
        // Each ServerHello comes after its key exchange is signed.
        for (int fd : fds) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 60000) == 1) ++hellos;
        }
        answered = true;
    });
    long long longest = 0;
    int asked = 0;
    while (!answered) {
        const auto start = clock_type::now();
        ASSERT_TRUE(established.send(request));
        ASSERT_NE(established.read_reply().find(R"("data": "YWJj")"), std::string::npos);
        longest = std::max(longest, ms_since(start));
        ++asked;
    }
    burst.join();
    for (int fd : fds) ::close(fd);
    std::printf(
        "[ latency  ] %d handshakes at once: an established client's longest wait %lld ms "
        "(%d requests); load %s\n",
        hellos.load(), longest, asked, machine_load().c_str());
    EXPECT_EQ(hellos, k_burst);
    EXPECT_LT(longest, k_bound_ms / 3) << "the established client waited behind handshakes";
}

}  // namespace
}  // namespace velmora::test
