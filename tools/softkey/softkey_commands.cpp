// The commands of the softkey tool; see softkey_commands.h. The commands are one table
// (k_commands): each row names its arguments, its options, what it needs opened and
// its handler; the usage text is made from it.
#include "tools/softkey/softkey_commands.h"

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
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tools/softkey/container_manager.h"
#include "gmext/openssl_errors.h"
#include "gmext/ossl_ptr.h"
#include "tools/softkey/crypto_backend.h"
#include "tools/softkey/device_manager.h"
#include "tools/softkey/pin_manager.h"
#include "tools/softkey/store.h"

namespace softkey {
namespace {

// Used when neither --module nor VELMORA_SOFTKEY_MODULE names a module. Like any module, it must
// still appear in the caller's module list, or run stops with a usage error.
constexpr const char* k_default_module = "mtoken_gm3000";

// Thrown by die and usage_error and caught only in run_softkey, which prints the text after
// "softkey: " and returns `status` as the exit status: 1 unless usage_error set 2.
struct cli_error {
    std::string text;
    int status = k_exit_failed;
};

[[noreturn]] void die(const std::string& text) { throw cli_error{text}; }
// A command line that does not say what to do: exit status 2.
[[noreturn]] void usage_error(const std::string& text) { throw cli_error{text, k_exit_usage}; }

// An unset variable and one set to the empty string both come back empty, and every caller treats
// empty as "not given".
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Splits on any whitespace. A null list gives no words, so a row's empty option or flag string
// allows nothing.
std::vector<std::string> words(const char* text) {
    std::vector<std::string> out;
    std::istringstream in(text ? text : "");
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// Compares whole words, so "--label" does not match inside "--label-hex" and the two stay distinct
// options.
bool contains(const char* list, const std::string& word) {
    for (const auto& w : words(list))
        if (w == word) return true;
    return false;
}

// Control bytes and DEL become \xNN, so a name holding a newline prints as "\x0a" on one line.
// Bytes from 0x80 up pass through unchanged, because the loop reads unsigned char.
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

// One command's arguments after its name: positional values, and the options and
// flags its row allows.
struct args {
    std::vector<std::string> positional;
    // A repeated option keeps its last value, since parse_command assigns into the map.
    std::map<std::string, std::string> options;
    std::set<std::string> flags;

    bool flag(const std::string& f) const { return flags.count(f) != 0; }
    bool has(const std::string& k) const { return options.count(k) != 0; }
    std::string opt(const std::string& k, const std::string& def = "") const {
        auto it = options.find(k);
        return it == options.end() ? def : it->second;
    }
};

// Base 0 lets strtoul take decimal, 0x hexadecimal and leading-zero octal, so "16", "0x10" and
// "020" all give 16. An empty string, trailing text such as "8k", or a value past 32 bits is a
// usage error with exit status 2.
uint32_t number(const std::string& s, const char* what) {
    char* end = nullptr;
    unsigned long v = std::strtoul(s.c_str(), &end, 0);
    if (s.empty() || *end || v > 0xFFFFFFFFul)
        usage_error(std::string("bad number for ") + what + ": " + printable(s));
    return static_cast<uint32_t>(v);
}

// The result, true for sign, goes to container_record::slot and container_manager::store_key as
// their sign argument. Any other word ends in the noreturn usage_error, so no return is needed
// after it.
bool slot_flag(const std::string& s) {
    if (s == "sign") return true;
    if (s == "enc") return false;
    usage_error("slot must be sign or enc, not " + printable(s));
}

// The error_code form of status keeps a missing path from throwing, so "no such file" and "not a
// regular file" (a folder, say) get their own messages before every byte is read in binary mode.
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
    // Only these codes carry a name. Any other prints in hex, so SAR_PIN_INCORRECT reads "code
    // 0x0A000024".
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

// Any answer other than SAR_OK throws through die with the code's name and ends the command with
// status 1.
void check(sar rc, const std::string& what) {
    if (rc) die(what + " failed: " + code_name(rc));
}

// Module names become file and folder names: letters, digits, "_" and "-" only.
bool valid_module_name(const std::string& name) {
    // Empty names and names over 64 bytes are refused before the character loop, since the name
    // ends up in a folder name.
    if (name.empty() || name.size() > 64) return false;
    for (unsigned char c : name)
        if (!std::isalnum(c) && c != '_' && c != '-') return false;
    return true;
}

// Members are built in declaration order, so `st` exists before `lk` takes it. The lock is held
// for the session's whole life, through the handler and the final save in run, and is released
// when the session is destroyed.
struct session {
    store st;
    store::lock lk;
    explicit session(const std::filesystem::path& dir) : st(dir), lk(st) {
        if (!lk.held()) die("cannot lock " + dir.string());
    }
    // check throws on any failure, so a returned record is always one that loaded.
    device_record load(const std::string& dev) {
        device_record rec;
        check(st.load(dev, rec), "loading device " + dev);
        return rec;
    }
};

// `list`: the names of the devices whose files read; each file that does not is named
// on standard error with what is wrong, and makes the exit status 1.
int list_devices(const store& st, std::ostream& out, std::ostream& err) {
    // `damaged` holds one message per device file that did not read. Those messages go to standard
    // error and set the status to 1, while the readable names still print.
    std::vector<std::string> names, damaged;
    check(device_manager::list_devices(st, false, names, damaged), "listing");
    for (const auto& n : names) out << n << "\n";
    for (const auto& d : damaged) err << "softkey: " << d << "\n";
    return damaged.empty() ? 0 : 1;
}

// The returned reference points into rec.apps, so it stays valid only until that vector next grows
// or shrinks.
app_record& app_of(device_record& rec, const std::string& name) {
    app_record* a = rec.find_app(name);
    if (!a) die("device " + printable(rec.name) + " has no application " + printable(name));
    return *a;
}

// The returned reference points into a.containers and has the same limit: it is valid only until
// that vector changes size.
container_record& container_of(app_record& a, const std::string& name) {
    container_record* c = a.find_container(name);
    if (!c) die("application " + printable(a.name) + " has no container " + printable(name));
    return *c;
}

bytes parse_hex(const std::string& hex, const char* what) {
    bytes b;
    if (!from_hex(hex, b)) die(std::string("bad hex for ") + what);
    return b;
}

// The file's bytes are tried as PEM first, and as DER through d2i_AutoPrivateKey only when PEM
// fails.
ossl_ptr<EVP_PKEY> read_private_key(const std::string& path) {
    std::string data = read_whole(path);
    ossl_ptr<BIO> bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    ossl_ptr<EVP_PKEY> owned(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                                 : nullptr);
    if (!owned) {
        const auto* p = reinterpret_cast<const unsigned char*>(data.data());
        owned.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(data.size())));
    }
    // The buffer held the private key, so it is wiped once both parsers are done with it. The
    // memory BIO only viewed the buffer and reads nothing more.
    OPENSSL_cleanse(data.data(), data.size());
    // Drops errors queued by a failed PEM attempt so they do not surface under a later OpenSSL
    // call.
    velmora::gmext::drain_openssl_errors(__func__);
    if (!owned) die("cannot read a private key from " + path);
    // Round trip through the key's own loader, which types SM2-curve keys as SM2.
    secure_bytes der;
    ossl_ptr<EVP_PKEY> loaded;
    check(crypto::to_pkcs8(owned.get(), der), "encoding the key");
    check(crypto::load_private(der, loaded), "loading the key");
    return loaded;
}

// Always yields DER. A PEM certificate is decoded and encoded again, and anything else is kept as
// given only if it already parses as a certificate.
bytes read_certificate(const std::string& path) {
    std::string data = read_whole(path);
    ossl_ptr<BIO> bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    ossl_ptr<X509> cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    velmora::gmext::drain_openssl_errors(__func__);
    if (cert) {
        bytes der;
        if (!velmora::encode_der(cert.get(), i2d_X509, der)) die("cannot encode the certificate");
        return der;
    }
    bytes der(data.begin(), data.end());
    if (!crypto::is_certificate(der.data(), der.size())) die("not a certificate: " + path);
    return der;
}

// What `write` puts into a memory BIO, to `out`; false when it fails.
template <typename Write>
bool write_pem(std::ostream& out, Write write) {
    // A memory BIO collects the whole PEM text, which is then copied to `out` in one write. If
    // `write` returns false, nothing reaches `out`.
    ossl_ptr<BIO> bio(BIO_new(BIO_s_mem()));
    if (!bio || !write(bio.get())) return false;
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    out.write(data, n);
    return true;
}

void write_pem_pubkey(EVP_PKEY* key, std::ostream& out) {
    bool ok = write_pem(out, [key](BIO* bio) { return PEM_write_bio_PUBKEY(bio, key) == 1; });
    if (!ok) die("cannot write the public key");
}

// Example: 3 tries left of 8 on an unchanged PIN prints "3/8 default", and a locked PIN adds "
// locked".
std::string pin_text(const pin_record& p) {
    return std::to_string(p.remaining) + "/" + std::to_string(p.max_retries) +
           (p.locked() ? " locked" : "") + (p.is_default ? " default" : "");
}

// Prints no PIN, key or file content. It shows only counts, sizes, rights and whether each slot
// has a key or a certificate.
void show_device(const device_record& d, std::ostream& out) {
    char rights[16];
    out << "device " << printable(d.name) << " serial=" << printable(d.serial)
        << " label=" << printable(d.label) << " present=" << (d.present ? "yes" : "no")
        << " generation=" << d.generation << " auth=" << d.auth_remaining << "/" << d.auth_max
        << " require_dev_auth=" << (d.require_dev_auth ? "yes" : "no")
        << " space=" << d.used_space() << "/" << d.total_space << "\n";
    for (const auto& a : d.apps) {
        std::snprintf(rights, sizeof rights, "0x%02X", a.create_file_rights);
        out << "  app " << printable(a.name) << " admin=" << pin_text(a.admin)
            << " user=" << pin_text(a.user) << " create_file_rights=" << rights << "\n";
        for (const auto& f : a.files) {
            char r[16], w[16];
            std::snprintf(r, sizeof r, "0x%02X", f.read_rights);
            std::snprintf(w, sizeof w, "0x%02X", f.write_rights);
            out << "    file " << printable(f.name) << " size=" << f.data.size() << " read=" << r
                << " write=" << w << "\n";
        }
        for (const auto& c : a.containers) {
            const char* type = c.type == CONTAINER_RSA   ? "RSA"
                               : c.type == CONTAINER_ECC ? "SM2"
                                                         : "empty";
            // Gives "key", "cert" or "key,cert", or "-" for an empty slot.
            auto slot = [](const key_slot& s) {
                std::string t = s.key.empty() ? "" : "key";
                if (!s.cert.empty()) t += t.empty() ? "cert" : ",cert";
                return t.empty() ? std::string("-") : t;
            };
            out << "    container " << printable(c.name) << " type=" << type
                << " sign=" << slot(c.sign) << " enc=" << slot(c.enc) << "\n";
        }
    }
}

// What a command needs before its handler runs.
enum class needs {
    nothing,        // no key folder (fault)
    new_store,      // the key's folder, made when missing, locked
    store,          // the key's folder, which must exist, locked
    device,         // and the device named by the first argument, loaded
    device_change,  // the same, saved again after the handler
};

// Holds one command's run. run sets `s` for every scope except nothing, and sets `d` only for
// device and device_change, leaving the others null.
struct context {
    std::string name;  // the command's name
    const args& a;
    std::ostream& out;  // results
    std::ostream& err;  // warnings
    session* s = nullptr;
    device_record* d = nullptr;
    int status = 0;  // the exit status of a command that completed (list: 1 for damage)

