// Raw and PKCS#7 signatures over the GM/T layer: SM2 signatures get the default
// identity there (gmext/gm_sign.h), PKCS#7 signers and their checks are
// gmext/pkcs7_signer.h, and the GM/T content types come in and go out through
// gmext/gm_content_types.h.
#include "keys/signatures.h"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <climits>
#include <functional>
#include <vector>

#include "core/cert_files.h"
#include "core/cert_info.h"
#include "keys/cert_list.h"
#include "core/codecs.h"
#include "core/file_helpers.h"
#include "core/given_cert.h"
#include "keys/private_key_ops.h"
#include "core/soft_keys.h"
#include "gmext/gm_content_types.h"
#include "gmext/gm_sign.h"
#include "gmext/openssl_errors.h"
#include "gmext/ossl_ptr.h"
#include "gmext/pkcs7_signer.h"
#include "gmext/sm2_keys.h"

namespace velmora {
namespace {

// Key and signature kinds ("SM2", "RSA") are compared without regard to case.
bool is_kind(std::string_view text, std::string_view kind) {
    if (text.size() != kind.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto a = static_cast<unsigned char>(text[i]);
        const auto b = static_cast<unsigned char>(kind[i]);
        if ((a >= 'a' && a <= 'z' ? a - 32 : a) != (b >= 'a' && b <= 'z' ? b - 32 : b))
            return false;
    }
    return true;
}

// What a signature covers: bytes in memory, or the rest of an open file read piece by
// piece as the digest takes it, so that a large file is never in memory whole.
struct content_source {
    std::string_view data;
    file_reader* file = nullptr;
    // The code of a read that failed: the answer of the operation, as when the whole
    // file was read first.
    result_code read_error = RESULT_OK;

