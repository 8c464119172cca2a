// The route table. The order of the rows is the order of registration. Each row names
// its handler, its locks and its required parameters: the dispatcher checks the
// parameters in the order given, then takes the handler lock (crypto_lock or skf_lock)
// and holds it to the end of the handler, the reply included. The rows that name the
// device list reach the device layer through skf_route_scope, which takes
// device_list_lock after the handler lock; no other row may. The /crypto rows that
// reach a USB key say that the certificate list and the key operations take
// device_list_lock themselves. A last `true` marks a quick route.
#include "service/route_table.h"

#include <mutex>
#include <string>
#include <unordered_map>

// Headers declaring the route handlers:
#include "service/crypto_cert_routes.h"
#include "service/crypto_envelope_routes.h"
#include "service/crypto_sign_routes.h"
#include "service/csp_routes.h"
#include "service/skf_app_routes.h"
#include "service/skf_device_routes.h"
#include "service/skf_file_routes.h"
#include "service/skf_key_routes.h"
#include "service/skf_pin_routes.h"
#include "service/util_routes.h"

namespace velmora {
namespace {

// The lock columns: the handler lock, and where device_list_lock is taken.
constexpr route_locks k_no_lock{};
// crypto_lock; the work reaches no USB key.
constexpr route_locks k_crypto{route_lock::crypto, device_lock::none};
// crypto_lock; keys/ takes device_list_lock while the work reaches a USB key.
constexpr route_locks k_crypto_keys{route_lock::crypto, device_lock::keys};
// skf_lock; software only.
constexpr route_locks k_skf{route_lock::skf, device_lock::none};
// skf_lock; the handler uses the device layer.
constexpr route_locks k_skf_devices{route_lock::skf, device_lock::scope};
// The handler uses the device layer, without skf_lock.
constexpr route_locks k_devices_only{route_lock::none, device_lock::scope};

const std::array<route, k_route_count> k_routes = {{
    {"/util/b64encode", handle_util_b64encode, k_no_lock, {"data"}, true},
    {"/util/b64decode", handle_util_b64decode, k_no_lock, {"data"}, true},
    {"/util/genrspcode",
     handle_util_genrspcode,
     k_no_lock,
     {"sopin", "challenge", "userpin"},
     true},
    {"/util/getcertinfo", handle_util_getcertinfo, k_no_lock, {"cert"}, true},
    {"/skf/enumdev", handle_skf_enumdev, k_skf_devices, {"provider"}},
    {"/skf/devauth", handle_skf_devauth, k_skf_devices, {"provider", "devname", "authkey"}},
    {"/skf/devinitialize", handle_skf_devinitialize, k_skf_devices, {"provider", "devname"}},
    {"/skf/getdevstate", handle_skf_getdevstate, k_skf_devices, {"provider", "devname"}},
    {"/skf/getdevinfo", handle_skf_getdevinfo, k_skf_devices, {"provider", "devname"}},
    {"/skf/setlabel", handle_skf_setlabel, k_skf_devices, {"provider", "devname", "label"}},
    {"/skf/enumapplication", handle_skf_enumapplication, k_skf_devices, {"provider", "devname"}},
    {"/skf/createapplication",
     handle_skf_createapplication,
     k_skf_devices,
     {"provider", "devname", "appname"}},
    {"/skf/deleteapplication",
     handle_skf_deleteapplication,
     k_skf_devices,
     {"provider", "devname", "appname"}},
    {"/skf/verifypin", handle_skf_verifypin, k_skf_devices, {"provider", "devname", "pin"}},
    {"/skf/getpininfo", handle_skf_getpininfo, k_skf_devices, {"provider", "devname"}},
    {"/skf/changepin",
     handle_skf_changepin,
     k_skf_devices,
     {"provider", "devname", "oldpin", "newpin"}},
    {"/skf/unblockpin",
     handle_skf_unblockpin,
     k_skf_devices,
     {"provider", "devname", "newuserpin"}},
    {"/skf/clearsecurestate", handle_skf_clearsecurestate, k_skf_devices, {"provider", "devname"}},
    {"/skf/enumcontainer", handle_skf_enumcontainer, k_skf_devices, {"provider", "devname"}},
    {"/skf/getcontainertype",
     handle_skf_getcontainertype,
     k_devices_only,
     {"provider", "devname", "vecname"}},
    {"/skf/enumcertificate", handle_skf_enumcertificate, k_skf_devices, {"provider"}},
    {"/skf/createcontainer", handle_skf_createcontainer, k_skf_devices, {"provider", "devname"}},
    {"/skf/deletecontainer",
     handle_skf_deletecontainer,
     k_skf_devices,
     {"provider", "devname", "vecname"}},
    {"/skf/exportcertificate",
     handle_skf_exportcertificate,
     k_skf_devices,
     {"provider", "devname", "vecname", "sign"}},
    {"/skf/importextkeypair",
     handle_skf_importextkeypair,
     k_skf_devices,
     {"provider", "devname", "vecname", "sign", "prvKey"}},
    {"/skf/importcertificate",
     handle_skf_importcertificate,
     k_skf_devices,
     {"provider", "devname", "vecname", "sign", "cert"}},
    {"/skf/enumfiles", handle_skf_enumfiles, k_skf_devices, {"provider", "devname"}},
    {"/skf/writefile",
     handle_skf_writefile,
     k_skf_devices,
     {"provider", "devname", "fname", "data"}},
    {"/skf/readfile", handle_skf_readfile, k_skf_devices, {"provider", "devname"}},
    {"/skf/deletefile", handle_skf_deletefile, k_skf_devices, {"provider", "devname", "fname"}},
    {"/skf/genrandom", handle_skf_genrandom, k_skf_devices, {"provider", "devname", "length"}},
    {"/skf/genextsigncsr", handle_skf_genextsigncsr, k_skf, {"subject", "bitslen"}},
    {"/skf/genprvcert", handle_skf_genprvcert, k_no_lock, {"prvKey", "cert"}},
    {"/csp/getcsplist", handle_csp_getcsplist, k_no_lock},
    // Checks its parameters itself ("prvKey", "cert"); it takes no lock, and waits for
    // the import program (and the PIN dialog it may show) however long it runs.
    {.path = "/csp/importcertstore",
     .body = handle_csp_importcertstore,
     .locks = k_no_lock,
     .waits = true},
    {"/skf/gensignkeypair",
     handle_skf_gensignkeypair,
     k_skf_devices,
     {"provider", "devname", "vecname", "bitslen"}},
    {"/skf/importenckeypair",
     handle_skf_importenckeypair,
     k_skf_devices,
     {"provider", "devname", "vecname", "prvKey", "cert"}},
    {"/skf/exportpublickey",
     handle_skf_exportpublickey,
     k_skf_devices,
     {"provider", "devname", "vecname", "sign"}},
    {"/skf/digest", handle_skf_digest, k_skf_devices, {"provider", "data"}},
    {"/skf/mac", handle_skf_mac, k_skf_devices, {"provider", "devname", "symalgid", "key", "data"}},
    {"/skf/encrypt",
     handle_skf_encrypt,
     k_skf_devices,
     {"provider", "devname", "symalgid", "key", "data"}},
    {"/skf/decrypt",
     handle_skf_decrypt,
     k_skf_devices,
     {"provider", "devname", "symalgid", "key", "data"}},
    {"/skf/ukeyencrypt",
     handle_skf_ukeyencrypt,
     k_skf_devices,
     {"provider", "devname", "vecname", "sign", "plaintext"}},
    {"/skf/ukeydecrypt",
     handle_skf_ukeydecrypt,
     k_skf_devices,
     {"provider", "devname", "vecname", "sign", "ciphertext"}},
    {"/skf/ukeysigndata", handle_skf_ukeysigndata, k_skf_devices, {"provider", "data"}},
    {"/skf/gensigncsr",
     handle_skf_gensigncsr,
     k_skf_devices,
     {"provider", "devname", "vecname", "subject"}},
    {"/skf/ukeyverify", handle_skf_ukeyverify, k_skf_devices, {"provider", "data", "signature"}},
    {"/skf/pkcs7signdata",
     handle_skf_pkcs7signdata,
     k_skf_devices,
     {"provider", "devname", "vecname", "data"}},
    {"/skf/certlogin", handle_skf_certlogin, k_skf_devices, {"provider", "nonce"}},
    {"/crypto/setsm2csplist", handle_crypto_setsm2csplist, k_crypto, {"csplist"}},
    {"/crypto/selectcertificate", handle_crypto_selectcertificate, k_crypto_keys},
    {"/crypto/enumcertificate", handle_crypto_enumcertificate, k_crypto_keys},
    {"/crypto/getcertinfo", handle_crypto_getcertinfo, k_crypto, {"infotype"}},
    {"/crypto/signdatap1", handle_crypto_signdatap1, k_crypto_keys, {"sourcedata", "hashalg"}},
    {"/crypto/signdatap7", handle_crypto_signdatap7, k_crypto_keys, {"sourcedata", "hashalg"}},
    {"/crypto/signdatap1bysoftcert",
     handle_crypto_signdatap1bysoftcert,
     k_crypto,
     {"certfilename", "certpassword", "certtype", "sourcedata", "hashalg"}},
    {"/crypto/signdatap7bysoftcert",
     handle_crypto_signdatap7bysoftcert,
     k_crypto,
     {"certfilename", "certpassword", "certtype", "sourcedata", "hashalg"}},
    {"/crypto/verifydatasignaturep1",
     handle_crypto_verifydatasignaturep1,
     k_no_lock,
     {"signature", "sigtype", "sourcedata", "hashalg", "cert"}},
    {"/crypto/verifydatasignaturep7",
     handle_crypto_verifydatasignaturep7,
     k_no_lock,
     {"signature", "sigtype"}},
    {"/crypto/signfilep1", handle_crypto_signfilep1, k_crypto_keys, {"sourcefile", "hashalg"}},
    {"/crypto/signfilep7", handle_crypto_signfilep7, k_crypto_keys, {"sourcefile", "hashalg"}},
    {"/crypto/signfilep1bysoftcert",
     handle_crypto_signfilep1bysoftcert,
     k_crypto,
     {"certfilename", "certpassword", "certtype", "sourcefile", "hashalg"}},
    {"/crypto/signfilep7bysoftcert",
     handle_crypto_signfilep7bysoftcert,
     k_crypto,
     {"certfilename", "certpassword", "certtype", "sourcefile", "hashalg"}},
    {"/crypto/verifyfilesignaturep1",
     handle_crypto_verifyfilesignaturep1,
     k_no_lock,
     {"signature", "sigtype", "sourcefile", "hashalg", "cert"}},
    {"/crypto/verifyfilesignaturep7",
     handle_crypto_verifyfilesignaturep7,
     k_no_lock,
     {"signature", "sigtype", "sourcefile"}},
    {"/crypto/encdatacmsenvelope",
     handle_crypto_encdatacmsenvelope,
     k_crypto,
     {"sourcedata", "encryptalg"}},
    {"/crypto/encdatacmsenvelopebycert",
     handle_crypto_encdatacmsenvelopebycert,
     k_crypto,
     {"cert", "certtype", "sourcedata", "encryptalg"}},
    {"/crypto/decdatacmsenvelope",
     handle_crypto_decdatacmsenvelope,
     k_crypto_keys,
     {"envelope", "cmstype"}},
    {"/crypto/decdatacmsenvelopebysoftcert",
     handle_crypto_decdatacmsenvelopebysoftcert,
     k_crypto,
     {"certfilename", "certpassword", "envelope", "cmstype"}},
    {"/crypto/encfilecmsenvelope",
     handle_crypto_encfilecmsenvelope,
     k_crypto,
     {"sourcefile", "encryptalg", "encryptfile"}},
    {"/crypto/encfilecmsenvelopebycert",
     handle_crypto_encfilecmsenvelopebycert,
     k_crypto,
     {"cert", "certtype", "sourcefile", "encryptalg", "encryptfile"}},
    {"/crypto/decfilecmsenvelope",
     handle_crypto_decfilecmsenvelope,
     k_crypto_keys,
     {"encryptfile", "cmstype", "decryptfile"}},
    {"/crypto/decfilecmsenvelopebysoftcert",
     handle_crypto_decfilecmsenvelopebysoftcert,
     k_crypto,
     {"certfilename", "certpassword", "encryptfile", "cmstype", "decryptfile"}},
}};

// Paths compare without regard to ASCII case, and a lookup takes the path as sent: no
// lower-cased copy is made (every row's path is lower case).
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
struct ascii_case_hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const {
        size_t h = 14695981039346656037ull;  // FNV-1a
        for (char c : s) h = (h ^ static_cast<unsigned char>(ascii_lower(c))) * 1099511628211ull;
        return h;
    }
};
struct ascii_case_equal {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
        return true;
    }
};
using route_map = std::unordered_map<std::string, const route*, ascii_case_hash, ascii_case_equal>;

// Built empty before main runs and never destroyed: worker threads look routes up
// until the process ends.
route_map& routes() {
    static auto* map = new route_map;
    return *map;
}
[[maybe_unused]] const bool k_map_made = (routes(), true);

}  // namespace

std::span<const route> all_routes() { return k_routes; }

void register_routes() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (const route& r : k_routes) routes()[r.path] = &r;
    });
}

const route* find_route_entry(std::string_view path) {
    const route_map& map = routes();
    auto it = map.find(path);
    return it == map.end() ? nullptr : it->second;
}

size_t registered_route_count() { return routes().size(); }

}  // namespace velmora
