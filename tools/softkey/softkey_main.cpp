// `softkey`: the personalisation tool of the software USB key. It creates and
// inspects devices, applications, containers, keys, certificates and files directly
// in the key's folder (as a token vendor's tool would), for tests and the run script.
// PINs and the device authentication key are never built in: they come from the
// options or from the installation settings VELMORA_DEVICE_ADMIN_PIN,
// VELMORA_DEVICE_USER_PIN and VELMORA_DEVICE_AUTH_KEY.
#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tools/softkey/container_manager.h"
#include "tools/softkey/crypto_backend.h"
#include "tools/softkey/pin_manager.h"
#include "tools/softkey/store.h"
#include "gmext/openssl_errors.h"

using namespace softkey;

namespace {

const char* k_usage = R"(usage: softkey [--module NAME] [--dir DIR] COMMAND ARGS...

The key's folder is DIR, else the module's default (VELMORA_SOFTKEY_DIR_<module>,
VELMORA_SOFTKEY_DIR, VELMORA_HOME/softkey/<module>). The module is NAME, else
$VELMORA_SOFTKEY_MODULE, else mtoken_gm3000.

commands:
  create-device DEV [--serial TEXT] [--label TEXT | --label-hex HEX] [--manufacturer TEXT]
                [--issuer TEXT] [--auth-key HEX] [--no-dev-auth] [--space BYTES]
  delete-device DEV
  remove-device DEV          pull the key: its open handles answer SAR_DEVICE_REMOVED
  insert-device DEV          put it back (handles from before stay dead)
  set-label DEV TEXT | set-label DEV --hex HEX
  create-app DEV APP [--admin-pin PIN] [--user-pin PIN] [--retries N] [--create-file-rights N]
  delete-app DEV APP
  create-container DEV APP CONTAINER
  gen-key DEV APP CONTAINER sm2|rsa1024|rsa2048      new signing key pair
  import-key DEV APP CONTAINER sign|enc KEYFILE      PEM or DER private key
  import-cert DEV APP CONTAINER sign|enc CERTFILE    PEM or DER certificate
  export-pubkey DEV APP CONTAINER sign|enc           PEM public key on standard output
  export-cert DEV APP CONTAINER sign|enc             PEM certificate on standard output
  write-file DEV APP FILE DATAFILE [--read-rights N] [--write-rights N]
  read-file DEV APP FILE                             raw bytes on standard output
  list                                               device names, one a line
  show [DEV]                                         state without secrets
  fault ENTRY CODE [COUNT|*]                         add a line to $VELMORA_SOFTKEY_FAULTS
)";

struct cli_error {
    std::string text;
    int status = 1;
};

[[noreturn]] void die(const std::string& text) { throw cli_error{text}; }
// A command line that does not say what to do: exit status 2.
[[noreturn]] void usage_error(const std::string& text) { throw cli_error{text, 2}; }

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

struct args {
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;
    std::vector<std::string> flags;

    bool flag(const std::string& f) const {
        for (const auto& x : flags)
            if (x == f) return true;
        return false;
    }
    std::string opt(const std::string& k, const std::string& def = "") const {
        auto it = options.find(k);
        return it == options.end() ? def : it->second;
    }
    const std::string& at(size_t i, const char* what) const {
        if (i >= positional.size()) usage_error(std::string("missing ") + what);
        return positional[i];
    }
};

const char* k_flag_options[] = {"--no-dev-auth"};

args parse(int argc, char** argv, int from) {
    args a;
    for (int i = from; i < argc; ++i) {
        std::string s = argv[i];
        if (s.rfind("--", 0) == 0) {
            bool is_flag = false;
            for (const char* f : k_flag_options) is_flag = is_flag || s == f;
            if (is_flag) {
                a.flags.push_back(s);
            } else {
                if (i + 1 >= argc) usage_error("option " + s + " needs a value");
                a.options[s] = argv[++i];
            }
        } else {
            a.positional.push_back(s);
        }
    }
    return a;
}

