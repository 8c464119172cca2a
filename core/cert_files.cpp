// Certificate files: PKCS#12 through the library's PKCS#12 functions, the SM2 key
// file through the templates of core/sm2_asn1.h and SM3/SM4 of the library.
#include "core/cert_files.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdint>
#include <mutex>
#include <vector>

#include "base/bounded_cache.h"
#include "core/file_helpers.h"
#include "gmext/gm_content_types.h"
#include "gmext/gm_objects.h"
#include "gmext/openssl_errors.h"
#include "gmext/ossl_ptr.h"
#include "gmext/sm2_keys.h"

namespace velmora {
namespace {

using gmext::byte_view;
using gmext::secure_bytes;

constexpr result_code k_invalid_password = HRESULT_FROM_WIN32(ERROR_INVALID_PASSWORD);

// Room of the SM2 key file's plaintext: a 32-byte scalar and one padding block.
constexpr size_t k_sm2_scalar_size = 32;
constexpr size_t k_sm2_max_ciphertext = k_sm2_scalar_size + 16;
// Iterations of both PKCS#12 encryptions and of the MAC; given explicitly because
// the library's defaults changed over its versions.
constexpr int k_pfx_iterations = 2048;

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// The library's PKCS#12 calls take the password as pointer and length; the empty
// password is passed as the empty text of length 0.
const char* password_data(std::string_view password) {
    return password.empty() ? "" : password.data();
}

bool fits_int(size_t n) { return n <= static_cast<size_t>(INT_MAX); }

// Key and IV of an SM2 key file: D = SM3(password || 00 00 00 01); IV = D[0..15],
// key = D[16..31].
bool derive_sm2_file_key(std::string_view password, secure_bytes& digest) {
    secure_bytes z(password.begin(), password.end());
    const uint8_t counter[4] = {0, 0, 0, 1};
    z.insert(z.end(), counter, counter + sizeof counter);
    digest.assign(EVP_MAX_MD_SIZE, 0);
    unsigned int length = 0;
    if (EVP_Digest(z.data(), z.size(), digest.data(), &length, EVP_sm3(), nullptr) != 1 ||
        length != 32) {
        gmext::drain_openssl_errors(__func__);
        return false;
    }
    digest.resize(length);
    return true;
}

// SM4-CBC with PKCS#7 padding under the key derived from `password`.
bool sm4_file_cipher(bool encrypt, std::string_view password, byte_view in, secure_bytes& out) {
    secure_bytes d;
    if (!derive_sm2_file_key(password, d) || !fits_int(in.size)) return false;
    ossl_ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_sm4_cbc(), nullptr, d.data() + 16, d.data(),
                                  encrypt ? 1 : 0) != 1) {
        gmext::drain_openssl_errors(__func__);
        return false;
    }
    out.assign(in.size + 16, 0);
    int n1 = 0;
    int n2 = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &n1, in.data, static_cast<int>(in.size)) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + n1, &n2) != 1) {
        gmext::drain_openssl_errors(__func__);
        return false;
    }
    out.resize(static_cast<size_t>(n1) + static_cast<size_t>(n2));
    return true;
}

// DER of a certificate appended to an empty `out`.
bool encode_cert(X509* cert, std::string& out) {
    if (encode_der(cert, i2d_X509, out)) return true;
    gmext::drain_openssl_errors(__func__);
    return false;
}

bool encode_pkcs8(const PKCS8_PRIV_KEY_INFO* p8, secure_bytes& out) {
    if (encode_der(p8, i2d_PKCS8_PRIV_KEY_INFO, out)) return true;
    gmext::drain_openssl_errors(__func__);
    return false;
}

using safe_bags = STACK_OF(PKCS12_SAFEBAG);
struct safe_bags_deleter {
    void operator()(safe_bags* p) const noexcept {
        sk_PKCS12_SAFEBAG_pop_free(p, PKCS12_SAFEBAG_free);
    }
};
struct authsafes_deleter {
    void operator()(STACK_OF(PKCS7) * p) const noexcept { sk_PKCS7_pop_free(p, PKCS7_free); }
};

