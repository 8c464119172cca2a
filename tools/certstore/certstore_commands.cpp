// The certstore commands; see certstore_commands.h. Each command is a row of
// k_commands (its arguments, the options it takes, its handler); the parsing, the
// refusals and the usage text come from the table, so a new command is one row.
#include "tools/certstore/certstore_commands.h"
#include "base/codecs.h"
#include "gmext/openssl_errors.h"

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
#include "base/errno_map.h"
#include "base/result_code.h"
#include "base/winerror.h"
#include "tools/certstore/pfx_transfer.h"
#include "tools/certstore/store_access.h"
#include "tools/certstore/system_text.h"

namespace velmora::certstore {

namespace {

// Options ("--name value", or "--name" alone for flags) and positional arguments.
struct parsed_args {
    // A flag is stored as "1", and a repeated option keeps only its last value because each
    // assignment overwrites the earlier one.
    std::map<std::string, std::string> options;
    // Holds every token that does not begin with "--", plus the bare "--", in command-line order.
    std::vector<std::string> positional;
};

// Failures here answer a code with `error` in words: the handlers print the words and
// end with their exit status; the codes say what failed to the functions between.

// The errno of a failed file call as a Win32 code; a call that set none still fails.
result_code errno_code() { return errno != 0 ? win32_from_errno(errno) : ERROR_GEN_FAILURE; }

// Parses from index `from` onward. Flags are matched before valued names, so a name in both lists
// is taken as a flag. A valued option takes the next token even when it begins with "--", so
// "--out --pem" sets out to "--pem". The first unknown option stops the parse and leaves `out`
// partly filled.
result_code parse(const std::vector<std::string>& args, size_t from,
                  const std::vector<std::string>& valued, const std::vector<std::string>& flags,
                  parsed_args& out, std::string& error) {
    for (size_t i = from; i < args.size(); ++i) {
        const std::string& a = args[i];
        // rfind at position 0 is a prefix test. "--" does not end option parsing: a later "--x" is
        // still read as an option.
        if (a.rfind("--", 0) != 0 || a == "--") {
            out.positional.push_back(a);
            continue;
        }
        std::string name = a.substr(2);
        if (std::find(flags.begin(), flags.end(), name) != flags.end()) {
            out.options[name] = "1";
        } else if (std::find(valued.begin(), valued.end(), name) != valued.end()) {
            // A valued option given as the last token has nothing to take, which is an error
            // rather than an empty value.
            if (i + 1 >= args.size()) {
                error = "option " + a + " needs a value";
                return ERROR_INVALID_PARAMETER;
            }
            out.options[name] = args[++i];
        } else {
            error = "unknown option " + a;
            return ERROR_INVALID_PARAMETER;
        }
    }
    return RESULT_OK;
}

// Answers `fallback` only when the option is absent. A present flag answers "1".
std::string opt(const parsed_args& p, const std::string& name, const std::string& fallback = {}) {
    auto it = p.options.find(name);
    return it == p.options.end() ? fallback : it->second;
}

// errno is cleared first so errno_code reports only the open's failure; an open that sets no errno
// still fails with ERROR_GEN_FAILURE. eof and fail are set by the normal end of the read, so only
// bad() marks a read error.
result_code read_file(const std::string& path, std::vector<uint8_t>& data) {
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) return errno_code();
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return in.bad() ? ERROR_GEN_FAILURE : RESULT_OK;
}

// A file that holds a private key: created new (an existing file or a symbolic link
// at `path` is refused), readable by the owner only.
result_code write_new_private_file(const std::string& path, const std::vector<uint8_t>& data,
                                   std::string& error) {
    // O_CREAT with O_EXCL refuses a path that already exists, and O_NOFOLLOW refuses a symbolic
    // link as the last component. The 0600 mode is still narrowed by the umask.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        // The code is taken from errno before the message is built, so it reflects the open call
        // itself.
        const result_code rc = errno_code();
        error = "cannot create " + path + ": " + std::strerror(errno);
        return rc;
    }
    size_t done = 0;
    while (done < data.size()) {
        // Short writes are continued from `done` and EINTR is retried. A zero return or any other
        // error leaves the loop with `done` short of the size.
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // fsync runs only when every byte was written. close is called first in the next expression,
    // so the descriptor is closed even when `ok` is already false, and a failed close also counts
    // as failure.
    bool ok = done == data.size() && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        ::unlink(path.c_str());
        // The partly written file has been unlinked above, so a failed export leaves no file
        // behind.
        error = "cannot write " + path;
        return ERROR_WRITE_FAULT;
    }
    return RESULT_OK;
}

