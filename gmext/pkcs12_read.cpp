// The PKCS#12 reader; see pkcs12_read.h. The library's PKCS12_parse is not used: it
// takes the first key rather than the last, matches the certificate by key rather
// than by localKeyID, skips safes it cannot open, and takes the password as a C
// string, which a password with a zero byte would cut short.
#include "gmext/pkcs12_read.h"

#include <climits>
#include <memory>

#include "gmext/openssl_errors.h"

namespace velmora::gmext {
namespace {

// A password as the library's PKCS#12 calls take it: null with length 0 is "no
// password", a pointer with length 0 the empty text; the two derive different keys.
struct password_form {
    const char* data;
    int length;
};

// The bags of one safe: a data safe as it is, an encrypted one under the password;
// null for a safe of another type or one that does not open.
safe_bags unpack_safe(PKCS7* safe, const password_form& pass) {
    switch (OBJ_obj2nid(safe->type)) {
        case NID_pkcs7_data:
            return safe_bags(PKCS12_unpack_p7data(safe));
        case NID_pkcs7_encrypted:
            return safe_bags(PKCS12_unpack_p7encdata(safe, pass.data, pass.length));
        default:
            return nullptr;
    }
}

bool push(STACK_OF(X509) * list, ossl_ptr<X509>& cert) {
    if (!cert) return true;
    if (sk_X509_push(list, cert.get()) <= 0) return false;
    cert.release();  // the list owns it now
    return true;
}

// The DER of a key bag's PrivateKeyInfo into `der`, wiped when released.
bool encode_key(const PKCS8_PRIV_KEY_INFO* p8, secure_bytes& der) {
    if (p8 != nullptr && encode_der(p8, i2d_PKCS8_PRIV_KEY_INFO, der)) return true;
    drain_openssl_errors(__func__);
    return false;
}

pkcs12_status read_safes(STACK_OF(PKCS7) * safes, const password_form& pass, pkcs12_contents& out) {
    secure_bytes key;
    ossl_ptr<X509> cert;
    x509_stack_ptr others(sk_X509_new_null());
    if (!others) return pkcs12_status::malformed;
    for (int i = 0; i < sk_PKCS7_num(safes); ++i) {
        safe_bags bags = unpack_safe(sk_PKCS7_value(safes, i), pass);
        if (!bags) {
            drain_openssl_errors(__func__);
            return pkcs12_status::bad_password;
        }
        secure_bytes safe_key;
        ossl_ptr<X509> safe_cert;
        for (int j = 0; j < sk_PKCS12_SAFEBAG_num(bags.get()); ++j) {
            const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags.get(), j);
            switch (PKCS12_SAFEBAG_get_nid(bag)) {
                case NID_keyBag:
                    if (!encode_key(PKCS12_SAFEBAG_get0_p8inf(bag), safe_key))
                        return pkcs12_status::malformed;
                    break;
                case NID_pkcs8ShroudedKeyBag: {
                    ossl_ptr<PKCS8_PRIV_KEY_INFO> p8(
                        PKCS12_decrypt_skey(bag, pass.data, pass.length));
                    if (!p8) {
                        // Without a MAC this is where a wrong password shows: a key bag
                        // under another password is not a file without a key.
                        drain_openssl_errors(__func__);
                        return pkcs12_status::bad_password;
                    }
                    if (!encode_key(p8.get(), safe_key)) return pkcs12_status::malformed;
                    break;
                }
                case NID_certBag: {
                    // Bags of other certificate kinds give none and are passed over.
                    ossl_ptr<X509> c(PKCS12_SAFEBAG_get1_cert(bag));
                    if (!c) {
                        drain_openssl_errors(__func__);
                        break;
                    }
                    if (PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID) != nullptr)
                        std::swap(c, safe_cert);
                    if (!push(others.get(), c)) return pkcs12_status::malformed;
                    break;
                }
                default:
                    break;
            }
        }
        if (!safe_key.empty()) key = std::move(safe_key);
        if (safe_cert) {
            if (!push(others.get(), cert)) return pkcs12_status::malformed;
            cert = std::move(safe_cert);
        }
    }
    if (key.empty()) return pkcs12_status::no_key;
    const unsigned char* p = key.data();
    ossl_ptr<PKCS8_PRIV_KEY_INFO> p8(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(key.size())));
    ossl_ptr<EVP_PKEY> object(p8 ? EVP_PKCS82PKEY(p8.get()) : nullptr);
    if (!object) {
        drain_openssl_errors(__func__);
        return pkcs12_status::malformed;
    }
    out.key_der = std::move(key);
    out.key = std::move(object);
    out.cert = std::move(cert);
    out.ca = std::move(others);
    return pkcs12_status::ok;
}

}  // namespace

pkcs12_status read_decoded_pkcs12(PKCS12* pfx, std::string_view password, pkcs12_contents& out) {
    openssl_error_scope errors(__func__);
    out = pkcs12_contents{};
    if (pfx == nullptr) return pkcs12_status::malformed;
    if (password.size() > static_cast<size_t>(INT_MAX)) return pkcs12_status::bad_password;
    safe_list safes(PKCS12_unpack_authsafes(pfx));
    if (!safes) {
        drain_openssl_errors(__func__);
        return pkcs12_status::malformed;
    }
    const password_form given{password.empty() ? "" : password.data(),
                              static_cast<int>(password.size())};
    const password_form none{nullptr, 0};
    const password_form* const forms[] = {&given, password.empty() ? &none : nullptr};
    const bool has_mac = PKCS12_mac_present(pfx) == 1;
    pkcs12_status status = pkcs12_status::bad_password;
    for (const password_form* form : forms) {
        if (form == nullptr) break;
        if (has_mac && PKCS12_verify_mac(pfx, form->data, form->length) != 1) {
            drain_openssl_errors(__func__);
            continue;
        }
        status = read_safes(safes.get(), *form, out);
        // With a MAC the password is settled; without one, only a refusal tries the
        // other form of the empty password.
        if (has_mac || status != pkcs12_status::bad_password) break;
    }
    if (status != pkcs12_status::ok) out = pkcs12_contents{};
    return status;
}

pkcs12_status read_pkcs12(byte_view file, std::string_view password, pkcs12_contents& out) {
    openssl_error_scope errors(__func__);
    out = pkcs12_contents{};
    content_labels labels;
    bytes stock;
    if (file.size > static_cast<size_t>(LONG_MAX) || !relabel_pfx_to_stock(file, stock, labels))
        return pkcs12_status::not_pkcs12;
    const unsigned char* p = stock.data();
    ossl_ptr<PKCS12> pfx(d2i_PKCS12(nullptr, &p, static_cast<long>(stock.size())));
    // Bytes after the PFX are ignored, as both earlier readers of these files did:
    // callers hand over files that other tools padded.
    if (!pfx) {
        drain_openssl_errors(__func__);
        return pkcs12_status::not_pkcs12;
    }
    const pkcs12_status status = read_decoded_pkcs12(pfx.get(), password, out);
    if (status == pkcs12_status::ok) out.labels = labels;
    return status;
}

}  // namespace velmora::gmext