// The bags of one safe: a data safe as it is, an encrypted one under the password.
std::unique_ptr<safe_bags, safe_bags_deleter> unpack_safe(PKCS7* safe, const char* pass,
                                                          int pass_length) {
    switch (OBJ_obj2nid(safe->type)) {
        case NID_pkcs7_data:
            return std::unique_ptr<safe_bags, safe_bags_deleter>(PKCS12_unpack_p7data(safe));
        case NID_pkcs7_encrypted:
            return std::unique_ptr<safe_bags, safe_bags_deleter>(
                PKCS12_unpack_p7encdata(safe, pass, pass_length));
        default:
            return nullptr;
    }
}

result_code write_pkcs12(std::string_view password, PKCS8_PRIV_KEY_INFO* p8, X509* cert,
                         std::string& file) {
    // The library's PKCS#12 builder takes the password as a C string: a zero byte
    // would protect the bags and the MAC under different passwords.
    if (password.find('\0') != std::string_view::npos) return SAR_INVALIDPARAMERR;
    ossl_ptr<EVP_PKEY> key(EVP_PKCS82PKEY(p8));
    if (!key) {
        gmext::drain_openssl_errors(__func__);
        return SAR_INVALIDPARAMERR;
    }
    // A terminated copy for the builder, wiped when released.
    secure_bytes pass(password.begin(), password.end());
    pass.push_back(0);
    const char* pass_text = reinterpret_cast<const char*>(pass.data());
    // The key-usage attribute holds the low eight bits of the certificate's key usage
    // (all bits when the certificate has no keyUsage extension). The builder refuses a
    // key that does not belong to the certificate and gives both bags a localKeyID.
    const int key_type = static_cast<int>(X509_get_key_usage(cert));
    ossl_ptr<PKCS12> p12(PKCS12_create(
        pass_text, nullptr, key.get(), cert, nullptr, NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
        NID_pbe_WithSHA1And40BitRC2_CBC, k_pfx_iterations, -1, key_type));
    if (!p12 || PKCS12_set_mac(p12.get(), pass_text, static_cast<int>(password.size()), nullptr, 0,
                               k_pfx_iterations, EVP_sha1()) != 1) {
        gmext::drain_openssl_errors(__func__);
        return SAR_FAIL;
    }
    if (!encode_der(p12.get(), i2d_PKCS12, file)) {
        gmext::drain_openssl_errors(__func__);
        return SAR_FAIL;
    }
    return RESULT_OK;
}