    // Hands the content to `take` in order; false when it was not all handed over
    // (read_error says whether reading failed).
    bool feed(const std::function<bool(gmext::byte_view)>& take) {
        if (file == nullptr) return take(gmext::byte_view(data));
        bool refused = false;
        const result_code rc = file->read_pieces([&](std::string_view piece) {
            if (take(gmext::byte_view(piece))) return true;
            refused = true;
            return false;
        });
        if (!refused) read_error = rc;
        return rc == RESULT_OK;
    }
    gmext::piece_source pieces() {
        return [this](const std::function<bool(gmext::byte_view)>& take) { return feed(take); };
    }
    // `failure`, or the read's own code when reading was what failed.
    result_code failed(result_code failure) const {
        return read_error != RESULT_OK ? read_error : failure;
    }
};

content_source in_memory(std::string_view data) {
    content_source c;
    c.data = data;
    return c;
}

content_source from_file(file_reader& file) {
    content_source c;
    c.file = &file;
    return c;
}

// Builds a signedData of `cert` over `data` with one signer: `signer_key` is the
// private key, or the certificate's public key when `sign` has the signature made
// elsewhere; `sign` writes the signer's encryptedDigest.
result_code assemble_pkcs7(X509* cert, EVP_PKEY* signer_key, const EVP_MD* md, bool gm,
                           bool attached, std::string_view data,
                           const std::function<result_code(PKCS7_SIGNER_INFO*)>& sign,
                           std::string& der) {
    ossl_ptr<PKCS7> p7(PKCS7_new());
    if (!p7 || PKCS7_set_type(p7.get(), NID_pkcs7_signed) != 1 ||
        PKCS7_content_new(p7.get(), NID_pkcs7_data) != 1) {
        gmext::drain_openssl_errors(__func__);
        return CORE_E_SIGN_FAILED;
    }
    // No signed attributes: the signature covers the data itself. SM2 certificates
    // (by their own key) get the SM2 signature OID as digestEncryptionAlgorithm.
    PKCS7_SIGNER_INFO* si = gmext::pkcs7_add_signer(p7.get(), cert, signer_key, md, PKCS7_NOATTR);
    if (si == nullptr) {
        gmext::drain_openssl_errors(__func__);
        return CORE_E_CERT_NOT_FOUND;
    }
    const result_code rc = sign(si);
    if (rc != RESULT_OK) return rc;
    if (data.size() > static_cast<size_t>(INT_MAX)) return CORE_E_SIGN_FAILED;
    const bool placed =
        attached ? ASN1_STRING_set(p7->d.sign->contents->d.data, data.data(),
                                   static_cast<int>(data.size())) == 1
                 : PKCS7_ctrl(p7.get(), PKCS7_OP_SET_DETACHED_SIGNATURE, 1, nullptr) == 1;
    if (!placed) {
        gmext::drain_openssl_errors(__func__);
        return CORE_E_SIGN_FAILED;
    }
    gmext::bytes out;
    const bool encoded =
        gm ? gmext::encode_pkcs7_gm(p7.get(), true, out) : encode_der(p7.get(), i2d_PKCS7, out);
    if (!encoded) {
        gmext::drain_openssl_errors(__func__);
        return CORE_E_SIGN_FAILED;
    }
    der.assign(out.begin(), out.end());
    return RESULT_OK;
}

// The certificate and key of a certificate file, checked for signing. The raw
// signature looks at the certificate first, the PKCS#7 one at the key first; the
// codes differ only in which failure is met first.
result_code open_soft_signer(const std::string& path, std::string_view password,
                             std::string_view key_type, bool key_first, soft_cert& signer) {
    const result_code rc = open_soft_cert(path, password, key_type, signer);
    if (rc != RESULT_OK) return rc;
    if (key_first && !signer.key) return CORE_E_ASN1_DECODE;
    if (!signer.cert) return CORE_E_ASN1_DECODE;
    if ((X509_get_key_usage(signer.cert.get()) & k_key_usage_digital_signature) == 0)
        return CORE_E_BAD_CERT_USAGE;
    if (!signer.key) return CORE_E_ASN1_DECODE;
    if (is_kind(key_type, "SM2")) signer.key = gmext::as_sm2_key(signer.key.get());
    // A signature that the file's own certificate never verifies is refused here.
    if (!signer.key || X509_check_private_key(signer.cert.get(), signer.key.get()) != 1) {
        gmext::drain_openssl_errors(__func__);
        return CORE_E_SIGN_FAILED;
    }
    return RESULT_OK;
}

// The entry named by `subject_dn` becomes current (a miss keeps the current one); it
// must exist and allow signatures. Copies what the signature needs, since the list
// may be rebuilt while the key signs.
result_code choose_signing_cert(std::string_view subject_dn, cert_info& chosen) {
    make_current_by_subject(subject_dn);
    const cert_info* current = current_cert();
    if (current == nullptr || (current->fields.key_usage & k_key_usage_digital_signature) == 0)
        return CORE_E_CERT_NOT_READY;
    chosen = *current;
    return RESULT_OK;
}

result_code sign_p1_by_subject_of(std::string_view subject_dn, content_source& content,
                                  std::string_view hash_name, std::string& signature) {
    gmext::openssl_error_scope errors(__func__);
    cert_info chosen;
    const result_code rc = choose_signing_cert(subject_dn, chosen);
    if (rc != RESULT_OK) return rc;
    if (content.file != nullptr)
        return sign_with_current_cert(*content.file, std::string(hash_name), signature);
    return sign_with_current_cert(content.data, std::string(hash_name), signature);
}

result_code sign_p7_by_subject_of(std::string_view subject_dn, content_source& content,
                                  std::string_view hash_name, int attached,
                                  std::string& signature) {
    gmext::openssl_error_scope errors(__func__);
    cert_info chosen;
    result_code rc = choose_signing_cert(subject_dn, chosen);
    if (rc != RESULT_OK) return rc;
    const bool gm = is_kind(chosen.fields.cert_type, "SM2");
    const EVP_MD* md = gm ? EVP_sm3() : digest_by_sgd_name(hash_name);
    if (md == nullptr) return CORE_E_BAD_HASH_ALG;
    ossl_ptr<X509> cert = read_given_cert(chosen.raw_data);
    if (!cert) return CORE_E_ASN1_DECODE;
    // The private key stays where it lives: the certificate's public key stands in
    // for it when the signer is added, and the signature is made there.
    const std::string hash(hash_name);
    return assemble_pkcs7(
        cert.get(), X509_get0_pubkey(cert.get()), md, gm, attached != 0, content.data,
        [&](PKCS7_SIGNER_INFO* si) {
            std::string made;
            const result_code sign_rc = content.file != nullptr
                                            ? sign_with_current_cert(*content.file, hash, made)
                                            : sign_with_current_cert(content.data, hash, made);
            if (sign_rc != RESULT_OK) return sign_rc;
            if (made.size() > static_cast<size_t>(INT_MAX) ||
                ASN1_STRING_set(si->enc_digest, made.data(), static_cast<int>(made.size())) != 1) {
                VELMORA_DRAIN_OPENSSL_ERRORS();
                return CORE_E_SIGN_FAILED;
            }
            return RESULT_OK;
        },
        signature);
}

result_code sign_p1_by_soft_cert_of(const std::string& path, std::string_view password,
                                    std::string_view key_type, content_source& content,
                                    std::string_view hash_name, std::string& signature) {
    gmext::openssl_error_scope errors(__func__);
    const EVP_MD* md = digest_by_sgd_name(hash_name);
    if (md == nullptr) return CORE_E_BAD_HASH_ALG;
    soft_cert signer;
    const result_code rc = open_soft_signer(path, password, key_type, false, signer);
    if (rc != RESULT_OK) return rc;
    if (is_kind(key_type, "SM2")) md = EVP_sm3();
    // The room for the signature follows the key, so every RSA size signs.
    gmext::piecewise_signer sign;
    gmext::bytes out;
    if (!sign.begin(signer.key.get(), md) ||
        !content.feed([&](gmext::byte_view piece) { return sign.update(piece); }) ||
        !sign.finish(out)) {
        gmext::drain_openssl_errors(__func__);
        return content.failed(CORE_E_SIGN_FAILED);
    }
    signature.assign(out.begin(), out.end());
    return RESULT_OK;
}

result_code sign_p7_by_soft_cert_of(const std::string& path, std::string_view password,
                                    std::string_view key_type, content_source& content,
                                    std::string_view hash_name, int attached,
                                    std::string& signature) {
    gmext::openssl_error_scope errors(__func__);
    const EVP_MD* md = digest_by_sgd_name(hash_name);
    if (md == nullptr) return CORE_E_BAD_HASH_ALG;
    soft_cert signer;
    const result_code rc = open_soft_signer(path, password, key_type, true, signer);
    if (rc != RESULT_OK) return rc;
    const bool gm = is_kind(key_type, "SM2");
    if (gm) md = EVP_sm3();
    EVP_PKEY* key = signer.key.get();
    return assemble_pkcs7(
        signer.cert.get(), key, md, gm, attached != 0, content.data,
        [&](PKCS7_SIGNER_INFO* si) {
            if (gmext::pkcs7_sign_signer(si, key, content.pieces())) return RESULT_OK;
            VELMORA_DRAIN_OPENSSL_ERRORS();
            return content.failed(CORE_E_SIGN_FAILED);
        },
        signature);
}

result_code verify_p1_of(std::string_view signature, std::string_view signature_type,
                         content_source& content, std::string_view hash_name,
                         std::string_view certificate) {
    gmext::openssl_error_scope errors(__func__);
    const EVP_MD* md = digest_by_sgd_name(hash_name);
    if (md == nullptr) return CORE_E_BAD_HASH_ALG;
    ossl_ptr<X509> cert = read_given_cert(base64_decode(certificate));
    if (!cert) return CORE_E_BASE64_DECODE;
    ossl_ptr<EVP_PKEY> key = gmext::share(X509_get0_pubkey(cert.get()));
    if (key && is_kind(signature_type, "SM2")) {
        key = gmext::as_sm2_key(key.get());
        md = EVP_sm3();
    }
    if (!key) {
        gmext::drain_openssl_errors(__func__);
        return NTE_BAD_SIGNATURE;
    }
    const std::string sig = base64_decode(signature);
    gmext::piecewise_verifier check;
    if (check.begin(key.get(), md) &&
        !content.feed([&](gmext::byte_view piece) { return check.update(piece); }) &&
        content.read_error != RESULT_OK)
        return content.read_error;
    const int verdict = check.finish(sig);
    gmext::drain_openssl_errors(__func__);
    return verdict == 1 ? RESULT_OK : NTE_BAD_SIGNATURE;
}

result_code verify_p7_of(std::string_view p7_text, std::string_view signature_type, int attached,
                         content_source& content) {
    gmext::openssl_error_scope errors(__func__);
    const std::string der = base64_decode(p7_text);
    gmext::content_labels labels;
    ossl_ptr<PKCS7> p7 = gmext::decode_pkcs7(der, labels);
    if (!p7 || !gmext::is_content_type(labels.outer_nid, NID_pkcs7_signed) ||
        p7->d.sign == nullptr || p7->d.sign->contents == nullptr) {
        gmext::drain_openssl_errors(__func__);
        return CORE_E_BAD_P7_FORMAT;
    }
    const bool gm_label = labels.outer_nid != NID_pkcs7_signed;
    const bool detached = PKCS7_ctrl(p7.get(), PKCS7_OP_GET_DETACHED_SIGNATURE, 0, nullptr) == 1;
    if ((is_kind(signature_type, "SM2") && !gm_label) ||
        (is_kind(signature_type, "RSA") && gm_label) || (attached != 0) == detached)
        return CORE_E_BAD_SIGN_TYPE;

    // The signers and their certificates are tested before the content: a structure
    // without signers is a bad PKCS#7 whatever content came with it.
    STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7.get());
    if (infos == nullptr || sk_PKCS7_SIGNER_INFO_num(infos) <= 0) return CORE_E_BAD_P7_FORMAT;
    // Every signer's certificate must be inside, found by issuer and serial number.
    ossl_ptr<STACK_OF(X509)> signers(PKCS7_get0_signers(p7.get(), nullptr, 0));
    if (!signers || sk_X509_num(signers.get()) != sk_PKCS7_SIGNER_INFO_num(infos)) {
        gmext::drain_openssl_errors(__func__);
        return CORE_E_BAD_P7_FORMAT;
    }

