// vaultlink's command line and the PKCS#12 import; the SM2 key file goes to the USB
// key in vaultlink_usbkey.cpp.
#include "tools/vaultlink/vaultlink_import.h"
#include "gmext/openssl_errors.h"

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <unistd.h>

#include <cerrno>

#include "core/codecs.h"
#include "gmext/ossl_ptr.h"
#include "platform/capi/provider_registry.h"
#include "base/log_writer.h"
#include "base/secure_buffer.h"
#include "tools/certstore/pfx_transfer.h"
#include "tools/vaultlink/vaultlink_usbkey.h"

namespace velmora::vaultlink {

namespace {

// Filled by parse. The has_ flags record whether -d and -t were given at all, so an empty password
// given as "-d ''" still counts as present.
struct options {
    std::string container;
    std::string provider;
    secure_string password;
    secure_bytes key_file;
    bool has_password = false;
    bool has_key_file = false;
};

// Printed after an unknown argument and after a missing -d or -t, but not when an option lacks its
// value or the key file is empty.
constexpr const char* k_synopsis =
    "usage: vaultlink [-c CONTAINER] [-p PROVIDER] -d PASSWORD -t BASE64 (vaultlink --help)\n";

// The options that follow "-i" on standard input: each ended by a zero byte, read to
// the end of the input into wiped memory.
bool read_input_options(int fd, secure_string& input, std::vector<std::string_view>& args) {
    // Straight from the descriptor: a stream's buffer would keep a copy of the password.
    char chunk[4096];
    // Reads until end of input. A read interrupted by a signal is retried, and any other read
    // error fails the whole -i.
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        input.append(chunk, static_cast<size_t>(n));
    }
    // The last chunk's bytes, possibly the password, would otherwise stay on the stack.
    wipe_memory(chunk, sizeof chunk);
    // Every option must end with a zero byte, so the last byte must be zero. Empty input passes
    // and adds no options.
    if (!input.empty() && input.back() != '\0') return false;
    std::string_view rest(input.data(), input.size());
    while (!rest.empty()) {
        // Because the input ends with a zero byte, find always succeeds here. For example,
        // "-d\0pw\0" yields "-d", then "pw", then nothing is left. The views point into input, so
        // input must outlive args.
        const size_t end = rest.find('\0');
        args.push_back(rest.substr(0, end));
        rest.remove_prefix(end + 1);
    }
    return true;
}

bool parse(const std::vector<std::string_view>& args, options& o, std::ostream& err) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        // Only these four options exist. A value is consumed by the ++i below, so a value
        // beginning with '-' is taken as a value, not an option.
        if (a != "-c" && a != "-p" && a != "-d" && a != "-t") {
            // An option is named; a bare value is not shown, as it may be a password
            // or key bytes that lost their option.
            if (a.size() > 1 && a[0] == '-' && a.size() <= 32)
                err << "vaultlink: unknown option " << a << "\n";
            else
                err << "vaultlink: unknown argument " << i + 1
                    << " (not -c, -p, -d or -t; values follow their option)\n";
            // Only the synopsis is printed here; --help gives the full text.
            err << k_synopsis;
            return false;
        }
        // An option given as the last argument has nothing to take.
        if (i + 1 >= args.size()) {
            err << "vaultlink: " << a << " needs a value\n";
            return false;
        }
        // An option given again overwrites the earlier value, so options read through -i can
        // override ones on the command line and the reverse.
        const std::string_view v = args[++i];
        if (a == "-c") {
            o.container.assign(v);
        } else if (a == "-p") {
            o.provider.assign(v);
        } else if (a == "-d") {
            o.password.assign(v.begin(), v.end());
            o.has_password = true;
        } else {
            // A value that decodes to nothing leaves key_file empty, which is reported below as
            // "not base64".
            o.key_file = base64_decode_secret(v);
            o.has_key_file = true;
        }
    }
    // When both are missing, the message names -d.
    if (!o.has_password || !o.has_key_file) {
        err << "vaultlink: " << (o.has_password ? "-t" : "-d") << " is missing; -d and -t are "
            << "required\n"
            << k_synopsis;
        return false;
    }
    if (o.key_file.empty()) {
        err << "vaultlink: -t takes the key file in base64, not a file name; this is not base64\n";
        return false;
    }
    return true;
}

// A PKCS#12 file decodes whole; anything else is taken for an SM2 key file.
bool is_pkcs12(const secure_bytes& file) {
    // d2i_PKCS12 advances p past what it decoded. Requiring p to reach the end rejects data that
    // has trailing bytes after a valid PKCS#12.
    const unsigned char* p = file.data();
    ossl_ptr<PKCS12> p12(d2i_PKCS12(nullptr, &p, static_cast<long>(file.size())));
    // Clears the error queue left by a failed decode, tagged with this function's name, so later
    // errors do not inherit it.
    velmora::gmext::drain_openssl_errors(__func__);
    return p12 && p == file.data() + file.size();
}