result_code write_sm2_key_file(std::string_view password, PKCS8_PRIV_KEY_INFO* p8, X509* cert,
                               std::string_view cert_der, std::string& file) {
    ossl_ptr<EVP_PKEY> decoded(EVP_PKCS82PKEY(p8));
    if (!decoded) gmext::drain_openssl_errors(__func__);
    // Only a key on the SM2 curve that belongs to the certificate goes in: a file
    // whose key its certificate never verifies would be of no use to anybody.
    ossl_ptr<EVP_PKEY> key = decoded ? gmext::as_sm2_key(decoded.get()) : nullptr;
    EVP_PKEY* cert_key = X509_get0_pubkey(cert);
    secure_bytes scalar;
    if (!key || cert_key == nullptr || !gmext::is_sm2_key(cert_key) ||
        X509_check_private_key(cert, key.get()) != 1 ||
        !gmext::key_private_scalar(key.get(), k_sm2_scalar_size, scalar)) {
        gmext::drain_openssl_errors(__func__);
        return SAR_INVALIDPARAMERR;
    }
    secure_bytes ciphertext;
    if (!sm4_file_cipher(true, password, scalar, ciphertext)) return SAR_FAIL;

    ossl_ptr<PKCS12_SM2> record(PKCS12_SM2_new());
    ossl_ptr<ASN1_OBJECT> sm2_data(OBJ_txt2obj(gmext::gm_oid(gmext::gm_object::sm2_data), 1));
    ossl_ptr<ASN1_OBJECT> sm4(OBJ_txt2obj(gmext::gm_oid(gmext::gm_object::sm4_bc), 1));
    ossl_ptr<ASN1_STRING> value(ASN1_OCTET_STRING_new());
    if (!record || !sm2_data || !sm4 || !value || !fits_int(cert_der.size()) ||
        ASN1_INTEGER_set(record->version, 1) != 1 ||
        SM2_PrivateKey_set_content_type(record->enc_data, sm2_data.get()) != 1 ||
        SM2_PrivateKey_set_algorithm(record->enc_data, sm4.get()) != 1 ||
        SM2_PrivateKey_set_enc_data(record->enc_data, ciphertext.data(),
                                    static_cast<int>(ciphertext.size())) != 1 ||
        ASN1_OCTET_STRING_set(value.get(), reinterpret_cast<const unsigned char*>(cert_der.data()),
                              static_cast<int>(cert_der.size())) != 1 ||
        X509_EXTENSION_set_object(record->extension, sm2_data.get()) != 1 ||
        X509_EXTENSION_set_critical(record->extension, 0) != 1 ||
        X509_EXTENSION_set_data(record->extension, value.get()) != 1) {
        gmext::drain_openssl_errors(__func__);
        return SAR_FAIL;
    }
    if (!encode_der(record.get(), i2d_PKCS12_SM2, file)) {
        gmext::drain_openssl_errors(__func__);
        return SAR_FAIL;
    }
    return RESULT_OK;
}

// The private key of an SM2 key file record, decrypted with `password`.
result_code decrypt_sm2_key(const PKCS12_SM2& record, std::string_view password,
                            ossl_ptr<EVP_PKEY>& key) {
    const ASN1_OCTET_STRING* enc = record.enc_data ? record.enc_data->enc_data : nullptr;
    if (enc == nullptr || static_cast<size_t>(ASN1_STRING_length(enc)) > k_sm2_max_ciphertext)
        return CORE_E_SM2_FILE_DECRYPT;
    secure_bytes plain;
    if (!sm4_file_cipher(false, password,
                         byte_view(ASN1_STRING_get0_data(enc), ASN1_STRING_length(enc)), plain) ||
        plain.size() != k_sm2_scalar_size)
        return CORE_E_SM2_FILE_DECRYPT;
    // Zero or a scalar beyond the order is no key: the password was wrong after all.
    key = gmext::sm2_key_from_scalar(plain);
    if (!key) {
        gmext::drain_openssl_errors(__func__);
        return CORE_E_SM2_FILE_DECRYPT;
    }
    return RESULT_OK;
}

// The record of an SM2 key file's text; line breaks and blanks may stand anywhere.
ossl_ptr<PKCS12_SM2> read_sm2_record(const std::string& file) {
    std::string text;
    keep_graphic_chars(file.data(), file.data() + file.size(), text);
    ossl_ptr<BIO> chain(BIO_new(BIO_f_base64()));
    BIO* mem = fits_int(text.size()) ? BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))
                                     : nullptr;
    if (!chain || mem == nullptr) {
        BIO_free(mem);
        gmext::drain_openssl_errors(__func__);
        return nullptr;
    }
    BIO_set_flags(chain.get(), BIO_FLAGS_BASE64_NO_NL);
    BIO_push(chain.get(), mem);
    ossl_ptr<PKCS12_SM2> record(d2i_PKCS12_SM2_bio(chain.get(), nullptr));
    if (!record) gmext::drain_openssl_errors(__func__);
    return record;
}