    // The index is not checked. Handlers read only below their row's min_args, which parse_command
    // has enforced, or test has_arg first; gen-key's min_args of 4 is what makes arg(3) valid
    // there.
    const std::string& arg(size_t i) const { return a.positional[i]; }
    bool has_arg(size_t i) const { return i < a.positional.size(); }
};

// An empty word still counts as a positional argument, so an empty name is caught here as a usage
// error.
const std::string& device_arg(const context& c) {
    if (c.arg(0).empty()) usage_error("empty device name");
    return c.arg(0);
}

// For every command that calls these helpers, the application name is the second argument and the
// container name the third.
app_record& app_arg(context& c) { return app_of(*c.d, c.arg(1)); }

container_record& container_arg(context& c) { return container_of(app_arg(c), c.arg(2)); }

// Needs no key folder. Each call appends "ENTRY CODE" plus the optional COUNT as one line, keeping
// lines written before. The stream state is tested after the writes, so a file that could not be
// opened or written fails the command.
void run_fault(context& c) {
    std::string path = env("VELMORA_SOFTKEY_FAULTS");
    if (path.empty()) die("VELMORA_SOFTKEY_FAULTS is not set");
    std::ofstream out(path, std::ios::app);
    out << c.arg(0) << " " << c.arg(1);
    if (c.has_arg(2)) out << " " << c.arg(2);
    out << "\n";
    if (!out) die("cannot write " + path);
}

// Status 1 means some device file did not read; the names that did read are still listed.
void run_list(context& c) { c.status = list_devices(c.s->st, c.out, c.err); }

// With no argument, every device in the store is shown. The first device that does not load ends
// the command with status 1, after the ones before it have printed.
void run_show(context& c) {
    std::vector<std::string> names;
    if (c.has_arg(0))
        names.push_back(c.arg(0));
    else
        check(c.s->st.list(names), "listing " + c.s->st.dir().string());
    for (const auto& n : names) show_device(c.s->load(n), c.out);
}

void run_create_device(context& c) {
    const std::string& dev_name = device_arg(c);
    const args& a = c.a;
    // A probe load tells three cases apart: the device exists, it is absent, or its file exists
    // but does not read.
    device_record probe;
    sar found = c.s->st.load(dev_name, probe);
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
        // Eight random bytes print as 16 uppercase hex characters, within the 32-byte serial
        // limit.
        uint8_t r[8];
        check(crypto::random_bytes(sizeof r, r), "random serial");
        for (uint8_t b : r) {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%02X", b);
            d.serial += buf;
        }
    }
    // --label-hex lets the label hold bytes that a command line cannot carry. It takes precedence
    // when both label options are given.
    if (a.has("--label-hex")) {
        bytes l = parse_hex(a.opt("--label-hex"), "--label-hex");
        d.label.assign(l.begin(), l.end());
    } else {
        d.label = a.opt("--label", "Velmora SoftKey");
    }
    d.manufacturer = a.opt("--manufacturer", "Velmora");
    d.issuer = a.opt("--issuer", "Velmora");
    // Checked after the defaults are filled in, so a value that is too long is refused whatever
    // its source.
    if (d.serial.size() > 32 || d.label.size() > 32 || d.manufacturer.size() > 64 ||
        d.issuer.size() > 64)
        die("serial and label hold at most 32 bytes, manufacturer and issuer 64");
    // --auth-key takes precedence over VELMORA_DEVICE_AUTH_KEY, and either value is read as hex.
    std::string auth = a.opt("--auth-key", env("VELMORA_DEVICE_AUTH_KEY"));
    if (auth.empty()) die("no --auth-key and no VELMORA_DEVICE_AUTH_KEY");
    d.auth_key = parse_hex(auth, "--auth-key");
    // Example: --auth-key 0102 passes as 2 bytes and is then padded with 14 zero bytes to 16.
    if (d.auth_key.empty() || d.auth_key.size() > 16) die("the auth key holds 1 to 16 bytes");
    d.auth_key.resize(16, 0);  // a shorter key is the SM4 key zero-padded, as callers pass it
    // GM/T 0016 keys refuse application management until the device is
    // authenticated; only a test key is made without that.
    d.require_dev_auth = !a.flag("--no-dev-auth");
    // Without --space, the device keeps device_record's own total_space.
    if (a.has("--space")) d.total_space = number(a.opt("--space"), "--space");
    // create-device saves the device itself, because run does not save after a new_store command.
    check(c.s->st.save(d), "saving device " + dev_name);
}

