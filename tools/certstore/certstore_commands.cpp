// The certstore commands; see certstore_commands.h.
#include "tools/certstore/certstore_commands.h"
#include "base/codecs.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <fcntl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>

#include "platform/capi/crypt_provider.h"
#include "gmext/ossl_ptr.h"
#include "platform/capi/provider_registry.h"
#include "platform/win/last_error.h"
#include "tools/certstore/pfx_transfer.h"
#include "tools/certstore/store_access.h"
#include "gmext/openssl_errors.h"

namespace velmora::certstore {

namespace {

// Options ("--name value", or "--name" alone for flags) and positional arguments.
struct parsed_args {
    std::map<std::string, std::string> options;
    std::vector<std::string> positional;
};

bool parse(const std::vector<std::string>& args, size_t from,
           const std::vector<std::string>& valued, const std::vector<std::string>& flags,
           parsed_args& out, std::string& error) {
    for (size_t i = from; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.rfind("--", 0) != 0 || a == "--") {
            out.positional.push_back(a);
            continue;
        }
        std::string name = a.substr(2);
        if (std::find(flags.begin(), flags.end(), name) != flags.end()) {
            out.options[name] = "1";
        } else if (std::find(valued.begin(), valued.end(), name) != valued.end()) {
            if (i + 1 >= args.size()) {
                error = "option " + a + " needs a value";
                return false;
            }
            out.options[name] = args[++i];
        } else {
            error = "unknown option " + a;
            return false;
        }
    }
    return true;
}

std::string opt(const parsed_args& p, const std::string& name, const std::string& fallback = {}) {
    auto it = p.options.find(name);
    return it == p.options.end() ? fallback : it->second;
}

bool read_file(const std::string& path, std::vector<uint8_t>& data) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// A file that holds a private key: created new (an existing file or a symbolic link
// at `path` is refused), readable by the owner only.
bool write_new_private_file(const std::string& path, const std::vector<uint8_t>& data,
                            std::string& error) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    bool ok = done == data.size() && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        ::unlink(path.c_str());
        error = "cannot write " + path;
    }
    return ok;
}

bool write_file(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(out);
}

// The password from --password-file or --password-env; empty when neither is given.
bool read_password(const parsed_args& p, secure_string& password, std::string& error) {
    wipe_string(password);
    if (p.options.count("password-env")) {
        const char* v = std::getenv(opt(p, "password-env").c_str());
        if (!v) {
            error = "environment variable " + opt(p, "password-env") + " is not set";
            return false;
        }
        password.assign(v);
        return true;
    }
    if (p.options.count("password-file")) {
        std::string path = opt(p, "password-file");
        secure_string line;
        std::istream* in = &std::cin;
        std::ifstream file;
        if (path != "-") {
            file.open(path);
            if (!file) {
                error = "cannot read the password file " + path;
                return false;
            }
            in = &file;
        }
        for (char c; in->get(c) && c != '\n';) line += c;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        password = std::move(line);
    }
    return true;
}

bool key_spec_of(const parsed_args& p, DWORD& spec, std::string& error) {
    std::string v = opt(p, "keyspec", "exchange");
    if (v == "exchange") {
        spec = AT_KEYEXCHANGE;
    } else if (v == "signature") {
        spec = AT_SIGNATURE;
    } else {
        error = "--keyspec is exchange or signature";
        return false;
    }
    return true;
}

// The certificates of a DER file or of every PEM certificate in a file.
bool certificates_in(const std::vector<uint8_t>& data, std::vector<std::vector<uint8_t>>& out) {
    out.clear();
    const unsigned char* p = data.data();
    ossl_ptr<X509> der(d2i_X509(nullptr, &p, static_cast<long>(data.size())));
    if (der && p == data.data() + data.size()) {
        out.push_back(data);
        return true;
    }
    velmora::gmext::drain_openssl_errors(__func__);
    ossl_ptr<BIO> bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    while (bio) {
        ossl_ptr<X509> x(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!x) break;
        unsigned char* buf = nullptr;
        int n = i2d_X509(x.get(), &buf);
        ossl_buffer owner(buf);
        if (n > 0) out.emplace_back(buf, buf + n);
    }
    velmora::gmext::drain_openssl_errors(__func__);
    return !out.empty();
}

std::string code_text(DWORD code) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", code);
    return buf;
}

int fail(std::ostream& err, const std::string& message, int status = k_exit_failed) {
    err << "certstore: " << message << "\n";
    return status;
}