result_code load_soft_cert_bytes(const std::string& file, std::string_view password,
                                 std::string_view type, secure_bytes& key,
                                 std::string& certificate) {
    result_code rc;
    if (equals_ignoring_case(type, "sm2")) {
        ossl_ptr<PKCS12_SM2> record = read_sm2_record(file);
        if (!record) return CORE_E_SM2_FILE_DECODE;
        rc = decrypt_sm2_key_file(*record, password, key, certificate);
    } else {
        gmext::content_labels labels;
        ossl_ptr<PKCS12> pfx = gmext::decode_pkcs12(file, labels);
        if (!pfx) {
            gmext::drain_openssl_errors(__func__);
            return CRYPT_E_BAD_ENCODE;
        }
        rc = parse_pfx(pfx.get(), password, key, certificate);
    }
    if (rc != RESULT_OK) key.clear();
    return rc;
}

result_code open_pkcs12_file(const std::string& file, std::string_view password,
                             std::string_view type, soft_cert& opened) {
    secure_bytes key;
    std::string cert;
    const result_code rc = load_soft_cert_bytes(file, password, type, key, cert);
    if (rc != RESULT_OK) return rc;
    const unsigned char* k = key.data();
    ossl_ptr<PKCS8_PRIV_KEY_INFO> p8(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &k, static_cast<long>(key.size())));
    opened.key.reset(p8 ? EVP_PKCS82PKEY(p8.get()) : nullptr);
    const auto* c = reinterpret_cast<const unsigned char*>(cert.data());
    opened.cert.reset(d2i_X509(nullptr, &c, static_cast<long>(cert.size())));
    gmext::drain_openssl_errors(__func__);
    return RESULT_OK;
}

// The key straight from its scalar: no PKCS#8 to encode and decode again.
result_code open_sm2_key_file(const std::string& file, std::string_view password,
                              soft_cert& opened) {
    ossl_ptr<PKCS12_SM2> record = read_sm2_record(file);
    if (!record) return CORE_E_SM2_FILE_DECODE;
    const result_code rc = decrypt_sm2_key(*record, password, opened.key);
    if (rc != RESULT_OK) return rc;
    opened.cert = gmext::share(record->certificate);
    return RESULT_OK;
}

// Opened certificate files, so that signing again with the same file and password
// does not decode the file, decrypt its key and rebuild the key object each time
// (for an SM2 key file that costs more than the signature). An entry is found only
// by a keyed digest of the file kind, the password and the file's whole content:
// a changed file or another password never finds it, and a wrong password takes the
// full way to its own error. Keys stay inside the library's key objects, which wipe
// them when their last holder lets go; the digest key is random for each process and
// lives in wiped memory. At most k_max_opened_files entries, the least used go first.
using file_tag = std::array<unsigned char, 32>;
constexpr size_t k_max_opened_files = 16;

// What an opened file gave: its certificate and key (either may be absent).
struct opened_file {
    ossl_ptr<X509> cert;
    ossl_ptr<EVP_PKEY> key;
};
struct same_tag {
    bool operator()(const file_tag& a, const file_tag& b) const {
        return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
    }
};
using opened_file_cache = bounded_cache<file_tag, opened_file, same_tag>;

opened_file_cache& opened_files() {
    static auto* cache = new opened_file_cache(k_max_opened_files);  // used until exit
    return *cache;
}

// HMAC-SHA-256 under the process's digest key over the kind, the password (with its
// length first) and the file. False when it cannot be computed: nothing is kept then.
bool tag_of(bool sm2, std::string_view password, std::string_view file, file_tag& tag) {
    static const secure_bytes* const digest_key = [] {
        auto* k = new secure_bytes(32, 0);
        if (RAND_priv_bytes(k->data(), static_cast<int>(k->size())) != 1) {
            gmext::drain_openssl_errors(__func__);
            delete k;
            return static_cast<secure_bytes*>(nullptr);
        }
        return k;
    }();
    static EVP_MAC* const hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (digest_key == nullptr || hmac == nullptr) return false;
    ossl_ptr<EVP_MAC_CTX> ctx(EVP_MAC_CTX_new(hmac));
    char digest_name[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
        OSSL_PARAM_construct_end()};
    const unsigned char kind = sm2 ? 1 : 2;
    const uint64_t password_length = password.size();
    size_t length = 0;
    const bool ok =
        ctx && EVP_MAC_init(ctx.get(), digest_key->data(), digest_key->size(), params) == 1 &&
        EVP_MAC_update(ctx.get(), &kind, 1) == 1 &&
        EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(&password_length),
                       sizeof password_length) == 1 &&
        EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(password.data()),
                       password.size()) == 1 &&
        EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(file.data()),
                       file.size()) == 1 &&
        EVP_MAC_final(ctx.get(), tag.data(), &length, tag.size()) == 1 && length == tag.size();
    if (!ok) gmext::drain_openssl_errors(__func__);
    return ok;
}

}  // namespace

