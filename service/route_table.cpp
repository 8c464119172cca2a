// The route table. The order of the rows is the order of registration; the lock
// column is the lock the handler takes (route_lock::crypto = crypto_lock,
// route_lock::skf = skf_lock) through a scoped_route_lock after its parameter checks;
// a last `true` marks a quick route.
// A row with a null handler is not registered and its path answers 404.
#include "service/route_table.h"

#include <array>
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

const std::array<route, k_route_count> k_routes = {{
    {"/util/b64encode", handle_util_b64encode, route_lock::none, true},
    {"/util/b64decode", handle_util_b64decode, route_lock::none, true},
    {"/util/genrspcode", handle_util_genrspcode, route_lock::none, true},
    {"/util/getcertinfo", handle_util_getcertinfo, route_lock::none, true},
    {"/skf/enumdev", handle_skf_enumdev, route_lock::skf},
    {"/skf/devauth", handle_skf_devauth, route_lock::skf},
    {"/skf/devinitialize", handle_skf_devinitialize, route_lock::skf},
    {"/skf/getdevstate", handle_skf_getdevstate, route_lock::skf},
    {"/skf/getdevinfo", handle_skf_getdevinfo, route_lock::skf},
    {"/skf/setlabel", handle_skf_setlabel, route_lock::skf},
    {"/skf/enumapplication", handle_skf_enumapplication, route_lock::skf},
    {"/skf/createapplication", handle_skf_createapplication, route_lock::skf},
    {"/skf/deleteapplication", handle_skf_deleteapplication, route_lock::skf},
    {"/skf/verifypin", handle_skf_verifypin, route_lock::skf},
    {"/skf/getpininfo", handle_skf_getpininfo, route_lock::skf},
    {"/skf/changepin", handle_skf_changepin, route_lock::skf},
    {"/skf/unblockpin", handle_skf_unblockpin, route_lock::skf},
    {"/skf/clearsecurestate", handle_skf_clearsecurestate, route_lock::skf},
    {"/skf/enumcontainer", handle_skf_enumcontainer, route_lock::skf},
    {"/skf/getcontainertype", handle_skf_getcontainertype, route_lock::none},
    {"/skf/enumcertificate", handle_skf_enumcertificate, route_lock::skf},
    {"/skf/createcontainer", handle_skf_createcontainer, route_lock::skf},
    {"/skf/deletecontainer", handle_skf_deletecontainer, route_lock::skf},
    {"/skf/exportcertificate", handle_skf_exportcertificate, route_lock::skf},
    {"/skf/importextkeypair", handle_skf_importextkeypair, route_lock::skf},
    {"/skf/importcertificate", handle_skf_importcertificate, route_lock::skf},
    {"/skf/enumfiles", handle_skf_enumfiles, route_lock::skf},
    {"/skf/writefile", handle_skf_writefile, route_lock::skf},
    {"/skf/readfile", handle_skf_readfile, route_lock::skf},
    {"/skf/deletefile", handle_skf_deletefile, route_lock::skf},
    {"/skf/genrandom", handle_skf_genrandom, route_lock::skf},
    {"/skf/genextsigncsr", handle_skf_genextsigncsr, route_lock::skf},
    {"/skf/genprvcert", handle_skf_genprvcert, route_lock::none},
    {"/csp/getcsplist", handle_csp_getcsplist, route_lock::none},
    {"/csp/importcertstore", handle_csp_importcertstore, route_lock::none},
    {"/skf/gensignkeypair", handle_skf_gensignkeypair, route_lock::skf},
    {"/skf/importenckeypair", handle_skf_importenckeypair, route_lock::skf},
    {"/skf/exportpublickey", handle_skf_exportpublickey, route_lock::skf},
    {"/skf/digest", handle_skf_digest, route_lock::skf},
    {"/skf/mac", handle_skf_mac, route_lock::skf},
    {"/skf/encrypt", handle_skf_encrypt, route_lock::skf},
    {"/skf/decrypt", handle_skf_decrypt, route_lock::skf},
    {"/skf/ukeyencrypt", handle_skf_ukeyencrypt, route_lock::skf},
    {"/skf/ukeydecrypt", handle_skf_ukeydecrypt, route_lock::skf},
    {"/skf/ukeysigndata", handle_skf_ukeysigndata, route_lock::skf},
    {"/skf/gensigncsr", handle_skf_gensigncsr, route_lock::skf},
    {"/skf/ukeyverify", handle_skf_ukeyverify, route_lock::skf},
    {"/skf/pkcs7signdata", handle_skf_pkcs7signdata, route_lock::skf},
    {"/skf/certlogin", handle_skf_certlogin, route_lock::skf},
    {"/crypto/setsm2csplist", handle_crypto_setsm2csplist, route_lock::crypto},
    {"/crypto/selectcertificate", handle_crypto_selectcertificate, route_lock::crypto},
    {"/crypto/enumcertificate", handle_crypto_enumcertificate, route_lock::crypto},
    {"/crypto/getcertinfo", handle_crypto_getcertinfo, route_lock::crypto},
    {"/crypto/signdatap1", handle_crypto_signdatap1, route_lock::crypto},
    {"/crypto/signdatap7", handle_crypto_signdatap7, route_lock::crypto},
    {"/crypto/signdatap1bysoftcert", handle_crypto_signdatap1bysoftcert, route_lock::crypto},
    {"/crypto/signdatap7bysoftcert", handle_crypto_signdatap7bysoftcert, route_lock::crypto},
    {"/crypto/verifydatasignaturep1", handle_crypto_verifydatasignaturep1, route_lock::none},
    {"/crypto/verifydatasignaturep7", handle_crypto_verifydatasignaturep7, route_lock::none},
    {"/crypto/signfilep1", handle_crypto_signfilep1, route_lock::crypto},
    {"/crypto/signfilep7", handle_crypto_signfilep7, route_lock::crypto},
    {"/crypto/signfilep1bysoftcert", handle_crypto_signfilep1bysoftcert, route_lock::crypto},
    {"/crypto/signfilep7bysoftcert", handle_crypto_signfilep7bysoftcert, route_lock::crypto},
    {"/crypto/verifyfilesignaturep1", handle_crypto_verifyfilesignaturep1, route_lock::none},
    {"/crypto/verifyfilesignaturep7", handle_crypto_verifyfilesignaturep7, route_lock::none},
    {"/crypto/encdatacmsenvelope", handle_crypto_encdatacmsenvelope, route_lock::crypto},
    {"/crypto/encdatacmsenvelopebycert", handle_crypto_encdatacmsenvelopebycert,
     route_lock::crypto},
    {"/crypto/decdatacmsenvelope", handle_crypto_decdatacmsenvelope, route_lock::crypto},
    {"/crypto/decdatacmsenvelopebysoftcert", handle_crypto_decdatacmsenvelopebysoftcert,
     route_lock::crypto},
    {"/crypto/encfilecmsenvelope", handle_crypto_encfilecmsenvelope, route_lock::crypto},
    {"/crypto/encfilecmsenvelopebycert", handle_crypto_encfilecmsenvelopebycert,
     route_lock::crypto},
    {"/crypto/decfilecmsenvelope", handle_crypto_decfilecmsenvelope, route_lock::crypto},
    {"/crypto/decfilecmsenvelopebysoftcert", handle_crypto_decfilecmsenvelopebysoftcert,
     route_lock::crypto},
}};

using route_map = std::unordered_map<std::string, const route*>;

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
        for (const route& r : k_routes)
            if (r.handler) routes()[r.path] = &r;
    });
}

const route* find_route_entry(std::string_view lower_path) {
    const route_map& map = routes();
    auto it = map.find(std::string(lower_path));
    return it == map.end() ? nullptr : it->second;
}

route_handler find_route(std::string_view lower_path) {
    const route* r = find_route_entry(lower_path);
    return r ? r->handler : nullptr;
}

size_t registered_route_count() { return routes().size(); }

}  // namespace velmora