// The stream is closed before its state is read: bytes still in its buffer are
// written only then, and a device that refuses them fails only there.
result_code write_file(const std::string& path, const std::vector<uint8_t>& data) {
    // trunc replaces any existing file at the path, unlike write_new_private_file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
    out.close();
    return out ? RESULT_OK : ERROR_WRITE_FAULT;
}

// The password from --password-file or --password-env; empty when neither is given.
result_code read_password(const parsed_args& p, secure_string& password, std::string& error) {
    // Wiping first means every error path returns an empty password. --password-env is checked
    // first, so it wins when both options are given.
    wipe_string(password);
    if (p.options.count("password-env")) {
        // A variable that is set but empty yields an empty password with RESULT_OK; only an unset
        // variable is an error.
        const char* v = std::getenv(opt(p, "password-env").c_str());
        if (!v) {
            error = "environment variable " + opt(p, "password-env") + " is not set";
            return ERROR_ENVVAR_NOT_FOUND;
        }
        password.assign(v);
        return RESULT_OK;
    }
    if (p.options.count("password-file")) {
        std::string path = opt(p, "password-file");
        secure_string line;
        std::istream* in = &std::cin;
        std::ifstream file;
        // "-" reads from standard input instead of opening a file.
        if (path != "-") {
            errno = 0;
            file.open(path);
            if (!file) {
                error = "cannot read the password file " + path;
                return errno_code();
            }
            in = &file;
        }
        // Reads one character at a time up to the first newline or end of input, so the text never
        // passes through an ordinary std::string. Only the first line counts.
        for (char c; in->get(c) && c != '\n';) line += c;
        // Drops a trailing CR so a file with CRLF endings works: "pw\r\n" yields "pw".
        if (!line.empty() && line.back() == '\r') line.pop_back();
        password = std::move(line);
    }
    return RESULT_OK;
}

result_code key_spec_of(const parsed_args& p, DWORD& spec, std::string& error) {
    // "exchange" is the default when --keyspec is absent; any other spelling is a usage error.
    std::string v = opt(p, "keyspec", "exchange");
    if (v == "exchange") {
        spec = AT_KEYEXCHANGE;
    } else if (v == "signature") {
        spec = AT_SIGNATURE;
    } else {
        error = "--keyspec is exchange or signature";
        return ERROR_INVALID_PARAMETER;
    }
    return RESULT_OK;
}

// The certificates of a DER file or of every PEM certificate in a file; ERROR_INVALID_DATA
// when it holds none.
result_code certificates_in(const std::vector<uint8_t>& data,
                            std::vector<std::vector<uint8_t>>& out) {
    // The whole buffer is first tried as one DER certificate. It is accepted only if d2i consumed
    // every byte: an 850-byte certificate followed by 50 more bytes leaves p short of the end and
    // falls through to PEM.
    out.clear();
    const unsigned char* p = data.data();
    ossl_ptr<X509> der(d2i_X509(nullptr, &p, static_cast<long>(data.size())));
    if (der && p == data.data() + data.size()) {
        out.push_back(data);
        return RESULT_OK;
    }
    // Clears the errors left by the failed DER attempt so they are not reported against the PEM
    // reads.
    velmora::gmext::drain_openssl_errors(__func__);
    ossl_ptr<BIO> bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    // Reads PEM certificates until one read fails, which also ends the loop at the end of the
    // data. `while (bio)` covers a failed buffer allocation. A certificate that cannot be
    // re-encoded is skipped.
    while (bio) {
        ossl_ptr<X509> x(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!x) break;
        std::vector<uint8_t> der_of_x;
        if (encode_der(x.get(), i2d_X509, der_of_x)) out.push_back(std::move(der_of_x));
    }
    // The read that ended the loop always leaves an error queued, so the queue is drained here.
    velmora::gmext::drain_openssl_errors(__func__);
    return out.empty() ? ERROR_INVALID_DATA : RESULT_OK;
}