void run_delete_device(context& c) {
    const std::string& dev_name = device_arg(c);
    // Runs with only the store opened, so the device file is removed without being loaded first.
    check(c.s->st.remove(dev_name), "deleting device " + dev_name);
}

void run_presence(context& c) {
    bool insert = c.name == "insert-device";
    // The generation counts only the step from absent to present. Inserting a present device, or
    // removing one, leaves it unchanged.
    if (insert && !c.d->present) ++c.d->generation;
    c.d->present = insert;
}

void run_set_label(context& c) {
    device_record& d = *c.d;
    // The label comes either from --hex or from the second positional argument. Giving both or
    // neither is a usage error.
    if (c.a.has("--hex")) {
        if (c.has_arg(1)) usage_error("set-label takes a label or --hex, not both");
        bytes l = parse_hex(c.a.opt("--hex"), "--hex");
        d.label.assign(l.begin(), l.end());
    } else {
        if (!c.has_arg(1)) usage_error("set-label: missing label");
        d.label = c.arg(1);
    }
    // The limit is tested after the assignment, but a thrown error skips run's save, so a longer
    // label never reaches the store.
    if (d.label.size() > 32) die("the label holds at most 32 bytes");
}

void run_create_app(context& c) {
    device_record& d = *c.d;
    const std::string& name = c.arg(1);
    if (d.find_app(name)) die("device " + d.name + " has an application " + name + " already");
    // Each option takes precedence over its environment variable, for each PIN separately.
    std::string admin = c.a.opt("--admin-pin", env("VELMORA_DEVICE_ADMIN_PIN"));
    std::string user = c.a.opt("--user-pin", env("VELMORA_DEVICE_USER_PIN"));
    if (admin.empty() || user.empty())
        die("PINs come from --admin-pin/--user-pin or VELMORA_DEVICE_ADMIN_PIN/"
            "VELMORA_DEVICE_USER_PIN");
    // One retry count, 8 by default, serves both PINs.
    uint32_t retries = number(c.a.opt("--retries", "8"), "--retries");
    if (retries == 0 || retries > 15) die("retries must be 1 to 15");
    app_record app;
    app.name = name;
    app.create_file_rights =
        number(c.a.opt("--create-file-rights", "0xFF"), "--create-file-rights");
    // Both PINs are set on the local record before it joins the device, so a failure leaves d.apps
    // unchanged.
    check(pin_manager::set_pin(app.admin, admin.c_str(), retries), "admin PIN");
    check(pin_manager::set_pin(app.user, user.c_str(), retries), "user PIN");
    // The local copies of the PIN text are wiped once pin_manager has taken them.
    OPENSSL_cleanse(admin.data(), admin.size());
    OPENSSL_cleanse(user.data(), user.size());
    d.apps.push_back(std::move(app));
}