    // Attached content is read only as the data it must be (either label: the
    // decoder has already turned pkcs7-sm2data into data).
    content_source attached_content;
    content_source* signed_content = &content;
    if (!detached) {
        PKCS7* inner = p7->d.sign->contents;
        if (OBJ_obj2nid(inner->type) != NID_pkcs7_data || inner->d.data == nullptr)
            return CORE_E_BAD_P7_FORMAT;
        attached_content = in_memory(
            std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(inner->d.data)),
                             static_cast<size_t>(ASN1_STRING_length(inner->d.data))));
        signed_content = &attached_content;
    } else if (content.file == nullptr && content.data.empty()) {
        return E_INVALIDARG;
    }

    // One bad signer spoils the whole signature: none may be skipped. All of them are
    // checked in one pass over the content.
    const int count = sk_PKCS7_SIGNER_INFO_num(infos);
    std::vector<gmext::pkcs7_signer_check> checks(static_cast<size_t>(count));
    bool any_active = false;
    for (int i = 0; i < count; ++i)
        any_active |= checks[static_cast<size_t>(i)].begin(
            p7.get(), sk_PKCS7_SIGNER_INFO_value(infos, i), sk_X509_value(signers.get(), i));
    if (any_active && !signed_content->feed([&](gmext::byte_view piece) {
            for (gmext::pkcs7_signer_check& check : checks) check.update(piece);
            return true;
        }) &&
        signed_content->read_error != RESULT_OK)
        return signed_content->read_error;
    for (gmext::pkcs7_signer_check& check : checks) {
        if (check.finish() != 1) {
            gmext::drain_openssl_errors(__func__);
            return NTE_BAD_SIGNATURE;
        }
    }
    return RESULT_OK;
}

}  // namespace

