// Containers and their keys: opening on demand, certificates, key pairs, decryption
// and signing inside the device, and encryption in software with the exported key.
#include "skf/skf_container.h"

#include <openssl/core_names.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <array>
#include <cstring>

#include "core/soft_keys.h"
#include "gmext/byte_cursor.h"
#include "gmext/openssl_errors.h"
#include "gmext/ossl_ptr.h"
#include "gmext/sm2_keys.h"
#include "base/secure_buffer.h"
#include "skf/skf_key_blobs.h"
#include "gmext/gm_sign.h"

namespace velmora {

namespace {

// Room for the plaintext the device decrypts. A longer length reported after the call becomes
// SAR_BUFFER_TOO_SMALL.
constexpr ULONG k_plaintext_buffer_size = 1024;
// Upper bound for ciphertext produced in software by public_encrypt.
constexpr size_t k_software_cipher_buffer_size = 1024;
// Room for the device's RSA signature. A module reporting more makes rsa_sign answer
// SAR_BUFFER_TOO_SMALL.
constexpr ULONG k_rsa_signature_buffer_size = 260;
// Longest certificate a module may report that is read (SAR_INDATALENERR above).
constexpr ULONG k_max_certificate_length = 64 * 1024;

// Any nonzero flag selects the signing key, so 1 and 2 both give KEY_SPEC_SIGNING and only 0 gives
// encryption.
ULONG key_spec_of(ULONG sign_flag) {
    return sign_flag != 0 ? skf::KEY_SPEC_SIGNING : skf::KEY_SPEC_ENCRYPTION;
}

// Parses one DER SubjectPublicKeyInfo. It returns null when parsing fails.
ossl_ptr<EVP_PKEY> decode_public_key(std::string_view der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return own(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
}

// Writes a key parameter right-aligned into its field; a value that does not fit
// leaves the field zero.
void put_bn_param(const EVP_PKEY* key, const char* name, BYTE* field, size_t width) {
    // A parameter the key lacks leaves the field untouched, and callers pass zero-initialised
    // records. BN_bn2binpad pads on the left, so a 3-byte value in a 4-byte field becomes one zero
    // byte followed by the value. It fails with -1 when the value needs more bytes than the width.
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return;
    auto value = own(raw);
    if (BN_bn2binpad(value.get(), field, static_cast<int>(width)) < 0) wipe_memory(field, width);
}

// Wipes a record holding private key material when it goes out of scope.
template <class T>
struct wiped_record {
    // Value-initialised, so fields never written stay zero. The destructor wipes the whole record
    // on every return path, early ones included.
    T record{};
    ~wiped_record() { wipe_memory(&record, sizeof record); }
};

}  // namespace

// Stores the application handle without owning it. Nothing is opened here.
skf_container::skf_container(const skf_module& module, skf::HAPPLICATION application,
                             std::string name)
    : module_(module), name_(std::move(name)), application_(application) {}

result_code skf_container::open() {
    if (handle_ != nullptr) close();
    skf::HCONTAINER handle = nullptr;
    result_code rc = module_.SKF_OpenContainer(application_, name_.c_str(), &handle);
    if (rc == RESULT_OK) handle_ = handle;
    return rc;
}

// The result of SKF_CloseContainer is discarded, and the handle is cleared either way.
void skf_container::close() {
    if (handle_ == nullptr) return;
    module_.SKF_CloseContainer(handle_);
    handle_ = nullptr;
}

// Any open failure is reported as SAR_CONTAINER_NOT_EXIST.
result_code skf_container::open_on_demand() {
    if (handle_ != nullptr) return RESULT_OK;
    return open() == RESULT_OK ? RESULT_OK : SAR_CONTAINER_NOT_EXIST;
}

result_code skf_container::get_type(ULONG& type) {
    if (result_code rc = open_on_demand(); rc != RESULT_OK) return rc;
    return module_.SKF_GetContainerType(handle_, &type);
}

// Two calls: a null buffer asks for the length, then a buffer of that length is filled. If the
// second call reports more than was allocated, the result is SAR_BUFFER_TOO_SMALL. `der` is
// written only on success.
result_code skf_container::export_certificate(ULONG sign_flag, std::string& der) {
    if (result_code rc = open_on_demand(); rc != RESULT_OK) return rc;
    ULONG length = 0;
    result_code rc = module_.SKF_ExportCertificate(handle_, sign_flag, nullptr, &length);
    if (rc != RESULT_OK) return rc;
    // The length comes from the module: no certificate a key holds comes near it.
    if (length > k_max_certificate_length) return SAR_INDATALENERR;
    std::string buffer(length, '\0');
    ULONG size = length;
    rc = module_.SKF_ExportCertificate(handle_, sign_flag, reinterpret_cast<BYTE*>(buffer.data()),
                                       &size);
    if (rc != RESULT_OK) return rc;
    if (size > length) return SAR_BUFFER_TOO_SMALL;
    buffer.resize(size);
    der = std::move(buffer);
    return RESULT_OK;
}

// The certificate is parsed before the container is touched, so bad DER fails without any module
// call. export_public_key then opens the container through get_type, which is why handle_ is valid
// for the import call.
result_code skf_container::import_certificate(ULONG sign_flag, std::string_view der) {
    gmext::openssl_error_scope errors(__func__);
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    auto cert = own(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) return SAR_INVALIDPARAMERR;
    std::string public_key;
    if (result_code rc = export_public_key(sign_flag, public_key); rc != RESULT_OK) return rc;
    auto key = decode_public_key(public_key);
    // The certificate must carry the key the slot holds.
    if (!key || X509_check_private_key(cert.get(), key.get()) != 1) return SAR_KEYUSAGEERR;
    return module_.SKF_ImportCertificate(handle_, sign_flag,
                                         reinterpret_cast<const BYTE*>(der.data()),
                                         static_cast<ULONG>(der.size()));
}

// The size alone picks the algorithm. Above 512 bits, for example 2048, an RSA pair of that size
// is made. Any value up to 512, including 0, makes an SM2 pair and the value is not passed on.
result_code skf_container::gen_sign_key_pair(ULONG bits, std::string& der) {
    if (result_code rc = open_on_demand(); rc != RESULT_OK) return rc;
    if (bits > 512) {
        skf::RSAPUBLICKEYBLOB blob{};
        if (result_code rc = module_.SKF_GenRSAKeyPair(handle_, bits, &blob); rc != RESULT_OK)
            return rc;
        return rsa_blob_to_der(blob, der);
    }
    skf::ECCPUBLICKEYBLOB blob{};
    if (result_code rc = module_.SKF_GenECCKeyPair(handle_, skf::SGD_SM2_1, &blob); rc != RESULT_OK)
        return rc;
    return ecc_blob_to_der(blob, der);
}

// get_type opens the container on demand; the shared conversion below then uses the type it read.
result_code skf_container::export_public_key(ULONG sign_flag, std::string& der, ULONG* bits) {
    ULONG type = 0;
    if (result_code rc = get_type(type); rc != RESULT_OK) return rc;
    return export_public_key_of_type(type, sign_flag, der, bits);
}

// Uses handle_ directly, so the container must already be open; both callers go through get_type
// first. A type that is neither RSA nor ECC gives SAR_KEYNOTFOUNTERR. `der` and `bits` are written
// only once the conversion succeeds.
result_code skf_container::export_public_key_of_type(ULONG type, ULONG sign_flag, std::string& der,
                                                     ULONG* bits) {
    gmext::openssl_error_scope errors(__func__);
    if (type == skf::CONTAINER_TYPE_RSA) {
        skf::RSAPUBLICKEYBLOB blob{};
        ULONG length = sizeof blob;
        result_code rc = module_.SKF_ExportPublicKey(handle_, sign_flag,
                                                     reinterpret_cast<BYTE*>(&blob), &length);
        if (rc != RESULT_OK) return rc;
        std::string out;
        if (result_code conv = rsa_blob_to_der(blob, out); conv != RESULT_OK) return conv;
        if (bits) *bits = blob.BitLen;
        der = std::move(out);
        return RESULT_OK;
    }
    if (type == skf::CONTAINER_TYPE_ECC) {
        skf::ECCPUBLICKEYBLOB blob{};
        ULONG length = sizeof blob;
        result_code rc = module_.SKF_ExportPublicKey(handle_, sign_flag,
                                                     reinterpret_cast<BYTE*>(&blob), &length);
        if (rc != RESULT_OK) return rc;
        std::string out;
        if (result_code conv = ecc_blob_to_der(blob, out); conv != RESULT_OK) return conv;
        if (bits) *bits = blob.BitLen;
        der = std::move(out);
        return RESULT_OK;
    }
    return SAR_KEYNOTFOUNTERR;
}

// Expects an unencrypted PKCS#8 PrivateKeyInfo. The key type found in it, not `sign_flag`, decides
// which module import is called.
result_code skf_container::import_ext_key_pair(ULONG sign_flag, std::string_view pkcs8) {
    gmext::openssl_error_scope errors(__func__);
    if (result_code rc = open_on_demand(); rc != RESULT_OK) return rc;
    const auto* p = reinterpret_cast<const unsigned char*>(pkcs8.data());
    auto info = own(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(pkcs8.size())));
    if (!info) return SAR_INVALIDPARAMERR;
    auto key = own(EVP_PKCS82PKEY(info.get()));
    if (!key) return SAR_INVALIDPARAMERR;