// Prefixes "certstore: " and answers k_exit_failed unless another status is given.
int fail(std::ostream& err, const std::string& message, int status = k_exit_failed) {
    err << "certstore: " << message << "\n";
    return status;
}

// What a handler gets: its parsed arguments and the two output streams.
struct context {
    // Refers to the parsed_args owned by run_certstore and is valid only for the handler call.
    const parsed_args& p;
    std::ostream& out;
    std::ostream& err;
    // The --store value, or "MY" when absent.
    std::string store;

    // Unchecked indexing. Handlers call arg(0) only for commands whose min_args is 1, which
    // run_certstore has enforced before calling them.
    const std::string& arg(size_t i) const { return p.positional[i]; }
};

// Declared ahead because handlers call it before usage_text and the command table are defined.
int usage(std::ostream& err, const std::string& message);

// Stops at the first failure of list_certificates. Each certificate prints as an indented block,
// with a key line only when it is linked to a container.
int run_list(context& c) {
    std::string error;
    std::vector<listed_certificate> certs;
    if (list_certificates(c.store, certs, error) != RESULT_OK) return fail(c.err, error);
    for (const auto& cert : certs) {
        c.out << cert.thumbprint << "\n  subject: " << cert.subject
              << "\n  issuer:  " << cert.issuer << "\n  serial:  " << cert.serial
              << "\n  expires: " << cert.not_after << "\n";
        if (cert.link)
            c.out << "  key:     container \"" << cert.link->container << "\" of \""
                  << cert.link->provider << "\" ("
                  << (cert.link->key_spec == AT_SIGNATURE ? "signature" : "exchange") << ")\n";
    }
    return k_exit_ok;
}

// Files and their certificates are added in order, and the first failure stops the run.
// Certificates already added stay in the store, and their thumbprints have already been printed.
int run_add(context& c) {
    std::string error;
    for (const auto& file : c.p.positional) {
        std::vector<uint8_t> data;
        if (read_file(file, data) != RESULT_OK) return fail(c.err, "cannot read " + file);
        std::vector<std::vector<uint8_t>> certs;
        if (certificates_in(data, certs) != RESULT_OK)
            return fail(c.err, file + ": not a certificate");
        for (const auto& der : certs) {
            std::string thumb;
            if (add_certificate(c.store, der, nullptr, thumb, error) != RESULT_OK)
                return fail(c.err, file + ": " + error);
            c.out << thumb << "\n";
        }
    }
    return k_exit_ok;
}

int run_remove(context& c) {
    std::string error;
    if (remove_certificate(c.store, c.arg(0), error) != RESULT_OK) return fail(c.err, error);
    return k_exit_ok;
}

int run_export(context& c) {
    // --out is checked before the store is touched, so a missing option costs no lookup.
    if (!c.p.options.count("out")) return usage(c.err, "export needs --out FILE");
    std::string error;
    std::vector<uint8_t> der;
    std::optional<key_link> link;
    if (find_certificate(c.store, c.arg(0), der, link, error) != RESULT_OK)
        return fail(c.err, error);
    // With --pem the DER is re-encoded as PEM text in a memory BIO, and `der` is reused to hold
    // those text bytes.
    if (c.p.options.count("pem")) {
        const unsigned char* q = der.data();
        ossl_ptr<X509> x(d2i_X509(nullptr, &q, static_cast<long>(der.size())));
        ossl_ptr<BIO> bio(BIO_new(BIO_s_mem()));
        if (!x || !bio || PEM_write_bio_X509(bio.get(), x.get()) != 1)
            return fail(c.err, "cannot write PEM");
        char* data = nullptr;
        long len = BIO_get_mem_data(bio.get(), &data);
        // The data pointer points into the BIO's buffer, so the bytes are copied before the BIO is
        // freed.
        der.assign(data, data + len);
    }
    if (write_file(opt(c.p, "out"), der) != RESULT_OK)
        return fail(c.err, "cannot write " + opt(c.p, "out"));
    return k_exit_ok;
}