std::string& keep_graphic_chars(const char* from, const char* to, std::string& out) {
    for (const char* p = from; p != to; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c >= 0x21 && c <= 0x7E) out.push_back(static_cast<char>(c));
    }
    return out;
}

result_code decrypt_sm2_key_file(const PKCS12_SM2& record, std::string_view password,
                                 secure_bytes& key, std::string& certificate) {
    gmext::openssl_error_scope errors(__func__);
    ossl_ptr<EVP_PKEY> sm2;
    result_code rc = decrypt_sm2_key(record, password, sm2);
    if (rc != RESULT_OK) return rc;
    secure_bytes der;
    if (!gmext::sm2_key_to_pkcs8(sm2.get(), false, der)) {
        gmext::drain_openssl_errors(__func__);
        return CORE_E_SM2_FILE_DECRYPT;
    }
    if (record.certificate != nullptr) {
        std::string cert;
        if (!encode_cert(record.certificate, cert)) return CORE_E_SM2_FILE_DECRYPT;
        certificate = std::move(cert);
    }
    key = std::move(der);
    return RESULT_OK;
}

result_code parse_pfx(PKCS12* pfx, std::string_view password, secure_bytes& key,
                      std::string& certificate) {
    gmext::openssl_error_scope errors(__func__);
    if (pfx == nullptr || !fits_int(password.size())) return CORE_E_ASN1_DECODE;
    const char* pass = password_data(password);
    const int pass_length = static_cast<int>(password.size());
    // A file that carries a MAC must pass it: otherwise a certificate swapped into an
    // unencrypted safe would be handed out with somebody else's key. Tools write an
    // empty password either as the empty text or as no password at all.
    if (PKCS12_mac_present(pfx) == 1 && PKCS12_verify_mac(pfx, pass, pass_length) != 1) {
        gmext::drain_openssl_errors(__func__);
        if (!password.empty() || PKCS12_verify_mac(pfx, nullptr, 0) != 1) {
            gmext::drain_openssl_errors(__func__);
            return k_invalid_password;
        }
        pass = nullptr;
    }
    std::unique_ptr<STACK_OF(PKCS7), authsafes_deleter> safes(PKCS12_unpack_authsafes(pfx));
    if (!safes) {
        gmext::drain_openssl_errors(__func__);
        return CORE_E_ASN1_DECODE;
    }
    bool key_found = false;
    for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
        auto bags = unpack_safe(sk_PKCS7_value(safes.get(), i), pass, pass_length);
        if (!bags) {
            gmext::drain_openssl_errors(__func__);
            return k_invalid_password;
        }
        ossl_ptr<PKCS8_PRIV_KEY_INFO> safe_key;
        ossl_ptr<X509> safe_cert;
        for (int j = 0; j < sk_PKCS12_SAFEBAG_num(bags.get()); ++j) {
            const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags.get(), j);
            switch (PKCS12_SAFEBAG_get_nid(bag)) {
                case NID_pkcs8ShroudedKeyBag:
                    safe_key.reset(PKCS12_decrypt_skey(bag, pass, pass_length));
                    if (!safe_key) {
                        // The MAC may be absent: a key bag under another password is a
                        // wrong password, not a file without a key.
                        gmext::drain_openssl_errors(__func__);
                        return k_invalid_password;
                    }
                    break;
                case NID_certBag:
                    if (PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID) != nullptr) {
                        ossl_ptr<X509> cert(PKCS12_SAFEBAG_get1_cert(bag));
                        if (cert) safe_cert = std::move(cert);
                        gmext::drain_openssl_errors(__func__);
                    }
                    break;
                default:
                    break;
            }
        }
        if (safe_key) {
            secure_bytes der;
            if (!encode_pkcs8(safe_key.get(), der)) return CORE_E_ASN1_DECODE;
            key = std::move(der);
            key_found = true;
        }
        if (safe_cert) {
            std::string der;
            if (!encode_cert(safe_cert.get(), der)) return CORE_E_ASN1_DECODE;
            certificate = std::move(der);
        }
    }
    return key_found ? RESULT_OK : k_invalid_password;
}