    if (EVP_PKEY_is_a(key.get(), "RSA")) {
        wiped_record<skf::RSAPRIVATEKEYBLOB> blob;
        blob.record.AlgID = skf::SGD_RSA;
        // The modulus size in bits, for example 2048.
        blob.record.BitLen = static_cast<ULONG>(EVP_PKEY_get_bits(key.get()));
        auto& r = blob.record;
        put_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, r.Modulus, sizeof r.Modulus);
        put_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, r.PublicExponent, sizeof r.PublicExponent);
        put_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_D, r.PrivateExponent, sizeof r.PrivateExponent);
        put_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, r.Prime1, sizeof r.Prime1);
        put_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, r.Prime2, sizeof r.Prime2);
        put_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, r.Prime1Exponent,
                     sizeof r.Prime1Exponent);
        put_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, r.Prime2Exponent,
                     sizeof r.Prime2Exponent);
        put_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, r.Coefficient,
                     sizeof r.Coefficient);
        return module_.SKF_ImportExtRSAKeyPair(handle_, sign_flag, &blob.record);
    }
    if (EVP_PKEY_is_a(key.get(), "EC") || EVP_PKEY_is_a(key.get(), "SM2")) {
        skf::ECCPUBLICKEYBLOB public_blob{};
        wiped_record<skf::ECCPRIVATEKEYBLOB> private_blob;
        gmext::bytes point;
        gmext::secure_bytes scalar;
        // Only keys of a 256-bit curve fit the records; any other would reach the
        // device as zero records, which no device should be asked to store.
        if (!gmext::key_public_point(key.get(), point) || point.size() != 65 ||
            EVP_PKEY_get_bits(key.get()) != 256 ||
            !gmext::key_private_scalar(key.get(), 32, scalar))
            return SAR_INVALIDPARAMERR;
        // A 65-byte point is the uncompressed form: one prefix byte, then the 32-byte X at offset
        // 1 and the 32-byte Y at offset 33.
        if (!gmext::put_right_aligned(public_blob.XCoordinate,
                                      gmext::byte_view(point.data() + 1, 32)) ||
            !gmext::put_right_aligned(public_blob.YCoordinate,
                                      gmext::byte_view(point.data() + 33, 32)) ||
            !gmext::put_right_aligned(private_blob.record.PrivateKey, scalar))
            return SAR_INVALIDPARAMERR;
        public_blob.BitLen = 256;
        private_blob.record.BitLen = 256;
        return module_.SKF_ImportExtECCKeyPair(handle_, sign_flag, &public_blob,
                                               &private_blob.record);
    }
    return SAR_INVALIDPARAMERR;
}