result_code sign_p1_by_subject(std::string_view subject_dn, std::string_view data,
                               std::string_view hash_name, std::string& signature) {
    content_source content = in_memory(data);
    return sign_p1_by_subject_of(subject_dn, content, hash_name, signature);
}

result_code sign_p1_by_subject(std::string_view subject_dn, file_reader& file,
                               std::string_view hash_name, std::string& signature) {
    content_source content = from_file(file);
    return sign_p1_by_subject_of(subject_dn, content, hash_name, signature);
}

result_code sign_p7_by_subject(std::string_view subject_dn, std::string_view data,
                               std::string_view hash_name, int attached, std::string& signature) {
    content_source content = in_memory(data);
    return sign_p7_by_subject_of(subject_dn, content, hash_name, attached, signature);
}

result_code sign_p7_by_subject(std::string_view subject_dn, file_reader& file,
                               std::string_view hash_name, std::string& signature) {
    content_source content = from_file(file);
    return sign_p7_by_subject_of(subject_dn, content, hash_name, 0, signature);
}

result_code sign_p1_by_soft_cert(const std::string& path, std::string_view password,
                                 std::string_view key_type, std::string_view data,
                                 std::string_view hash_name, std::string& signature) {
    content_source content = in_memory(data);
    return sign_p1_by_soft_cert_of(path, password, key_type, content, hash_name, signature);
}