// The code of import_pfx is vaultlink's own (pfx_transfer.h lists them).
result_code import_pkcs12(const options& o, std::ostream& err) {
    certstore::pfx_import_request req;
    req.file.assign(o.key_file.begin(), o.key_file.end());
    req.password = o.password;
    req.container = o.container;
    req.provider = o.provider;
    // The existence check runs only for a named container. With no name, import_pfx makes the name
    // itself. The check uses the default RSA provider when -p is absent and answers 80 before
    // anything is written.
    if (!o.container.empty()) {
        capi::provider_info prov;
        const std::string name = o.provider.empty() ? capi::k_default_rsa_provider : o.provider;
        if (capi::find_provider(name, prov) == 0 && capi::open_container(prov, o.container) == 0) {
            err << "vaultlink: the key container exists already\n";
            return k_exit_exists;
        }
    }
    certstore::pfx_import_result result;
    std::string message;
    const result_code rc = certstore::import_pfx(req, result, message);
    // Clears the request's own copy of the key file bytes once the import is done.
    wipe_memory(req.file.data(), req.file.size());
    // This code means a container made by the import is still there, so its name and provider go
    // to the log as well as to err.
    if (rc == k_exit_rollback_failed)
        report_left_container(result.container, result.provider, message, err);
    else if (rc != RESULT_OK)
        err << "vaultlink: " << message << "\n";
    return rc;
}

}  // namespace

void report_left_container(const std::string& container, const std::string& where,
                           const std::string& why, std::ostream& err) {
    err << "vaultlink: " << why << "\n";
    // Here the container gets a log line besides the err message.
    VELMORA_LOG_ERROR("import failed and left the key container \"%s\" of %s behind: %s",
                      container.c_str(), where.c_str(), why.c_str());
}

const char* usage_text() {
    return "usage: vaultlink [-c CONTAINER] [-p PROVIDER] -d PASSWORD -t BASE64\n"
           "       vaultlink [-c CONTAINER] [-p PROVIDER] -i   (-d and -t follow on standard\n"
           "                                                  input, each ended by a zero byte)\n"
           "       vaultlink --help\n"
           "\n"
           "Imports a key file with its certificate, as /csp/importcertstore hands it over:\n"
           "  -t BASE64     the key file itself in base64 without line breaks (not a file name):\n"
           "                a PKCS#12 file, or an SM2 key file\n"
           "  -d PASSWORD   the key file's password\n"
           "  -p PROVIDER   the service provider (default: the default RSA provider); an SM2\n"
           "                key file goes to the first USB key of the provider's module\n"
           "  -c CONTAINER  the key container to make (default: a new {GUID} name)\n"
           "A PKCS#12 certificate goes into the store MY, linked to the container.\n"
           "\n"
           "Exit status: 0 imported; 2 the command line is not understood; otherwise a Win32\n"
           "code, whose text the service shows: 5 the USB key refused the PIN or the import,\n"
           "13 the key file is unusable, 21 no USB key of the provider's module, 29 the store\n"
           "or the key could not be written, 80 the container exists, 86 wrong password,\n"
           "16 the import failed and its key container could not be removed (it is named),\n"
           "87 no USB-key module for the provider.\n";
}

bool is_help_request(const std::vector<std::string>& args) {
    // --help or -h counts only when it stands alone; among other options it is an unknown option,
    // which exits 2.
    return args.size() == 1 && (args[0] == "--help" || args[0] == "-h");
}

int run_vaultlink(const std::vector<std::string>& args, int input_fd, std::ostream& err) {
    options o;
    // "-i": the options after it come on standard input (the service's way, since a
    // command line is readable by every local user); the others stay where they are.
    std::vector<std::string_view> all;
    secure_string input;
    // The options read through -i are appended where -i stands, so options after -i can override
    // them.
    for (const std::string& a : args) {
        if (a != "-i") {
            all.push_back(a);
        } else if (!input.empty()) {
            err << "vaultlink: -i is given twice\n";
            return k_exit_usage;
        } else if (!read_input_options(input_fd, input, all)) {
            err << "vaultlink: the options on standard input cannot be read or are not ended by "
                   "a zero byte\n";
            return k_exit_usage;
        }
    }
    const bool parsed = parse(all, o, err);
    // Runs only after parse, because the views in all point into input. parse has already copied
    // the password and key bytes into o.
    wipe_string(input);
    if (!parsed) return k_exit_usage;
    // Anything that does not decode as a whole PKCS#12 goes to the SM2 path, which reports
    // undecodable data as 13.
    const result_code rc = is_pkcs12(o.key_file) ? import_pkcs12(o, err)
                                                 : import_sm2_key_file(o.container, o.provider,
                                                                       o.password, o.key_file, err);
    return static_cast<int>(rc);
}

}  // namespace velmora::vaultlink