int run_create_container(context& c) {
    const parsed_args& p = c.p;
    std::string error;
    DWORD spec = 0;
    if (key_spec_of(p, spec, error) != RESULT_OK) return usage(c.err, error);
    unsigned long bits = 2048;
    try {
        // stoul reads a leading number and stops at the first non-digit, so "4096x" gives 4096.
        // Text with no number, or a value out of range, throws and becomes a usage error.
        bits = std::stoul(opt(p, "bits", "2048"));
    } catch (...) {
        return usage(c.err, "--bits needs a number");
    }
    std::u16string container = velmora::utf8_to_utf16(c.arg(0));
    std::u16string provider =
        velmora::utf8_to_utf16(opt(p, "provider", capi::k_default_rsa_provider));
    capi::provider_info info;
    if (capi::find_provider(opt(p, "provider", capi::k_default_rsa_provider), info) != 0)
        return fail(c.err, "no such provider: " + opt(p, "provider"));
    HCRYPTPROV h = 0;
    // CRYPT_NEWKEYSET creates the container and fails if it already exists.
    if (!CryptAcquireContextW(&h, container.c_str(), provider.c_str(), info.type, CRYPT_NEWKEYSET))
        return fail(c.err,
                    "cannot create container " + c.arg(0) + ": " + system_text(GetLastError()));
    HCRYPTKEY key = 0;
    // Sizes above 16384 are refused without calling CryptGenKey. The key length goes in the upper
    // 16 bits of the flags: 2048 << 16 is 0x08000000.
    bool ok = bits <= 16384 && CryptGenKey(h, spec, static_cast<DWORD>(bits) << 16, &key);
    // The code is read before CryptDestroyKey and CryptReleaseContext can overwrite the last
    // error. An oversized request reports NTE_BAD_FLAGS.
    DWORD code = bits <= 16384 ? GetLastError() : NTE_BAD_FLAGS;
    // Only the handle is destroyed. A generated key stays in the container.
    if (key) CryptDestroyKey(key);
    CryptReleaseContext(h, 0);
    if (!ok) {
        // Deletes the container just created, so a failed key generation leaves no empty container
        // behind.
        CryptAcquireContextW(&h, container.c_str(), provider.c_str(), info.type,
                             CRYPT_DELETEKEYSET);
        return fail(c.err,
                    "cannot make a key of " + std::to_string(bits) + " bits: " + system_text(code));
    }
    c.out << c.arg(0) << "\n";
    return k_exit_ok;
}

int run_containers(context& c) {
    capi::provider_info info;
    if (capi::find_provider(opt(c.p, "provider", capi::k_default_rsa_provider), info) != 0)
        return fail(c.err, "no such provider: " + opt(c.p, "provider"));
    for (const auto& name : capi::list_containers(info)) c.out << name << "\n";
    return k_exit_ok;
}

// Checks presence only, since parse already required a value for each of these options.
bool has_password_option(const parsed_args& p) {
    return p.options.count("password-file") || p.options.count("password-env");
}