result_code skf_container::private_decrypt(ULONG sign_flag, std::string_view ciphertext,
                                           secure_bytes& plaintext) {
    gmext::openssl_error_scope errors(__func__);
    ULONG type = 0;
    if (result_code rc = get_type(type); rc != RESULT_OK) return rc;
    // The type is checked before the buffer is allocated. Other container types never reach the
    // module.
    if (type != skf::CONTAINER_TYPE_RSA && type != skf::CONTAINER_TYPE_ECC)
        return SAR_KEYNOTFOUNTERR;
    secure_bytes buffer(k_plaintext_buffer_size, 0);
    ULONG length = k_plaintext_buffer_size;
    result_code rc;
    if (type == skf::CONTAINER_TYPE_RSA) {
        rc = module_.SKF_PrvRsaKeyDecrypt(
            handle_, key_spec_of(sign_flag), reinterpret_cast<const BYTE*>(ciphertext.data()),
            static_cast<ULONG>(ciphertext.size()), buffer.data(), &length);
    } else {
        // RSA ciphertext goes to the module as raw bytes. SM2 ciphertext is first converted into
        // the module's cipher record, and a conversion failure returns its own code.
        ecc_cipher_record record;
        if (result_code conv = sm2_ciphertext_to_ecc_cipher(ciphertext, record); conv != RESULT_OK)
            return conv;
        rc = module_.SKF_PrvKeyDecrypt(handle_, key_spec_of(sign_flag), record.get(), buffer.data(),
                                       &length);
    }
    if (rc != RESULT_OK) return rc;
    // `length` comes back from the module. Anything over the buffer is rejected, and `plaintext`
    // is replaced only on success.
    if (length > k_plaintext_buffer_size) return SAR_BUFFER_TOO_SMALL;
    buffer.resize(length);
    plaintext = std::move(buffer);
    return RESULT_OK;
}