result_code sign_p1_by_soft_cert(const std::string& path, std::string_view password,
                                 std::string_view key_type, file_reader& file,
                                 std::string_view hash_name, std::string& signature) {
    content_source content = from_file(file);
    return sign_p1_by_soft_cert_of(path, password, key_type, content, hash_name, signature);
}

result_code sign_p7_by_soft_cert(const std::string& path, std::string_view password,
                                 std::string_view key_type, std::string_view data,
                                 std::string_view hash_name, int attached, std::string& signature) {
    content_source content = in_memory(data);
    return sign_p7_by_soft_cert_of(path, password, key_type, content, hash_name, attached,
                                   signature);
}

result_code sign_p7_by_soft_cert(const std::string& path, std::string_view password,
                                 std::string_view key_type, file_reader& file,
                                 std::string_view hash_name, std::string& signature) {
    content_source content = from_file(file);
    return sign_p7_by_soft_cert_of(path, password, key_type, content, hash_name, 0, signature);
}

result_code verify_p1(std::string_view signature, std::string_view signature_type,
                      std::string_view data, std::string_view hash_name,
                      std::string_view certificate) {
    content_source content = in_memory(data);
    return verify_p1_of(signature, signature_type, content, hash_name, certificate);
}

result_code verify_p1(std::string_view signature, std::string_view signature_type,
                      file_reader& file, std::string_view hash_name, std::string_view certificate) {
    content_source content = from_file(file);
    return verify_p1_of(signature, signature_type, content, hash_name, certificate);
}

result_code verify_p7(std::string_view p7, std::string_view signature_type, int attached,
                      std::string_view content) {
    content_source source = in_memory(content);
    return verify_p7_of(p7, signature_type, attached, source);
}

result_code verify_p7(std::string_view p7, std::string_view signature_type, file_reader& file) {
    content_source source = from_file(file);
    return verify_p7_of(p7, signature_type, 0, source);
}

}  // namespace velmora