result_code load_soft_cert(const std::string& path, std::string_view password,
                           std::string_view type, secure_bytes& key, std::string& certificate) {
    gmext::openssl_error_scope errors(__func__);
    std::string file;
    result_code rc = read_file(path, file);
    if (rc != RESULT_OK) return rc;
    return load_soft_cert_bytes(file, password, type, key, certificate);
}

result_code open_soft_cert(const std::string& path, std::string_view password,
                           std::string_view type, soft_cert& opened) {
    gmext::openssl_error_scope errors(__func__);
    // The file is read on every use, so every rule and error of read_file holds; only
    // its decoding is kept.
    std::string file;
    result_code rc = read_file(path, file);
    if (rc != RESULT_OK) return rc;
    const bool sm2 = equals_ignoring_case(type, "sm2");
    file_tag tag;
    const bool tagged = tag_of(sm2, password, file, tag);
    if (tagged && opened_files().find(tag, [&](const opened_file& f) {
            opened.cert = f.cert ? gmext::share(f.cert.get()) : nullptr;
            opened.key = f.key ? gmext::share(f.key.get()) : nullptr;
        }))
        return RESULT_OK;
    rc = sm2 ? open_sm2_key_file(file, password, opened)
             : open_pkcs12_file(file, password, type, opened);
    // Only a whole result is kept: a part missing may come from a passing failure.
    if (rc == RESULT_OK && tagged && opened.cert && opened.key)
        opened_files().keep(tag, {gmext::share(opened.cert.get()), gmext::share(opened.key.get())});
    return rc;
}

result_code make_pfx(std::string_view password, byte_view key, std::string_view certificate,
                     std::string& file) {
    gmext::openssl_error_scope errors(__func__);
    const auto* p = reinterpret_cast<const unsigned char*>(certificate.data());
    ossl_ptr<X509> cert(fits_int(certificate.size())
                            ? d2i_X509(nullptr, &p, static_cast<long>(certificate.size()))
                            : nullptr);
    if (!cert) {
        gmext::drain_openssl_errors(__func__);
        return SAR_INVALIDPARAMERR;
    }
    const unsigned char* k = key.data;
    ossl_ptr<PKCS8_PRIV_KEY_INFO> p8(
        fits_int(key.size) ? d2i_PKCS8_PRIV_KEY_INFO(nullptr, &k, static_cast<long>(key.size))
                           : nullptr);
    if (!p8) {
        gmext::drain_openssl_errors(__func__);
        return SAR_INVALIDPARAMERR;
    }
    // The certificate's own key decides the form, as everywhere in the GM/T layer:
    // the issuer's signature algorithm says nothing about the key inside.
    EVP_PKEY* cert_key = X509_get0_pubkey(cert.get());
    if (cert_key == nullptr) {
        gmext::drain_openssl_errors(__func__);
        return SAR_INVALIDPARAMERR;
    }
    if (gmext::is_rsa_key(cert_key)) return write_pkcs12(password, p8.get(), cert.get(), file);
    return write_sm2_key_file(password, p8.get(), cert.get(), certificate, file);
}

}  // namespace velmora
