// skf_container: one container of an application on a USB key, the place of a
// signing and an encryption key pair with their certificates. It opens the container
// on demand (and keeps it open across requests) and offers the key operations the
// system performs with a USB key: key type, certificate export and import, key-pair
// generation and plain import, public-key export, decryption and signing inside the
// device, and encryption with the exported public key in software. Public keys leave
// as DER SubjectPublicKeyInfo, SM2 signatures as DER ECDSA-Sig-Value, SM2 ciphertexts
// as DER SM2_ciphertext.
//
// Records are made and owned by their application; nothing closes the container when
// a record is destroyed. Use only under device_list_lock.
#pragma once

#include <string>
#include <string_view>

#include "base/result_code.h"
#include "base/secure_buffer.h"
#include "skf/skf_module.h"

namespace velmora {

class skf_container {
  public:
    /// A closed record for `name`, calling `module` with the application handle
    /// `application` (copied now, not refreshed).
    skf_container(const skf_module& module, skf::HAPPLICATION application, std::string name);

    const std::string& name() const { return name_; }
    skf::HCONTAINER handle() const { return handle_; }
    bool is_open() const { return handle_ != nullptr; }
    const skf_module& module() const { return module_; }

    /// Closes first when open; SKF_OpenContainer; the module's result.
    result_code open();
    /// SKF_CloseContainer when open (result ignored); the handle becomes null.
    void close();

    /// Container type (1 RSA, 2 ECC, 0 empty). SAR_CONTAINER_NOT_EXIST when it cannot
    /// be opened, else the module's result.
    result_code get_type(ULONG& type);

    /// The certificate of the slot (sign flag non-zero: signing, 0: encryption) in DER:
    /// a size query, then the export. Module results unchanged.
    result_code export_certificate(ULONG sign_flag, std::string& der);

    /// Imports a DER certificate into the slot after checking that its key is the
    /// slot's public key. SAR_INVALIDPARAMERR for bytes that are no certificate,
    /// SAR_KEYUSAGEERR for a certificate of another key (nothing imported).
    result_code import_certificate(ULONG sign_flag, std::string_view der);

    /// Generates the signing key pair: RSA of `bits` when bits > 512, else SM2. `der`
    /// receives the public key.
    result_code gen_sign_key_pair(ULONG bits, std::string& der);

    /// The slot's public key as DER and, when `bits` is given, its size in bits.
    /// SAR_KEYNOTFOUNTERR for an empty container, SAR_INVALIDPARAMERR for a record of a
    /// size the layout cannot hold.
    result_code export_public_key(ULONG sign_flag, std::string& der, ULONG* bits = nullptr);

    /// Imports a plain key pair (DER PKCS#8, RSA or EC) into the slot.
    /// SAR_INVALIDPARAMERR for undecodable input, a key that is neither RSA nor EC, or an
    /// EC key of a curve other than 256 bits (the records hold no other).
    result_code import_ext_key_pair(ULONG sign_flag, std::string_view pkcs8);

    /// Decrypts inside the device with the slot's private key: an RSA PKCS#1 v1.5 block,
    /// or a DER SM2_ciphertext. SAR_INVALIDPARAMERR for a ciphertext that does not
    /// decode or does not fit the record (C2 above 348 bytes, C3 other than 32).
    result_code private_decrypt(ULONG sign_flag, std::string_view ciphertext,
                                secure_bytes& plaintext);

    /// Encrypts in software with the slot's exported public key (RSA PKCS#1 v1.5, or
    /// SM2 as DER SM2_ciphertext). SAR_INDATALENERR when the plaintext is too long for
    /// the key, SAR_RSAENCERR / SAR_ECC_ENCRYPT_ERR when the library fails.
    result_code public_encrypt(ULONG sign_flag, std::string_view plaintext,
                               std::string& ciphertext);

    /// Signs `data` with the signing key: the digest of the data for the key (SM3 with
    /// Z for SM2 whatever the hash name, else the named SGD hash), signed in the device.
    result_code sign_data(const std::string& hash_name, std::string_view data,
                          std::string& signature);

    /// PKCS#1 signature of a digest: DigestInfo of the named SGD hash around `digest`.
    /// SAR_INVALIDPARAMERR for an unknown hash name.
    result_code rsa_sign(const std::string& hash_name, std::string_view digest,
                         std::string& signature);

    /// SM2 signature of a digest (that already covers Z) as DER ECDSA-Sig-Value.
    result_code ecc_sign(const std::string& hash_name, std::string_view digest,
                         std::string& signature);

    // Key-pair import and messages made with the container's keys
    // (container_import.cpp, container_requests.cpp).

    /// Imports an encryption key pair issued for this container, protected by its
    /// signing key, then its certificate (encryption slot). By container type: RSA
    /// takes `session_key` and `private_key`, ECC `private_key` (an SM2 signed and
    /// enveloped PKCS#7 or a raw scalar); SAR_KEYNOTFOUNTERR for other types. A failed
    /// certificate import after the key pair went in is answered as that failure.
    result_code import_enc_key_pair(std::string_view session_key, std::string_view private_key,
                                    std::string_view certificate);

    /// RSA: a session key of the modulus length is decrypted in the device and opens
    /// the RC4-protected PKCS#8 key; any other length means the key comes as a DER
    /// RSAPrivateKey in the clear under a fresh random session key.
    result_code import_rsa_enc_key_pair(std::string_view session_key, std::string_view private_key,
                                        std::string_view certificate);

    /// ECC: the envelope's encrypted key, cipher and first recipient key go into an
    /// ENVELOPEDKEYBLOB; a raw key is wrapped in software first. Inputs the record
    /// cannot hold are refused (SAR_INVALIDPARAMERR) before the import is called.
    result_code import_ecc_enc_key_pair(std::string_view key_input, std::string_view certificate);

    /// DER PKCS#7 signedData over `data` with the signing certificate and a signature
    /// made in the device: GM/T labels and SM3 for an SM2 certificate, else the named
    /// digest. Detached when `attached` is 0. SAR_INVALIDPARAMERR for an unknown hash
    /// name (before any device call) or a certificate that does not decode.
    result_code pkcs7_sign(const std::string& hash_name, std::string_view data, ULONG attached,
                           std::string& der);

    /// DER PKCS#10 request (version 0) for the signing key, subject parsed from the
    /// subject text, signed in the device: sha256WithRSAEncryption or SM2-with-SM3.
    result_code gen_csr(std::string_view subject, std::string& der);

  private:
    result_code open_on_demand();
    // export_public_key for a container type already read (open container).
    result_code export_public_key_of_type(ULONG type, ULONG sign_flag, std::string& der,
                                          ULONG* bits = nullptr);

    skf_module module_;
    std::string name_;
    skf::HCONTAINER handle_ = nullptr;
    skf::HAPPLICATION application_ = nullptr;
};

}  // namespace velmora