void run_delete_app(context& c) {
    const std::string& name = c.arg(1);
    // The lookup comes first so that a missing name is an error rather than a silent no-op of
    // erase_if.
    app_of(*c.d, name);
    std::erase_if(c.d->apps, [&](const app_record& x) { return x.name == name; });
}

void run_create_container(context& c) {
    app_record& app = app_arg(c);
    const std::string& name = c.arg(2);
    if (app.find_container(name))
        die("application " + app.name + " has a container " + name + " already");
    // The cap is container_manager::k_max_containers, and the message states it as 16.
    if (app.containers.size() >= container_manager::k_max_containers)
        die("application " + app.name + " holds 16 containers");
    container_record rec;
    rec.name = name;
    app.containers.push_back(std::move(rec));
}

void run_gen_key(context& c) {
    container_record& cont = container_arg(c);
    const std::string& kind = c.arg(3);
    // An unknown key kind is a usage error raised before any key is made, so the container is not
    // touched.
    secure_bytes der;
    if (kind == "sm2")
        check(crypto::generate_sm2(der), "generating");
    else if (kind == "rsa1024" || kind == "rsa2048")
        check(crypto::generate_rsa(kind == "rsa1024" ? 1024 : 2048, der), "generating");
    else
        usage_error("key kind must be sm2, rsa1024 or rsa2048, not " + kind);
    ossl_ptr<EVP_PKEY> key;
    check(crypto::load_private(der, key), "loading");
    // A generated key always goes to the signing slot; import-key is the only command here that
    // fills enc.
    check(container_manager::store_key(cont, true, key.get()), "storing the key");
}