// Encrypts in software with the exported public key; the device does no work beyond exporting the
// key. The exported bit length picks the scheme: above 512 means RSA with PKCS#1 v1.5, otherwise
// SM2.
result_code skf_container::public_encrypt(ULONG sign_flag, std::string_view plaintext,
                                          std::string& ciphertext) {
    gmext::openssl_error_scope errors(__func__);
    std::string public_key;
    ULONG bits = 0;
    if (result_code rc = export_public_key(sign_flag, public_key, &bits); rc != RESULT_OK)
        return rc;
    auto key = decode_public_key(public_key);
    if (!key) return SAR_INVALIDPARAMERR;

    ossl_ptr<EVP_PKEY> sm2_key;
    EVP_PKEY* use = key.get();
    if (bits > 512) {
        // PKCS#1 v1.5 leaves 11 bytes of the modulus to its padding.
        if (!EVP_PKEY_is_a(use, "RSA")) return SAR_INVALIDPARAMERR;
        // Example: a 2048-bit key has 256 bytes, so at most 245 bytes of plaintext are accepted.
        if (plaintext.size() + 11 > bits / 8) return SAR_INDATALENERR;
    } else {
        // The exported key names the SM2 curve: encrypt as SM2 (with SM3).
        sm2_key = gmext::as_sm2_key(use);
        if (!sm2_key) return SAR_INVALIDPARAMERR;
        use = sm2_key.get();
    }
    // The failure code follows the scheme, so OpenSSL errors read as RSA or ECC encryption errors.
    const result_code failure = bits > 512 ? SAR_RSAENCERR : SAR_ECC_ENCRYPT_ERR;
    auto ctx = own(EVP_PKEY_CTX_new_from_pkey(nullptr, use, nullptr));
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1) return failure;
    if (bits > 512 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
        return failure;
    const auto* in = reinterpret_cast<const unsigned char*>(plaintext.data());
    size_t length = 0;
    // The first call, with a null output, only sizes the buffer. The second writes the ciphertext
    // and updates `length` to the real size, which the resize below keeps.
    if (EVP_PKEY_encrypt(ctx.get(), nullptr, &length, in, plaintext.size()) != 1) return failure;
    std::string buffer(length, '\0');
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(buffer.data()), &length, in,
                         plaintext.size()) != 1)
        return failure;
    // What the 1024-byte buffer of the interface cannot hold is an error, not a
    // ciphertext cut short.
    if (length > k_software_cipher_buffer_size) return SAR_INDATALENERR;
    buffer.resize(length);
    ciphertext = std::move(buffer);
    return RESULT_OK;
}