int run_import_pfx(context& c) {
    const parsed_args& p = c.p;
    std::string error;
    pfx_import_request req;
    // The key spec is checked before the file is read, so a bad --keyspec is a usage error even if
    // the file is missing.
    if (key_spec_of(p, req.key_spec, error) != RESULT_OK) return usage(c.err, error);
    if (read_file(c.arg(0), req.file) != RESULT_OK) return fail(c.err, "cannot read " + c.arg(0));
    if (read_password(p, req.password, error) != RESULT_OK) return fail(c.err, error);
    req.store = c.store;
    req.container = opt(p, "container");
    req.provider = opt(p, "provider");
    pfx_import_result result;
    const result_code rc = import_pfx(req, result, error);
    // The password is wiped right after the import, whatever the import returned.
    wipe_string(req.password);
    // Without a password option the file was tried with the empty password; a file
    // that has one was not given it, which "wrong password" would misstate.
    if (rc == ERROR_INVALID_PASSWORD && !has_password_option(p))
        return fail(c.err, c.arg(0) +
                               ": no password was given and the file needs one "
                               "(--password-file FILE|- or --password-env VARIABLE)");
    if (rc != RESULT_OK) return fail(c.err, c.arg(0) + ": " + error);
    c.out << result.thumbprint << "\n  container: " << result.container
          << "\n  provider:  " << result.provider << "\n";
    // The count of extra certificates added to CA is printed only when it is nonzero.
    if (result.ca_certificates)
        c.out << "  " << result.ca_certificates << " further certificate(s) added to CA\n";
    return k_exit_ok;
}

int run_export_pfx(context& c) {
    const parsed_args& p = c.p;
    // Both option checks come before any password is read or any store is opened.
    if (!p.options.count("out")) return usage(c.err, "export-pfx needs --out FILE");
    // The file carries the private key: never under an empty password.
    if (!has_password_option(p))
        return usage(c.err, "export-pfx needs --password-file or --password-env");
    std::string error;
    secure_string password;
    if (read_password(p, password, error) != RESULT_OK) return fail(c.err, error);
    // Refuses an empty password even when it came from a file or variable, such as a file whose
    // first line is empty.
    if (password.empty()) return fail(c.err, "the export password is empty");
    std::vector<uint8_t> file;
    const result_code rc = export_pfx(c.store, c.arg(0), password, file, error);
    wipe_string(password);
    if (rc != RESULT_OK) return fail(c.err, error);
    // Goes through write_new_private_file, so an existing --out file is never overwritten.
    if (write_new_private_file(opt(p, "out"), file, error) != RESULT_OK) return fail(c.err, error);
    return k_exit_ok;
}

int run_providers(context& c) {
    for (const auto& prov : capi::installed_providers())
        c.out << prov.name << "\t" << prov.type << (prov.builtin ? "\tbuilt-in" : "") << "\n";
    return k_exit_ok;
}

int run_provider_add(context& c) {
    unsigned long type = PROV_RSA_FULL;
    try {
        // Defaults to "1", and a non-number is a usage error.
        type = std::stoul(opt(c.p, "type", "1"));
    } catch (...) {
        return usage(c.err, "--type needs a number");
    }
    // A nonzero return is the Win32 code of the failure, shown with the system's text.
    if (DWORD code = capi::install_provider(c.arg(0), static_cast<DWORD>(type)))
        return fail(c.err, "cannot add the provider " + c.arg(0) + ": " + system_text(code));
    return k_exit_ok;
}

int run_provider_remove(context& c) {
    if (DWORD code = capi::uninstall_provider(c.arg(0)))
        return fail(c.err, "cannot remove the provider " + c.arg(0) + ": " + system_text(code));
    return k_exit_ok;
}

// The maximum size_t, so the positional.size() > max_args check can never trigger for such a
// command.
constexpr size_t k_any = static_cast<size_t>(-1);

// One row per command. run_certstore checks the options, flags and argument counts from the row
// before calling `run`.
struct command {
    const char* name;
    const char* synopsis;  // what follows the name in the usage
    size_t min_args;       // positional arguments
    size_t max_args;       // k_any: no limit
    const char* options;   // options taking a value, space-separated, without "--"
    const char* flags;     // options without a value
    int (*run)(context&);
};

constexpr const char* k_password_options = "password-file password-env";