void run_import_key(context& c) {
    container_record& cont = container_arg(c);
    bool sign = slot_flag(c.arg(3));
    ossl_ptr<EVP_PKEY> key = read_private_key(c.arg(4));
    // Only RSA keys are size-checked: 1024 and 2048 bits fit the 256-byte modulus field of the
    // interface records. Other key kinds are stored as read.
    if (crypto::kind_of(key.get()) == crypto::key_kind::rsa) {
        uint32_t bits = crypto::rsa_bits(key.get());
        if (bits != 1024 && bits != 2048) die("RSA keys of 1024 or 2048 bits only: " + c.arg(4));
    }
    check(container_manager::store_key(cont, sign, key.get()), "storing the key");
}

void run_import_cert(context& c) {
    container_record& cont = container_arg(c);
    bool sign = slot_flag(c.arg(3));
    key_slot& slot = cont.slot(sign);
    // The certificate replaces whatever the slot held, and it is kept even if the check below
    // warns.
    slot.cert = read_certificate(c.arg(4));
    // A certificate for another key is stored as asked (a key may be replaced
    // later), but said out loud: signatures would not verify against it.
    ossl_ptr<EVP_PKEY> key;
    const unsigned char* p = slot.cert.data();
    ossl_ptr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(slot.cert.size())));
    // Each condition guards the next. No stored key, a key that does not load, or a certificate
    // that does not parse skips the warning silently.
    if (!slot.key.empty() && crypto::load_private(slot.key, key) == SAR_OK && cert &&
        X509_check_private_key(cert.get(), key.get()) != 1)
        c.err << "softkey: warning: the certificate does not match the key of container "
              << cont.name << "\n";
    // Clears errors left by d2i_X509 or X509_check_private_key so they do not surface elsewhere.
    velmora::gmext::drain_openssl_errors(__func__);
}

void run_export_cert(context& c) {
    container_record& cont = container_arg(c);
    key_slot& slot = cont.slot(slot_flag(c.arg(3)));
    // Certificates are stored as DER, so each one is parsed again here only to be written out as
    // PEM.
    if (slot.cert.empty()) die("container " + cont.name + " has no " + c.arg(3) + " certificate");
    const unsigned char* p = slot.cert.data();
    ossl_ptr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(slot.cert.size())));
    bool ok = cert && write_pem(c.out, [&cert](BIO* bio) {
                  return PEM_write_bio_X509(bio, cert.get()) == 1;
              });
    if (!ok) die("cannot write the certificate");
}

void run_export_pubkey(context& c) {
    container_record& cont = container_arg(c);
    key_slot& slot = cont.slot(slot_flag(c.arg(3)));
    if (slot.key.empty()) die("container " + cont.name + " has no " + c.arg(3) + " key");
    ossl_ptr<EVP_PKEY> key;
    // The public key is derived from the stored private key, so a slot with only a certificate has
    // nothing to export.
    check(crypto::load_private(slot.key, key), "loading the key");
    write_pem_pubkey(key.get(), c.out);
}