// Uses the signing key (flag 1). The exported public key goes to digest_for_key together with the
// hash name and data, and the digest it returns is what gets signed.
result_code skf_container::sign_data(const std::string& hash_name, std::string_view data,
                                     std::string& signature) {
    gmext::openssl_error_scope errors(__func__);
    ULONG type = 0;
    if (result_code rc = get_type(type); rc != RESULT_OK) return rc;
    // The type just read selects the record: asking the key for it again would cost
    // a second round trip on every signature.
    std::string public_key;
    if (result_code rc = export_public_key_of_type(type, 1, public_key); rc != RESULT_OK) return rc;
    std::string digest;
    if (result_code rc = digest_for_key(hash_name, data, public_key, digest); rc != RESULT_OK)
        return rc;
    // handle_ is open at this point because get_type opened it; rsa_sign and ecc_sign rely on
    // that.
    if (type == skf::CONTAINER_TYPE_RSA) return rsa_sign(hash_name, digest, signature);
    if (type == skf::CONTAINER_TYPE_ECC) return ecc_sign(hash_name, digest, signature);
    return SAR_KEYNOTFOUNTERR;
}

result_code skf_container::rsa_sign(const std::string& hash_name, std::string_view digest,
                                    std::string& signature) {
    gmext::openssl_error_scope errors(__func__);
    // An unknown hash name fails before any module call.
    const EVP_MD* md = digest_by_sgd_name(hash_name);
    if (md == nullptr) return SAR_INVALIDPARAMERR;
    gmext::bytes digest_info;
    // The module is given the DER DigestInfo built for this hash, the algorithm identifier plus
    // the digest, not the bare digest.
    if (!gmext::digest_info_of_digest(md, digest, digest_info)) return SAR_FAIL;
    std::string buffer(k_rsa_signature_buffer_size, '\0');
    ULONG length = k_rsa_signature_buffer_size;
    result_code rc = module_.SKF_RSASignData(
        handle_, reinterpret_cast<const BYTE*>(digest_info.data()),
        static_cast<ULONG>(digest_info.size()), reinterpret_cast<BYTE*>(buffer.data()), &length);
    if (rc != RESULT_OK) return rc;
    if (length > k_rsa_signature_buffer_size) return SAR_BUFFER_TOO_SMALL;
    buffer.resize(length);
    signature = std::move(buffer);
    return RESULT_OK;
}

// The hash name is not used. The digest goes to the module as given, and the signature record it
// returns is converted to DER.
result_code skf_container::ecc_sign(const std::string& /*hash_name*/, std::string_view digest,
                                    std::string& signature) {
    gmext::openssl_error_scope errors(__func__);
    skf::ECCSIGNATUREBLOB blob{};
    result_code rc = module_.SKF_ECCSignData(handle_, reinterpret_cast<const BYTE*>(digest.data()),
                                             static_cast<ULONG>(digest.size()), &blob);
    if (rc != RESULT_OK) return rc;
    return ecc_signature_to_der(blob, signature);
}

}  // namespace velmora