// clang-format off
const command k_commands[] = {
    {"list", "[--store NAME]", 0, 0, "store", "", run_list},
    {"add", "[--store NAME] FILE...", 1, k_any, "store", "", run_add},
    {"remove", "[--store NAME] THUMBPRINT", 1, 1, "store", "", run_remove},
    {"export", "[--store NAME] THUMBPRINT --out FILE [--pem]", 1, 1, "store out", "pem",
     run_export},
    {"create-container", "NAME [--provider P] [--keyspec exchange|signature] [--bits N]", 1, 1,
     "provider keyspec bits", "", run_create_container},
    {"containers", "[--provider P]", 0, 0, "provider", "", run_containers},
    {"import-pfx", "FILE [--store NAME] [--container NAME] [--provider P]\n"
     "             [--keyspec exchange|signature] [--password-file FILE|- | --password-env VARIABLE]",
     1, 1, "store container provider keyspec password-file password-env", "", run_import_pfx},
    {"export-pfx", "THUMBPRINT --out FILE [--store NAME]\n"
     "             --password-file FILE|- | --password-env VARIABLE",
     1, 1, "store out password-file password-env", "", run_export_pfx},
    {"providers", "", 0, 0, "", "", run_providers},
    {"provider-add", "NAME [--type N]", 1, 1, "type", "", run_provider_add},
    {"provider-remove", "NAME", 1, 1, "", "", run_provider_remove},
};
// clang-format on

const command* find_command(const std::string& name) {
    // Linear search by exact name; the first match wins.
    for (const auto& c : k_commands)
        if (name == c.name) return &c;
    return nullptr;
}

// Built from the table in table order, so each new row appears in the usage text without further
// edits.
std::string usage_text() {
    std::string text = "usage: certstore COMMAND ...\n";
    for (const auto& c : k_commands) {
        text += std::string("  ") + c.name;
        // An empty synopsis, as for providers, adds no trailing space.
        if (*c.synopsis) text += std::string(" ") + c.synopsis;
        text += "\n";
    }
    text +=
        "Passwords come from a file (\"-\": the first line of standard input) or a variable,\n"
        "never from an argument. Exit status: 0 done, 1 failed, 2 the command line is not\n"
        "understood.\n";
    return text;
}

int usage(std::ostream& err, const std::string& message) {
    // An empty message prints the usage alone. The status is k_exit_usage in every case.
    if (!message.empty()) err << "certstore: " << message << "\n";
    err << usage_text();
    return k_exit_usage;
}

// A known command used wrongly: its own usage line is enough.
int command_usage(const command& cmd, std::ostream& err, const std::string& message) {
    err << "certstore: " << message << "\nusage: certstore " << cmd.name << " " << cmd.synopsis
        << "\n";
    return k_exit_usage;
}

// Splits on whitespace. An empty string gives an empty list, so a row with "" accepts no options
// of that kind.
std::vector<std::string> words(const char* text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

}  // namespace

// The command name must come first. Options placed before it, as in "--store X list", are reported
// as an unknown command.
int run_certstore(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (args.empty()) return usage(err, "");
    // Help requests go to `out` with status 0, while an empty command line goes to `err` with
    // status 2.
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        out << usage_text();
        return k_exit_ok;
    }
    const command* cmd = find_command(args[0]);
    if (!cmd) return usage(err, "unknown command " + args[0]);
    parsed_args p;
    std::string error;
    if (parse(args, 1, words(cmd->options), words(cmd->flags), p, error) != RESULT_OK)
        return command_usage(*cmd, err, args[0] + ": " + error);
    if (p.positional.size() < cmd->min_args)
        return command_usage(*cmd, err, args[0] + ": missing arguments");
    // Names the first extra argument: "remove A B" reports "unexpected argument B", which is
    // positional[1].
    if (p.positional.size() > cmd->max_args)
        return command_usage(*cmd, err,
                             args[0] + ": unexpected argument " + p.positional[cmd->max_args]);
    // Every command gets "MY" as its store, even a command that does not take --store and never
    // uses the field.
    context c{p, out, err, opt(p, "store", "MY")};
    return cmd->run(c);
}

}  // namespace velmora::certstore