void run_write_file(context& c) {
    device_record& d = *c.d;
    app_record& app = app_arg(c);
    const std::string& name = c.arg(2);
    // The 32-byte limit matches the FileName field of FILEATTRIBUTE.
    if (name.empty() || name.size() > 32) die("file names hold 1 to 32 bytes");
    std::string data = read_whole(c.arg(3));
    file_record f;
    f.name = name;
    // By default anyone may read (0xFF) and only the user account may write (0x10).
    f.read_rights = number(c.a.opt("--read-rights", "0xFF"), "--read-rights");
    f.write_rights = number(c.a.opt("--write-rights", "0x10"), "--write-rights");
    f.data.assign(data.begin(), data.end());
    // A file of the same name is dropped first, so a rewrite is measured without its old bytes.
    // For example, with 1000 bytes total and 900 used, 200 of them by the old file, 700 remain
    // used and a new 300-byte file fits.
    std::erase_if(app.files, [&](const file_record& x) { return x.name == name; });
    // The key's space limit holds for files written by the tool as for any other.
    uint32_t used = d.used_space();
    // Two tests are used so that no subtraction can wrap: total_space minus the size is computed
    // only once the size is known to be within total_space. The message clamps with std::min for
    // the same reason.
    if (f.data.size() > d.total_space || used > d.total_space - f.data.size())
        die("the file does not fit: " +
            std::to_string(d.total_space - std::min(used, d.total_space)) + " bytes free");
    // If the size test throws, the earlier erase is lost with the unsaved record, so the old file
    // stays in the store.
    app.files.push_back(std::move(f));
}

void run_read_file(context& c) {
    app_record& app = app_arg(c);
    file_record* f = app.find_file(c.arg(2));
    if (!f) die("application " + app.name + " has no file " + c.arg(2));
    // The bytes go out as stored, with no encoding and no final newline.
    c.out.write(reinterpret_cast<const char*>(f->data.data()),
                static_cast<std::streamsize>(f->data.size()));
}

// One row of k_commands. run reads scope and run, parse_command reads the argument fields, and
// usage_text reads the text fields.
struct command {
    const char* name;
    needs scope;
    void (*run)(context&);
    // The positional arguments by name ("|" between them), as a missing one is
    // reported; the first `min_args` are required, the rest may be left out.
    size_t min_args;
    // The name list also caps the count, so a row with three names refuses a fourth positional
    // argument.
    const char* arg_names;
    const char* synopsis;  // what follows the name in the usage
    const char* note;      // a short note for the usage, may be empty
    const char* options;   // options taking a value, space-separated
    const char* flags;     // options without a value
};

// Shared name lists for rows with the same leading arguments. Their order must match the positions
// the handlers read.
constexpr const char* k_dev_app = "device name|application name";
constexpr const char* k_dev_app_container = "device name|application name|container name";
constexpr const char* k_in_container = "device name|application name|container name|slot";

