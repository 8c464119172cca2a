// The route table. To add a handler: include the header that declares it below and
// replace the `nullptr /* handle_... */` of its row by the handler's name. The order of
// the rows is the order of registration; the lock column is the lock the handler takes
// (route_lock::crypto = crypto_lock, route_lock::skf = skf_lock) with a
// scoped_handler_lock after its parameter checks.
#include "service/route_table.h"

#include <array>
#include <mutex>
#include <string>
#include <unordered_map>

// Headers declaring the route handlers:
#include "service/util_routes.h"

namespace velmora {
namespace {

const std::array<route, k_route_count> k_routes = {{
    {"/util/b64encode", handle_util_b64encode, route_lock::none},
    {"/util/b64decode", handle_util_b64decode, route_lock::none},
    {"/util/genrspcode", handle_util_genrspcode, route_lock::none},
    {"/util/getcertinfo", handle_util_getcertinfo, route_lock::none},
    {"/skf/enumdev", nullptr /* handle_skf_enumdev */, route_lock::skf},
    {"/skf/devauth", nullptr /* handle_skf_devauth */, route_lock::skf},
    {"/skf/devinitialize", nullptr /* handle_skf_devinitialize */, route_lock::skf},
    {"/skf/getdevstate", nullptr /* handle_skf_getdevstate */, route_lock::skf},
    {"/skf/getdevinfo", nullptr /* handle_skf_getdevinfo */, route_lock::skf},
    {"/skf/setlabel", nullptr /* handle_skf_setlabel */, route_lock::skf},
    {"/skf/enumapplication", nullptr /* handle_skf_enumapplication */, route_lock::skf},
    {"/skf/createapplication", nullptr /* handle_skf_createapplication */, route_lock::skf},
    {"/skf/deleteapplication", nullptr /* handle_skf_deleteapplication */, route_lock::skf},
    {"/skf/verifypin", nullptr /* handle_skf_verifypin */, route_lock::skf},
    {"/skf/getpininfo", nullptr /* handle_skf_getpininfo */, route_lock::skf},
    {"/skf/changepin", nullptr /* handle_skf_changepin */, route_lock::skf},
    {"/skf/unblockpin", nullptr /* handle_skf_unblockpin */, route_lock::skf},
    {"/skf/clearsecurestate", nullptr /* handle_skf_clearsecurestate */, route_lock::skf},
    {"/skf/enumcontainer", nullptr /* handle_skf_enumcontainer */, route_lock::skf},
    {"/skf/getcontainertype", nullptr /* handle_skf_getcontainertype */, route_lock::none},
    {"/skf/enumcertificate", nullptr /* handle_skf_enumcertificate */, route_lock::skf},
    {"/skf/createcontainer", nullptr /* handle_skf_createcontainer */, route_lock::skf},
    {"/skf/deletecontainer", nullptr /* handle_skf_deletecontainer */, route_lock::skf},
    {"/skf/exportcertificate", nullptr /* handle_skf_exportcertificate */, route_lock::skf},
    {"/skf/importextkeypair", nullptr /* handle_skf_importextkeypair */, route_lock::skf},
    {"/skf/importcertificate", nullptr /* handle_skf_importcertificate */, route_lock::skf},
    {"/skf/enumfiles", nullptr /* handle_skf_enumfiles */, route_lock::skf},
    {"/skf/writefile", nullptr /* handle_skf_writefile */, route_lock::skf},
    {"/skf/readfile", nullptr /* handle_skf_readfile */, route_lock::skf},
    {"/skf/deletefile", nullptr /* handle_skf_deletefile */, route_lock::skf},
    {"/skf/genrandom", nullptr /* handle_skf_genrandom */, route_lock::skf},
    {"/skf/genextsigncsr", nullptr /* handle_skf_genextsigncsr */, route_lock::skf},
    {"/skf/genprvcert", nullptr /* handle_skf_genprvcert */, route_lock::none},
    {"/csp/getcsplist", nullptr /* handle_csp_getcsplist */, route_lock::none},
    {"/csp/importcertstore", nullptr /* handle_csp_importcertstore */, route_lock::none},
    {"/skf/gensignkeypair", nullptr /* handle_skf_gensignkeypair */, route_lock::skf},
    {"/skf/importenckeypair", nullptr /* handle_skf_importenckeypair */, route_lock::skf},
    {"/skf/exportpublickey", nullptr /* handle_skf_exportpublickey */, route_lock::skf},
    {"/skf/digest", nullptr /* handle_skf_digest */, route_lock::skf},
    {"/skf/mac", nullptr /* handle_skf_mac */, route_lock::skf},
    {"/skf/encrypt", nullptr /* handle_skf_encrypt */, route_lock::skf},
    {"/skf/decrypt", nullptr /* handle_skf_decrypt */, route_lock::skf},
    {"/skf/ukeyencrypt", nullptr /* handle_skf_ukeyencrypt */, route_lock::skf},
    {"/skf/ukeydecrypt", nullptr /* handle_skf_ukeydecrypt */, route_lock::skf},
    {"/skf/ukeysigndata", nullptr /* handle_skf_ukeysigndata */, route_lock::skf},
    {"/skf/gensigncsr", nullptr /* handle_skf_gensigncsr */, route_lock::skf},
    {"/skf/ukeyverify", nullptr /* handle_skf_ukeyverify */, route_lock::skf},
    {"/skf/pkcs7signdata", nullptr /* handle_skf_pkcs7signdata */, route_lock::skf},
    {"/skf/certlogin", nullptr /* handle_skf_certlogin */, route_lock::skf},
    {"/crypto/setsm2csplist", nullptr /* handle_crypto_setsm2csplist */, route_lock::crypto},
    {"/crypto/selectcertificate", nullptr /* handle_crypto_selectcertificate */, route_lock::crypto},
    {"/crypto/enumcertificate", nullptr /* handle_crypto_enumcertificate */, route_lock::crypto},
    {"/crypto/getcertinfo", nullptr /* handle_crypto_getcertinfo */, route_lock::crypto},
    {"/crypto/signdatap1", nullptr /* handle_crypto_signdatap1 */, route_lock::crypto},
    {"/crypto/signdatap7", nullptr /* handle_crypto_signdatap7 */, route_lock::crypto},
    {"/crypto/signdatap1bysoftcert", nullptr /* handle_crypto_signdatap1bysoftcert */, route_lock::crypto},
    {"/crypto/signdatap7bysoftcert", nullptr /* handle_crypto_signdatap7bysoftcert */, route_lock::crypto},
    {"/crypto/verifydatasignaturep1", nullptr /* handle_crypto_verifydatasignaturep1 */, route_lock::none},
    {"/crypto/verifydatasignaturep7", nullptr /* handle_crypto_verifydatasignaturep7 */, route_lock::none},
    {"/crypto/signfilep1", nullptr /* handle_crypto_signfilep1 */, route_lock::crypto},
    {"/crypto/signfilep7", nullptr /* handle_crypto_signfilep7 */, route_lock::crypto},
    {"/crypto/signfilep1bysoftcert", nullptr /* handle_crypto_signfilep1bysoftcert */, route_lock::crypto},
    {"/crypto/signfilep7bysoftcert", nullptr /* handle_crypto_signfilep7bysoftcert */, route_lock::crypto},
    {"/crypto/verifyfilesignaturep1", nullptr /* handle_crypto_verifyfilesignaturep1 */, route_lock::none},
    {"/crypto/verifyfilesignaturep7", nullptr /* handle_crypto_verifyfilesignaturep7 */, route_lock::none},
    {"/crypto/encdatacmsenvelope", nullptr /* handle_crypto_encdatacmsenvelope */, route_lock::crypto},
    {"/crypto/encdatacmsenvelopebycert", nullptr /* handle_crypto_encdatacmsenvelopebycert */, route_lock::crypto},
    {"/crypto/decdatacmsenvelope", nullptr /* handle_crypto_decdatacmsenvelope */, route_lock::crypto},
    {"/crypto/decdatacmsenvelopebysoftcert", nullptr /* handle_crypto_decdatacmsenvelopebysoftcert */, route_lock::crypto},
    {"/crypto/encfilecmsenvelope", nullptr /* handle_crypto_encfilecmsenvelope */, route_lock::crypto},
    {"/crypto/encfilecmsenvelopebycert", nullptr /* handle_crypto_encfilecmsenvelopebycert */, route_lock::crypto},
    {"/crypto/decfilecmsenvelope", nullptr /* handle_crypto_decfilecmsenvelope */, route_lock::crypto},
    {"/crypto/decfilecmsenvelopebysoftcert", nullptr /* handle_crypto_decfilecmsenvelopebysoftcert */, route_lock::crypto},
}};

using route_map = std::unordered_map<std::string, route_handler>;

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
            if (r.handler) routes()[r.path] = r.handler;
    });
}

route_handler find_route(std::string_view lower_path) {
    const route_map& map = routes();
    auto it = map.find(std::string(lower_path));
    return it == map.end() ? nullptr : it->second;
}

size_t registered_route_count() { return routes().size(); }

}  // namespace velmora