const char* usage_text =
    "usage: certstore COMMAND ...\n"
    "  list [--store NAME]\n"
    "  add [--store NAME] FILE...\n"
    "  remove [--store NAME] THUMBPRINT\n"
    "  export [--store NAME] THUMBPRINT --out FILE [--pem]\n"
    "  create-container NAME [--provider P] [--keyspec exchange|signature] [--bits N]\n"
    "  containers [--provider P]\n"
    "  import-pfx FILE [--store NAME] [--container NAME] [--provider P] [--keyspec "
    "exchange|signature]\n"
    "             [--password-file FILE|- | --password-env VARIABLE]\n"
    "  export-pfx THUMBPRINT --out FILE [--store NAME] [--password-file FILE|- | --password-env "
    "VARIABLE]\n"
    "  providers | provider-add NAME [--type N] | provider-remove NAME\n";

int usage(std::ostream& err, const std::string& message) {
    if (!message.empty()) err << "certstore: " << message << "\n";
    err << usage_text;
    return k_exit_usage;
}

int help(std::ostream& out) {
    out << usage_text;
    return k_exit_ok;
}

}  // namespace

int run_certstore(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (args.empty()) return usage(err, "");
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") return help(out);
    const std::string& cmd = args[0];
    parsed_args p;
    std::string error;
    const std::vector<std::string> valued = {"store",         "out",          "provider",
                                             "keyspec",       "bits",         "container",
                                             "password-file", "password-env", "type"};
    if (!parse(args, 1, valued, {"pem"}, p, error)) return usage(err, error);
    std::string store = opt(p, "store", "MY");

    if (cmd == "list") {
        std::vector<listed_certificate> certs;
        if (!list_certificates(store, certs, error)) return fail(err, error);
        for (const auto& c : certs) {
            out << c.thumbprint << "\n  subject: " << c.subject << "\n  issuer:  " << c.issuer
                << "\n  serial:  " << c.serial << "\n  expires: " << c.not_after << "\n";
            if (c.link)
                out << "  key:     container \"" << c.link->container << "\" of \""
                    << c.link->provider << "\" ("
                    << (c.link->key_spec == AT_SIGNATURE ? "signature" : "exchange") << ")\n";
        }
        return k_exit_ok;
    }
    if (cmd == "add") {
        if (p.positional.empty()) return usage(err, "add needs a certificate file");
        for (const auto& file : p.positional) {
            std::vector<uint8_t> data;
            if (!read_file(file, data)) return fail(err, "cannot read " + file);
            std::vector<std::vector<uint8_t>> certs;
            if (!certificates_in(data, certs)) return fail(err, file + ": not a certificate");
            for (const auto& der : certs) {
                std::string thumb;
                if (!add_certificate(store, der, nullptr, thumb, error))
                    return fail(err, file + ": " + error);
                out << thumb << "\n";
            }
        }
        return k_exit_ok;
    }
    if (cmd == "remove") {
        if (p.positional.size() != 1) return usage(err, "remove needs one thumbprint");
        if (!remove_certificate(store, p.positional[0], error)) return fail(err, error);
        return k_exit_ok;
    }
    if (cmd == "export") {
        if (p.positional.size() != 1 || !p.options.count("out"))
            return usage(err, "export needs a thumbprint and --out");
        std::vector<uint8_t> der;
        std::optional<key_link> link;
        if (!find_certificate(store, p.positional[0], der, link, error)) return fail(err, error);
        if (p.options.count("pem")) {
            const unsigned char* q = der.data();
            ossl_ptr<X509> x(d2i_X509(nullptr, &q, static_cast<long>(der.size())));
            ossl_ptr<BIO> bio(BIO_new(BIO_s_mem()));
            if (!x || !bio || PEM_write_bio_X509(bio.get(), x.get()) != 1)
                return fail(err, "cannot write PEM");
            char* data = nullptr;
            long len = BIO_get_mem_data(bio.get(), &data);
            der.assign(data, data + len);
        }
        if (!write_file(opt(p, "out"), der)) return fail(err, "cannot write " + opt(p, "out"));
        return k_exit_ok;
    }
    if (cmd == "create-container") {
        if (p.positional.size() != 1) return usage(err, "create-container needs a name");
        DWORD spec = 0;
        if (!key_spec_of(p, spec, error)) return usage(err, error);
        unsigned long bits = 2048;
        try {
            bits = std::stoul(opt(p, "bits", "2048"));
        } catch (...) {
            return usage(err, "--bits needs a number");
        }
        std::u16string container = velmora::utf8_to_utf16(p.positional[0]);
        std::u16string provider =
            velmora::utf8_to_utf16(opt(p, "provider", capi::k_default_rsa_provider));
        capi::provider_info info;
        if (capi::find_provider(opt(p, "provider", capi::k_default_rsa_provider), info) != 0)
            return fail(err, "no such provider: " + opt(p, "provider"));
        HCRYPTPROV h = 0;
        if (!CryptAcquireContextW(&h, container.c_str(), provider.c_str(), info.type,
                                  CRYPT_NEWKEYSET))
            return fail(err, "cannot create container " + p.positional[0] + " (" +
                                 code_text(GetLastError()) + ")");
        HCRYPTKEY key = 0;
        bool ok = bits <= 16384 && CryptGenKey(h, spec, static_cast<DWORD>(bits) << 16, &key);
        DWORD code = GetLastError();
        if (key) CryptDestroyKey(key);
        CryptReleaseContext(h, 0);
        if (!ok) {
            CryptAcquireContextW(&h, container.c_str(), provider.c_str(), info.type,
                                 CRYPT_DELETEKEYSET);
            return fail(err, "cannot make the key (" + code_text(code) + ")");
        }
        out << p.positional[0] << "\n";
        return k_exit_ok;
    }
    if (cmd == "containers") {
        capi::provider_info info;
        if (capi::find_provider(opt(p, "provider", capi::k_default_rsa_provider), info) != 0)
            return fail(err, "no such provider: " + opt(p, "provider"));
        for (const auto& name : capi::list_containers(info)) out << name << "\n";
        return k_exit_ok;
    }
    if (cmd == "import-pfx") {
        if (p.positional.size() != 1) return usage(err, "import-pfx needs one file");
        pfx_import_request req;
        if (!read_file(p.positional[0], req.file))
            return fail(err, "cannot read " + p.positional[0]);
        if (!read_password(p, req.password, error)) return fail(err, error);
        if (!key_spec_of(p, req.key_spec, error)) return usage(err, error);
        req.store = store;
        req.container = opt(p, "container");
        req.provider = opt(p, "provider");
        pfx_import_result result;
        pfx_status st = import_pfx(req, result, error);
        wipe_string(req.password);
        if (st != pfx_status::ok)
            return fail(err, p.positional[0] + ": " + error,
                        st == pfx_status::bad_password ? k_exit_bad_password : k_exit_failed);
        out << result.thumbprint << "\n  container: " << result.container
            << "\n  provider:  " << result.provider << "\n";
        if (result.ca_certificates)
            out << "  " << result.ca_certificates << " further certificate(s) added to CA\n";
        return k_exit_ok;
    }
    if (cmd == "export-pfx") {
        if (p.positional.size() != 1 || !p.options.count("out"))
            return usage(err, "export-pfx needs a thumbprint and --out");
        // The file carries the private key: never under an empty password.
        if (!p.options.count("password-file") && !p.options.count("password-env"))
            return usage(err, "export-pfx needs --password-file or --password-env");
        secure_string password;
        if (!read_password(p, password, error)) return fail(err, error);
        if (password.empty()) return fail(err, "the export password is empty");
        std::vector<uint8_t> file;
        pfx_status st = export_pfx(store, p.positional[0], password, file, error);
        wipe_string(password);
        if (st != pfx_status::ok) return fail(err, error);
        if (!write_new_private_file(opt(p, "out"), file, error)) return fail(err, error);
        return k_exit_ok;
    }
    if (cmd == "providers") {
        for (const auto& prov : capi::installed_providers())
            out << prov.name << "\t" << prov.type << (prov.builtin ? "\tbuilt-in" : "") << "\n";
        return k_exit_ok;
    }
    if (cmd == "provider-add" || cmd == "provider-remove") {
        if (p.positional.size() != 1) return usage(err, cmd + " needs a provider name");
        DWORD code = 0;
        if (cmd == "provider-add") {
            unsigned long type = PROV_RSA_FULL;
            try {
                type = std::stoul(opt(p, "type", "1"));
            } catch (...) {
                return usage(err, "--type needs a number");
            }
            code = capi::install_provider(p.positional[0], static_cast<DWORD>(type));
        } else {
            code = capi::uninstall_provider(p.positional[0]);
        }
        if (code)
            return fail(err, cmd + " " + p.positional[0] + " failed (" + code_text(code) + ")");
        return k_exit_ok;
    }
    return usage(err, "unknown command " + cmd);
}

}  // namespace velmora::certstore