// clang-format off
const command k_commands[] = {
    {"create-device", needs::new_store, run_create_device, 1, "device name",
     "DEV [--serial TEXT] [--label TEXT | --label-hex HEX] [--manufacturer TEXT]\n"
     "                [--issuer TEXT] [--auth-key HEX] [--no-dev-auth] [--space BYTES]", "",
     "--serial --label --label-hex --manufacturer --issuer --auth-key --space", "--no-dev-auth"},
    {"delete-device", needs::store, run_delete_device, 1, "device name", "DEV", "", "", ""},
    {"remove-device", needs::device_change, run_presence, 1, "device name",
     "DEV", "pull the key: its open handles answer SAR_DEVICE_REMOVED", "", ""},
    {"insert-device", needs::device_change, run_presence, 1, "device name",
     "DEV", "put it back (handles from before stay dead)", "", ""},
    {"set-label", needs::device_change, run_set_label, 1, "device name|label",
     "DEV TEXT | set-label DEV --hex HEX", "", "--hex", ""},
    {"create-app", needs::device_change, run_create_app, 2, k_dev_app,
     "DEV APP [--admin-pin PIN] [--user-pin PIN] [--retries N] [--create-file-rights N]", "",
     "--admin-pin --user-pin --retries --create-file-rights", ""},
    {"delete-app", needs::device_change, run_delete_app, 2, k_dev_app, "DEV APP", "", "", ""},
    {"create-container", needs::device_change, run_create_container, 3, k_dev_app_container,
     "DEV APP CONTAINER", "", "", ""},
    {"gen-key", needs::device_change, run_gen_key, 4,
     "device name|application name|container name|key kind",
     "DEV APP CONTAINER sm2|rsa1024|rsa2048", "new signing key pair", "", ""},
    {"import-key", needs::device_change, run_import_key, 5,
     "device name|application name|container name|slot|key file",
     "DEV APP CONTAINER sign|enc KEYFILE", "PEM or DER private key", "", ""},
    {"import-cert", needs::device_change, run_import_cert, 5,
     "device name|application name|container name|slot|certificate file",
     "DEV APP CONTAINER sign|enc CERTFILE", "PEM or DER certificate", "", ""},
    {"export-pubkey", needs::device, run_export_pubkey, 4, k_in_container,
     "DEV APP CONTAINER sign|enc", "PEM public key on standard output", "", ""},
    {"export-cert", needs::device, run_export_cert, 4, k_in_container,
     "DEV APP CONTAINER sign|enc", "PEM certificate on standard output", "", ""},
    {"write-file", needs::device_change, run_write_file, 4,
     "device name|application name|file name|data file",
     "DEV APP FILE DATAFILE [--read-rights N] [--write-rights N]", "",
     "--read-rights --write-rights", ""},
    {"read-file", needs::device, run_read_file, 3, "device name|application name|file name",
     "DEV APP FILE", "raw bytes on standard output", "", ""},
    {"list", needs::store, run_list, 0, "", "", "device names, one a line", "", ""},
    {"show", needs::store, run_show, 0, "device name", "[DEV]", "state without secrets", "", ""},
    {"fault", needs::nothing, run_fault, 2, "entry point|code|count",
     "ENTRY CODE [COUNT|*]", "add a line to $VELMORA_SOFTKEY_FAULTS", "", ""},
};
// clang-format on

const command* find_command(const std::string& name) {
    // Matches the full name exactly; no abbreviation is accepted.
    for (const auto& c : k_commands)
        if (name == c.name) return &c;
    return nullptr;
}

std::string usage_text(const std::string& module_names) {
    std::string out =
        "usage: softkey [--module NAME] [--dir DIR] COMMAND ARGS...\n"
        "\n"
        "The key's folder is DIR, which must exist (create-device makes it), else the\n"
        "module's default (VELMORA_SOFTKEY_DIR_<module>, VELMORA_SOFTKEY_DIR,\n"
        "VELMORA_HOME/softkey/<module>). The module is NAME, else $VELMORA_SOFTKEY_MODULE,\n"
        "else " +
        std::string(k_default_module) + ". Modules: " + module_names +
        ".\n"
        "Exit status: 0 done, 1 failed, 2 the command line is not understood.\n"
        "\n"
        "commands:\n";
    // Notes start at this column of a row's last line. A line already that wide gets two spaces
    // before the note instead.
    constexpr size_t k_note_column = 53;
    for (const auto& c : k_commands) {
        std::string line = std::string("  ") + c.name;
        if (*c.synopsis) line += std::string(" ") + c.synopsis;
        if (*c.note) {
            // For a synopsis spanning two lines, as create-device's does, the width counts from
            // after the last newline, so the note lines up with the final line.
            size_t last = line.rfind('\n');
            size_t width = last == std::string::npos ? line.size() : line.size() - last - 1;
            line += width < k_note_column ? std::string(k_note_column - width, ' ') : "  ";
            line += c.note;
        }
        out += line + "\n";
    }
    return out;
}

// The arguments after the command's name, checked against its row.
args parse_command(const command& cmd, const std::vector<std::string>& argv, size_t from) {
    args a;
    for (size_t i = from; i < argv.size(); ++i) {
        const std::string& s = argv[i];
        // Only words that start with "--" and have something after it are options. A lone "--" or
        // a single-dash word is positional.
        if (s.size() > 2 && s.rfind("--", 0) == 0) {
            if (contains(cmd.flags, s)) {
                a.flags.insert(s);
            } else if (contains(cmd.options, s)) {
                if (i + 1 >= argv.size()) usage_error("option " + s + " needs a value");
                // The next word is taken as the value even if it begins with "--", so "--label
                // --space" sets the label to "--space".
                a.options[s] = argv[++i];
            } else {
                usage_error(std::string(cmd.name) + " has no option " + s);
            }
        } else {
            a.positional.push_back(s);
        }
    }
    // Splitting arg_names on "|" gives one name per position. An empty string gives none, so list
    // accepts no positional arguments.
    std::vector<std::string> names;
    std::istringstream in(cmd.arg_names);
    for (std::string n; std::getline(in, n, '|');) names.push_back(n);
    // Names the first missing argument: gen-key given two words reports "missing container name".
    if (a.positional.size() < cmd.min_args)
        usage_error(std::string(cmd.name) + ": missing " + names[a.positional.size()]);
    // A row's name list is its maximum, so show, with one name, refuses a second device.
    if (a.positional.size() > names.size())
        usage_error(std::string(cmd.name) + ": unexpected argument " +
                    printable(a.positional[names.size()]));
    return a;
}