uint32_t number(const std::string& s, const char* what) {
    char* end = nullptr;
    unsigned long v = std::strtoul(s.c_str(), &end, 0);
    if (s.empty() || *end || v > 0xFFFFFFFFul) die(std::string("bad number for ") + what);
    return static_cast<uint32_t>(v);
}

bool slot_flag(const std::string& s) {
    if (s == "sign") return true;
    if (s == "enc") return false;
    die("slot must be sign or enc");
}

std::string read_whole(const std::string& path) {
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    if (!std::filesystem::exists(status)) die("no such file: " + path);
    if (!std::filesystem::is_regular_file(status)) die("not a regular file: " + path);
    std::ifstream in(path, std::ios::binary);
    if (!in) die("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The code's GM/T 0016 name, for messages a person reads.
std::string code_name(sar rc) {
    static const struct {
        sar code;
        const char* name;
    } k_names[] = {
        {SAR_FAIL, "SAR_FAIL"},
        {SAR_FILEERR, "SAR_FILEERR (the device file is damaged or unreadable)"},
        {SAR_INVALIDPARAMERR, "SAR_INVALIDPARAMERR"},
        {SAR_READFILEERR, "SAR_READFILEERR"},
        {SAR_WRITEFILEERR, "SAR_WRITEFILEERR"},
        {SAR_NAMELENERR, "SAR_NAMELENERR"},
        {SAR_MEMORYERR, "SAR_MEMORYERR"},
        {SAR_INDATALENERR, "SAR_INDATALENERR"},
        {SAR_GENRANDERR, "SAR_GENRANDERR"},
        {SAR_KEYNOTFOUNTERR, "SAR_KEYNOTFOUNTERR"},
        {SAR_KEYINFOTYPEERR, "SAR_KEYINFOTYPEERR"},
        {SAR_NO_ROOM, "SAR_NO_ROOM (the key is full)"},
        {SAR_APPLICATION_EXISTS, "SAR_APPLICATION_EXISTS"},
        {SAR_APPLICATION_NOT_EXISTS, "SAR_APPLICATION_NOT_EXISTS"},
        {SAR_CONTAINER_EXISTS, "SAR_CONTAINER_EXISTS"},
        {SAR_CONTAINER_NOT_EXIST, "SAR_CONTAINER_NOT_EXIST"},
        {SAR_REACH_MAX_CONTAINER_COUNT, "SAR_REACH_MAX_CONTAINER_COUNT"},
        {SAR_DEVICE_NOT_EXIST, "SAR_DEVICE_NOT_EXIST (no such device)"},
    };
    for (const auto& n : k_names)
        if (n.code == rc) return n.name;
    char buf[32];
    std::snprintf(buf, sizeof buf, "code 0x%08X", rc);
    return buf;
}

void check(sar rc, const std::string& what) {
    if (rc) die(what + " failed: " + code_name(rc));
}

// Module names become file and folder names: letters, digits, "_" and "-" only.
bool valid_module_name(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    for (unsigned char c : name)
        if (!std::isalnum(c) && c != '_' && c != '-') return false;
    return true;
}

struct session {
    store st;
    store::lock lk;
    explicit session(const std::filesystem::path& dir) : st(dir), lk(st) {
        if (!lk.held()) die("cannot lock " + dir.string());
    }
    device_record load(const std::string& dev) {
        device_record rec;
        check(st.load(dev, rec), "loading device " + dev);
        return rec;
    }
};

app_record& app_of(device_record& rec, const std::string& name) {
    app_record* a = rec.find_app(name);
    if (!a) die("no application " + name);
    return *a;
}

container_record& container_of(app_record& a, const std::string& name) {
    container_record* c = a.find_container(name);
    if (!c) die("no container " + name);
    return *c;
}

bytes parse_hex(const std::string& hex, const char* what) {
    bytes b;
    if (!from_hex(hex, b)) die(std::string("bad hex for ") + what);
    return b;
}

std::string printable(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

ossl_ptr<EVP_PKEY> read_private_key(const std::string& path) {
    std::string data = read_whole(path);
    ossl_ptr<BIO> bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    ossl_ptr<EVP_PKEY> owned(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                                 : nullptr);
    if (!owned) {
        const auto* p = reinterpret_cast<const unsigned char*>(data.data());
        owned.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(data.size())));
    }
    OPENSSL_cleanse(data.data(), data.size());
    velmora::gmext::drain_openssl_errors(__func__);
    if (!owned) die("cannot read a private key from " + path);
    // Round trip through the key's own loader, which types SM2-curve keys as SM2.
    secure_bytes der;
    ossl_ptr<EVP_PKEY> loaded;
    check(crypto::to_pkcs8(owned.get(), der), "encoding the key");
    check(crypto::load_private(der, loaded), "loading the key");
    return loaded;
}

bytes read_certificate(const std::string& path) {
    std::string data = read_whole(path);
    ossl_ptr<BIO> bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    ossl_ptr<X509> cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    velmora::gmext::drain_openssl_errors(__func__);
    if (cert) {
        int len = i2d_X509(cert.get(), nullptr);
        bytes der(static_cast<size_t>(len > 0 ? len : 0));
        unsigned char* p = der.data();
        if (len <= 0 || i2d_X509(cert.get(), &p) != len) die("cannot encode the certificate");
        return der;
    }
    bytes der(data.begin(), data.end());
    if (!crypto::is_certificate(der.data(), der.size())) die("not a certificate: " + path);
    return der;
}

void write_pem_pubkey(EVP_PKEY* key) {
    ossl_ptr<BIO> out(BIO_new_fp(stdout, BIO_NOCLOSE));
    bool ok = out && PEM_write_bio_PUBKEY(out.get(), key) == 1;
    if (!ok) die("cannot write the public key");
}

std::string pin_text(const pin_record& p) {
    return std::to_string(p.remaining) + "/" + std::to_string(p.max_retries) +
           (p.locked() ? " locked" : "") + (p.is_default ? " default" : "");
}

void show_device(const device_record& d) {
    char rights[16];
    std::cout << "device " << printable(d.name) << " serial=" << printable(d.serial)
              << " label=" << printable(d.label) << " present=" << (d.present ? "yes" : "no")
              << " generation=" << d.generation << " auth=" << d.auth_remaining << "/" << d.auth_max
              << " require_dev_auth=" << (d.require_dev_auth ? "yes" : "no")
              << " space=" << d.used_space() << "/" << d.total_space << "\n";
    for (const auto& a : d.apps) {
        std::snprintf(rights, sizeof rights, "0x%02X", a.create_file_rights);
        std::cout << "  app " << printable(a.name) << " admin=" << pin_text(a.admin)
                  << " user=" << pin_text(a.user) << " create_file_rights=" << rights << "\n";
        for (const auto& f : a.files) {
            char r[16], w[16];
            std::snprintf(r, sizeof r, "0x%02X", f.read_rights);
            std::snprintf(w, sizeof w, "0x%02X", f.write_rights);
            std::cout << "    file " << printable(f.name) << " size=" << f.data.size()
                      << " read=" << r << " write=" << w << "\n";
        }
        for (const auto& c : a.containers) {
            const char* type = c.type == CONTAINER_RSA   ? "RSA"
                               : c.type == CONTAINER_ECC ? "SM2"
                                                         : "empty";
            auto slot = [](const key_slot& s) {
                std::string t = s.key.empty() ? "" : "key";
                if (!s.cert.empty()) t += t.empty() ? "cert" : ",cert";
                return t.empty() ? std::string("-") : t;
            };
            std::cout << "    container " << printable(c.name) << " type=" << type
                      << " sign=" << slot(c.sign) << " enc=" << slot(c.enc) << "\n";
        }
    }
}

int run(int argc, char** argv) {
    std::string module = env("VELMORA_SOFTKEY_MODULE");
    if (module.empty()) module = "mtoken_gm3000";
    std::string dir_opt;
    int i = 1;
    for (; i < argc; ++i) {
        std::string s = argv[i];
        if (s == "--module" && i + 1 < argc)
            module = argv[++i];
        else if (s == "--dir" && i + 1 < argc)
            dir_opt = argv[++i];
        else if (s == "--help" || s == "-h") {
            std::cout << k_usage;
            return 0;
        } else
            break;
    }
    if (i >= argc) {
        std::cerr << k_usage;
        return 2;
    }
    if (!valid_module_name(module))
        usage_error("module names hold 1 to 64 of A-Z a-z 0-9 _ -: " + module);
    std::string cmd = argv[i];
    static const char* const k_commands[] = {
        "create-device", "delete-device", "remove-device", "insert-device",
        "set-label",     "create-app",    "delete-app",    "create-container",
        "gen-key",       "import-key",    "import-cert",   "export-pubkey",
        "export-cert",   "write-file",    "read-file",     "list",
        "show",          "fault"};
    bool known = false;
    for (const char* c : k_commands) known = known || cmd == c;
    if (!known) {
        std::cerr << "softkey: unknown command " << cmd << "\n" << k_usage;
        return 2;
    }
    args a = parse(argc, argv, i + 1);
    std::filesystem::path dir =
        dir_opt.empty() ? default_state_dir(module) : std::filesystem::path(dir_opt);

    if (cmd == "fault") {
        std::string path = env("VELMORA_SOFTKEY_FAULTS");
        if (path.empty()) die("VELMORA_SOFTKEY_FAULTS is not set");
        std::ofstream out(path, std::ios::app);
        out << a.at(0, "entry point") << " " << a.at(1, "code");
        if (a.positional.size() > 2) out << " " << a.positional[2];
        out << "\n";
        if (!out) die("cannot write " + path);
        return 0;
    }

    session s(dir);
    if (cmd == "list") {
        std::vector<std::string> names;
        check(s.st.list(names), "listing");
        for (const auto& n : names) std::cout << n << "\n";
        return 0;
    }
    if (cmd == "show") {
        std::vector<std::string> names;
        if (!a.positional.empty())
            names.push_back(a.positional[0]);
        else
            check(s.st.list(names), "listing");
        for (const auto& n : names) show_device(s.load(n));
        return 0;
    }
    const std::string& dev_name = a.at(0, "device name");
    if (dev_name.empty()) usage_error("empty device name");
    if (cmd == "create-device") {
        device_record probe;
        sar found = s.st.load(dev_name, probe);
        if (found == SAR_OK) die("device " + dev_name + " exists");
        // A file that does not read is not an absent device: replacing it with an
        // empty one would lose its keys.
        if (found != SAR_DEVICE_NOT_EXIST)
            die("device " + dev_name + " has a file that does not read (" + code_name(found) +
                "); it is left as it is");
        if (dev_name.size() > 64) die("device name longer than 64 bytes");
        device_record d;
        d.name = dev_name;
        d.serial = a.opt("--serial");
        if (d.serial.empty()) {
            uint8_t r[8];
            check(crypto::random_bytes(sizeof r, r), "random serial");
            for (uint8_t b : r) {
                char buf[4];
                std::snprintf(buf, sizeof buf, "%02X", b);
                d.serial += buf;
            }
        }
        if (a.options.count("--label-hex")) {
            bytes l = parse_hex(a.opt("--label-hex"), "--label-hex");
            d.label.assign(l.begin(), l.end());
        } else {
            d.label = a.opt("--label", "Velmora SoftKey");
        }
        d.manufacturer = a.opt("--manufacturer", "Velmora");
        d.issuer = a.opt("--issuer", "Velmora");
        if (d.serial.size() > 32 || d.label.size() > 32 || d.manufacturer.size() > 64 ||
            d.issuer.size() > 64)
            die("serial and label hold at most 32 bytes, manufacturer and issuer 64");
        std::string auth = a.opt("--auth-key", env("VELMORA_DEVICE_AUTH_KEY"));
        if (auth.empty()) die("no --auth-key and no VELMORA_DEVICE_AUTH_KEY");
        d.auth_key = parse_hex(auth, "--auth-key");
        if (d.auth_key.empty() || d.auth_key.size() > 16) die("the auth key holds 1 to 16 bytes");
        d.auth_key.resize(16, 0);  // a shorter key is the SM4 key zero-padded, as callers pass it
        // GM/T 0016 keys refuse application management until the device is
        // authenticated; only a test key is made without that.
        d.require_dev_auth = !a.flag("--no-dev-auth");
        if (a.options.count("--space")) d.total_space = number(a.opt("--space"), "--space");
        check(s.st.save(d), "saving");
        return 0;
    }
    if (cmd == "delete-device") {
        check(s.st.remove(dev_name), "deleting");
        return 0;
    }
    device_record d = s.load(dev_name);
    if (cmd == "remove-device" || cmd == "insert-device") {
        bool insert = cmd == "insert-device";
        if (insert && !d.present) ++d.generation;
        d.present = insert;
    } else if (cmd == "set-label") {
        if (a.options.count("--hex")) {
            bytes l = parse_hex(a.opt("--hex"), "--hex");
            d.label.assign(l.begin(), l.end());
        } else {
            d.label = a.at(1, "label");
        }
        if (d.label.size() > 32) die("the label holds at most 32 bytes");
    } else if (cmd == "create-app") {
        const std::string& name = a.at(1, "application name");
        if (d.find_app(name)) die("application " + name + " exists");
        std::string admin = a.opt("--admin-pin", env("VELMORA_DEVICE_ADMIN_PIN"));
        std::string user = a.opt("--user-pin", env("VELMORA_DEVICE_USER_PIN"));
        if (admin.empty() || user.empty())
            die("PINs come from --admin-pin/--user-pin or VELMORA_DEVICE_ADMIN_PIN/"
                "VELMORA_DEVICE_USER_PIN");
        uint32_t retries = number(a.opt("--retries", "8"), "--retries");
        if (retries == 0 || retries > 15) die("retries must be 1 to 15");
        app_record app;
        app.name = name;
        app.create_file_rights = number(a.opt("--create-file-rights", "0xFF"), "rights");
        check(pin_manager::set_pin(app.admin, admin.c_str(), retries), "admin PIN");
        check(pin_manager::set_pin(app.user, user.c_str(), retries), "user PIN");
        OPENSSL_cleanse(admin.data(), admin.size());
        OPENSSL_cleanse(user.data(), user.size());
        d.apps.push_back(std::move(app));
    } else if (cmd == "delete-app") {
        const std::string& name = a.at(1, "application name");
        app_of(d, name);
        std::erase_if(d.apps, [&](const app_record& x) { return x.name == name; });
    } else if (cmd == "create-container") {
        app_record& app = app_of(d, a.at(1, "application name"));
        const std::string& name = a.at(2, "container name");
        if (app.find_container(name)) die("container " + name + " exists");
        if (app.containers.size() >= container_manager::k_max_containers)
            die("the application holds 16 containers");
        container_record c;
        c.name = name;
        app.containers.push_back(std::move(c));
    } else if (cmd == "gen-key") {
        container_record& c = container_of(app_of(d, a.at(1, "application")), a.at(2, "container"));
        const std::string& kind = a.at(3, "key kind");
        secure_bytes der;
        if (kind == "sm2")
            check(crypto::generate_sm2(der), "generating");
        else if (kind == "rsa1024" || kind == "rsa2048")
            check(crypto::generate_rsa(kind == "rsa1024" ? 1024 : 2048, der), "generating");
        else
            die("key kind must be sm2, rsa1024 or rsa2048");
        ossl_ptr<EVP_PKEY> key;
        check(crypto::load_private(der, key), "loading");
        check(container_manager::store_key(c, true, key.get()), "storing the key");
    } else if (cmd == "import-key") {
        container_record& c = container_of(app_of(d, a.at(1, "application")), a.at(2, "container"));
        bool sign = slot_flag(a.at(3, "slot"));
        ossl_ptr<EVP_PKEY> key = read_private_key(a.at(4, "key file"));
        if (crypto::kind_of(key.get()) == crypto::key_kind::rsa) {
            uint32_t bits = crypto::rsa_bits(key.get());
            if (bits != 1024 && bits != 2048) die("RSA keys of 1024 or 2048 bits only");
        }
        check(container_manager::store_key(c, sign, key.get()), "storing the key");
    } else if (cmd == "import-cert") {
        container_record& c = container_of(app_of(d, a.at(1, "application")), a.at(2, "container"));
        bool sign = slot_flag(a.at(3, "slot"));
        key_slot& slot = c.slot(sign);
        slot.cert = read_certificate(a.at(4, "certificate file"));
        // A certificate for another key is stored as asked (a key may be replaced
        // later), but said out loud: signatures would not verify against it.
        ossl_ptr<EVP_PKEY> key;
        const unsigned char* p = slot.cert.data();
        ossl_ptr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(slot.cert.size())));
        if (!slot.key.empty() && crypto::load_private(slot.key, key) == SAR_OK && cert &&
            X509_check_private_key(cert.get(), key.get()) != 1)
            std::cerr << "softkey: warning: the certificate does not match the container's key\n";
        velmora::gmext::drain_openssl_errors(__func__);
    } else if (cmd == "export-pubkey" || cmd == "export-cert") {
        container_record& c = container_of(app_of(d, a.at(1, "application")), a.at(2, "container"));
        key_slot& slot = c.slot(slot_flag(a.at(3, "slot")));
        if (cmd == "export-cert") {
            if (slot.cert.empty()) die("no certificate in that slot");
            const unsigned char* p = slot.cert.data();
            ossl_ptr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(slot.cert.size())));
            ossl_ptr<BIO> out(BIO_new_fp(stdout, BIO_NOCLOSE));
            bool ok = cert && out && PEM_write_bio_X509(out.get(), cert.get()) == 1;
            if (!ok) die("cannot write the certificate");
        } else {
            ossl_ptr<EVP_PKEY> key;
            check(crypto::load_private(slot.key, key), "loading the key");
            write_pem_pubkey(key.get());
        }
        return 0;
    } else if (cmd == "write-file") {
        app_record& app = app_of(d, a.at(1, "application"));
        const std::string& name = a.at(2, "file name");
        if (name.empty() || name.size() > 32) die("file names hold 1 to 32 bytes");
        std::string data = read_whole(a.at(3, "data file"));
        file_record f;
        f.name = name;
        f.read_rights = number(a.opt("--read-rights", "0xFF"), "--read-rights");
        f.write_rights = number(a.opt("--write-rights", "0x10"), "--write-rights");
        f.data.assign(data.begin(), data.end());
        std::erase_if(app.files, [&](const file_record& x) { return x.name == name; });
        // The key's space limit holds for files written by the tool as for any other.
        uint32_t used = d.used_space();
        if (f.data.size() > d.total_space || used > d.total_space - f.data.size())
            die("the file does not fit: " +
                std::to_string(d.total_space - std::min(used, d.total_space)) + " bytes free");
        app.files.push_back(std::move(f));
    } else if (cmd == "read-file") {
        app_record& app = app_of(d, a.at(1, "application"));
        file_record* f = app.find_file(a.at(2, "file name"));
        if (!f) die("no such file");
        std::cout.write(reinterpret_cast<const char*>(f->data.data()),
                        static_cast<std::streamsize>(f->data.size()));
        return 0;
    } else {
        die("unknown command " + cmd);
    }
    check(s.st.save(d), "saving");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const cli_error& e) {
        std::cerr << "softkey: " << e.text << "\n";
        return e.status;
    } catch (const std::exception& e) {
        std::cerr << "softkey: " << e.what() << "\n";
        return 1;
    }
}
