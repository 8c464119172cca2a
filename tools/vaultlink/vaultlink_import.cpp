// vaultlink's command line and the PKCS#12 import; the SM2 key file goes to the USB
// key in vaultlink_usbkey.cpp.
#include "tools/vaultlink/vaultlink_import.h"

#include <openssl/err.h>
#include <openssl/pkcs12.h>

#include "core/codecs.h"
#include "gmext/ossl_ptr.h"
#include "platform/capi/provider_registry.h"
#include "base/secure_buffer.h"
#include "tools/certstore/pfx_transfer.h"
#include "tools/vaultlink/vaultlink_usbkey.h"
#include "gmext/openssl_errors.h"

namespace velmora::vaultlink {

namespace {

struct options {
    std::string container;
    std::string provider;
    secure_string password;
    secure_bytes key_file;
    bool has_password = false;
    bool has_key_file = false;
};

bool parse(const std::vector<std::string>& args, options& o, std::ostream& err) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a != "-c" && a != "-p" && a != "-d" && a != "-t") {
            err << "vaultlink: unknown argument (usage: vaultlink [-c CONTAINER] [-p PROVIDER] -d "
                   "PASSWORD -t KEYFILE)\n";
            return false;
        }
        if (i + 1 >= args.size()) {
            err << "vaultlink: " << a << " needs a value\n";
            return false;
        }
        const std::string& v = args[++i];
        if (a == "-c") {
            o.container = v;
        } else if (a == "-p") {
            o.provider = v;
        } else if (a == "-d") {
            o.password.assign(v.begin(), v.end());
            o.has_password = true;
        } else {
            std::string decoded = base64_decode(v);
            o.key_file.assign(decoded.begin(), decoded.end());
            wipe_memory(decoded.data(), decoded.size());
            o.has_key_file = true;
        }
    }
    if (!o.has_password || !o.has_key_file) {
        err << "vaultlink: -d and -t are required\n";
        return false;
    }
    if (o.key_file.empty()) {
        err << "vaultlink: the key file is not base64\n";
        return false;
    }
    return true;
}

// A PKCS#12 file decodes whole; anything else is taken for an SM2 key file.
bool is_pkcs12(const secure_bytes& file) {
    const unsigned char* p = file.data();
    ossl_ptr<PKCS12> p12(d2i_PKCS12(nullptr, &p, static_cast<long>(file.size())));
    velmora::gmext::drain_openssl_errors(__func__);
    return p12 && p == file.data() + file.size();
}

int import_pkcs12(const options& o, std::ostream& err) {
    certstore::pfx_import_request req;
    req.file.assign(o.key_file.begin(), o.key_file.end());
    req.password = o.password;
    req.container = o.container;
    req.provider = o.provider;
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
    certstore::pfx_status st = certstore::import_pfx(req, result, message);
    wipe_memory(req.file.data(), req.file.size());
    switch (st) {
        case certstore::pfx_status::ok:
            return k_exit_ok;
        case certstore::pfx_status::bad_password:
            err << "vaultlink: " << message << "\n";
            return k_exit_bad_password;
        case certstore::pfx_status::not_pkcs12:
        case certstore::pfx_status::unusable:
            err << "vaultlink: " << message << "\n";
            return k_exit_invalid_data;
        case certstore::pfx_status::failed:
            break;
    }
    err << "vaultlink: " << message << "\n";
    return k_exit_write_fault;
}

}  // namespace

int run_vaultlink(const std::vector<std::string>& args, std::ostream& err) {
    options o;
    if (!parse(args, o, err)) return k_exit_invalid_param;
    if (is_pkcs12(o.key_file)) return import_pkcs12(o, err);
    return import_sm2_key_file(o.container, o.provider, o.password, o.key_file, err);
}

}  // namespace velmora::vaultlink