// A named folder must be there: a mistyped --dir would otherwise answer an empty
// list, or scatter a new key folder; only create-device makes its folder.
void check_dir(const std::filesystem::path& dir, bool may_create) {
    // Called only for a --dir given on the command line. may_create lets a new_store command
    // accept a folder that does not exist yet.
    std::error_code ec;
    auto st = std::filesystem::status(dir, ec);
    if (!std::filesystem::exists(st)) {
        if (may_create) return;
        die("no such folder: " + dir.string());
    }
    if (!std::filesystem::is_directory(st)) die("not a folder: " + dir.string());
}

int run(const std::vector<std::string>& argv, const std::string& module_names, std::ostream& out,
        std::ostream& err) {
    // The module comes from --module, then this variable, then k_default_module. module_from
    // records which source won, so an unknown module's message names that source.
    std::string module = env("VELMORA_SOFTKEY_MODULE");
    const char* module_from = "VELMORA_SOFTKEY_MODULE";
    if (module.empty()) module = k_default_module;
    std::string dir_opt;
    size_t i = 0;
    // Global options come before the command. The first word that is not one of them, a lone "-"
    // included, is taken as the command name.
    for (; i < argv.size(); ++i) {
        const std::string& s = argv[i];
        // Help answers before the module is checked, so it works even when the module is unknown.
        if (s == "--help" || s == "-h") {
            out << usage_text(module_names);
            return 0;
        }
        if (s == "--module" || s == "--dir") {
            if (i + 1 >= argv.size()) usage_error("option " + s + " needs a value");
            (s == "--module" ? module : dir_opt) = argv[++i];
            if (s == "--module") module_from = "--module";
            if (s == "--dir" && dir_opt.empty()) usage_error("--dir needs a folder");
        } else if (s.size() > 1 && s[0] == '-') {
            usage_error("unknown option " + s + " (softkey --help lists the options)");
        } else {
            break;
        }
    }
    // A command line with no command prints the usage on the error stream and exits with status 2.
    if (i >= argv.size()) {
        err << usage_text(module_names);
        return k_exit_usage;
    }
    // The module must pass the name rule and also appear in module_names as a whole word.
    if (!valid_module_name(module) || !contains(module_names.c_str(), module))
        usage_error(std::string("unknown module ") + printable(module) + " (" + module_from +
                    "); the modules are " + module_names);
    const command* cmd = find_command(argv[i]);
    if (!cmd) {
        err << "softkey: unknown command " << printable(argv[i]) << "\n"
            << usage_text(module_names);
        return k_exit_usage;
    }
    args a = parse_command(*cmd, argv, i + 1);
    context c{cmd->name, a, out, err};
    // fault runs before any folder is chosen, so it needs neither a home folder nor --dir.
    if (cmd->scope == needs::nothing) {
        cmd->run(c);
        return 0;
    }
    std::filesystem::path dir;
    // Without --dir, the folder comes from default_state_dir and is not checked for existence
    // here.
    if (dir_opt.empty()) {
        dir = default_state_dir(module);
        if (dir.empty()) die("no folder for the key: no home folder and no --dir");
    } else {
        dir = dir_opt;
        check_dir(dir, cmd->scope == needs::new_store);
    }
    // The lock is taken before any load and is held until run returns.
    session s(dir);
    c.s = &s;
    // Store-level commands do their own saving, and only their status is returned.
    if (cmd->scope == needs::new_store || cmd->scope == needs::store) {
        cmd->run(c);
        return c.status;
    }
    const std::string& dev_name = device_arg(c);
    device_record d = s.load(dev_name);
    c.d = &d;
    cmd->run(c);
    // The device is saved only when the handler returned normally. A handler that threw leaves the
    // stored device as it was, so no half-done change is written.
    if (cmd->scope == needs::device_change) check(s.st.save(d), "saving device " + dev_name);
    return 0;
}

}  // namespace

// cli_error does not derive from std::exception, so the two handlers are distinct. Failures from
// the standard library or std::filesystem exit with status 1 and their what() text; exceptions of
// any other type are not caught here.
int run_softkey(const std::vector<std::string>& args, const std::string& module_names,
                std::ostream& out, std::ostream& err) {
    try {
        return run(args, module_names, out, err);
    } catch (const cli_error& e) {
        err << "softkey: " << e.text << "\n";
        return e.status;
    } catch (const std::exception& e) {
        err << "softkey: " << e.what() << "\n";
        return k_exit_failed;
    }
}

}  // namespace softkey
