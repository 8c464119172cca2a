// C entry points for containers, keys, certificates, session keys, MACs and
// signature verification: check the arguments, journal them, call one manager,
// hand the results out.
#include "tools/softkey/cipher_manager.h"
#include "tools/softkey/container_manager.h"
#include "tools/softkey/entry/entry_support.h"

using namespace softkey;
using softkey::entry::put_bytes;
using softkey::entry::put_list;
using softkey::entry::run;
using softkey::entry::the_token;

namespace {

// Length of an ECC cipher record as far as it may be read: the fixed part, and the
// ciphertext when its length is within what the key accepts.
size_t cipher_record_size(const ECCCIPHERBLOB* blob) {
    // The journal reads this many bytes from a caller's blob, so CipherLen counts only up to
    // container_manager::k_max_ecc_cipher. With CipherLen 32 under that limit the result is
    // k_ecc_cipher_header + 32. A CipherLen above the limit counts the header alone.
    size_t n = k_ecc_cipher_header;
    if (blob->CipherLen <= container_manager::k_max_ecc_cipher) n += blob->CipherLen;
    return n;
}

}  // namespace

extern "C" {

// Every entry point has this shape. run checks the access and fault tables, takes the token's call
// guard and catches exceptions. The lambda journals the arguments, validates them, calls one
// manager and copies results out. Out parameters are written only after the manager returns
// SAR_OK, so on any failure the caller's handle is left as it was.
ULONG SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                          HCONTAINER* phContainer) {
    return run(entry_point::CreateContainer, [&](call_journal& j) -> sar {
        j.handle("hApplication", hApplication);
        j.text("szContainerName", szContainerName);
        // The journal calls above run before this validation, so they are made even for a call
        // refused here.
        if (!szContainerName || !phContainer) return SAR_INVALIDPARAMERR;
        void* h = nullptr;
        if (sar rc =
                container_manager::create_container(the_token(), hApplication, szContainerName, h))
            return rc;
        *phContainer = h;
        // The new handle is journaled under an out. key, the prefix used in this file for every
        // value handed back.
        j.handle("out.hContainer", h);
        return SAR_OK;
    });
}

ULONG SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName) {
    return run(entry_point::DeleteContainer, [&](call_journal& j) -> sar {
        j.handle("hApplication", hApplication);
        j.text("szContainerName", szContainerName);
        // hApplication is not checked here; it goes to container_manager as given.
        if (!szContainerName) return SAR_INVALIDPARAMERR;
        return container_manager::delete_container(the_token(), hApplication, szContainerName);
    });
}

ULONG SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer) {
    return run(entry_point::OpenContainer, [&](call_journal& j) -> sar {
        j.handle("hApplication", hApplication);
        j.text("szContainerName", szContainerName);
        if (!szContainerName || !phContainer) return SAR_INVALIDPARAMERR;
        void* h = nullptr;
        if (sar rc =
                container_manager::open_container(the_token(), hApplication, szContainerName, h))
            return rc;
        *phContainer = h;
        j.handle("out.hContainer", h);
        return SAR_OK;
    });
}

ULONG SKF_CloseContainer(HCONTAINER hContainer) {
    return run(entry_point::CloseContainer, [&](call_journal& j) -> sar {
        j.handle("hContainer", hContainer);
        // No local validation: the handle goes straight to container_manager, whose code is
        // returned.
        return container_manager::close_container(the_token(), hContainer);
    });
}

ULONG SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize) {
    return run(entry_point::EnumContainer, [&](call_journal& j) -> sar {
        j.handle("hApplication", hApplication);
        // pulSize is journaled as the caller's buffer size on entry, or 0 when null. Its null
        // check is left to put_list, which returns SAR_INVALIDPARAMERR only after enum_containers
        // has built the list.
        j.scalar("ulSize", pulSize ? *pulSize : 0);
        std::string list;
        if (sar rc = container_manager::enum_containers(the_token(), hApplication, list)) return rc;
        // With szContainerName null, *pulSize receives the list length and SAR_OK. A second call
        // with a buffer of at least that length receives the list itself.
        return put_list(list, szContainerName, pulSize, j);
    });
}

ULONG SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType) {
    return run(entry_point::GetContainerType, [&](call_journal& j) -> sar {
        j.handle("hContainer", hContainer);
        if (!pulContainerType) return SAR_INVALIDPARAMERR;
        uint32_t type = 0;
        if (sar rc = container_manager::get_type(the_token(), hContainer, type)) return rc;
        *pulContainerType = type;
        j.scalar("out.type", type);
        return SAR_OK;
    });
}

ULONG SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG ulCertLen) {
    return run(entry_point::ImportCertificate, [&](call_journal& j) -> sar {
        j.handle("hContainer", hContainer);
        j.scalar("bSignFlag", static_cast<uint32_t>(bSignFlag));
        // A null pbCert is journaled with length 0, so the journal reads nothing from it; the
        // pointer and length are still refused below.
        j.data("pbCert", pbCert, pbCert ? ulCertLen : 0);
        if (!pbCert || ulCertLen == 0) return SAR_INVALIDPARAMERR;
        // bSignFlag != 0 makes any non-zero BOOL count as set, not only 1.
        return container_manager::import_certificate(the_token(), hContainer, bSignFlag != 0,
                                                     pbCert, ulCertLen);
    });
}

ULONG SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,
                            ULONG* pulCertLen) {
    return run(entry_point::ExportCertificate, [&](call_journal& j) -> sar {
        j.handle("hContainer", hContainer);
        j.scalar("bSignFlag", static_cast<uint32_t>(bSignFlag));
        j.scalar("ulCertLen", pulCertLen ? *pulCertLen : 0);
        // pbCert may be null for a size query; only the length pointer is required. The
        // certificate is exported on every call, the size query included, and put_bytes then picks
        // between size only, SAR_BUFFER_TOO_SMALL and a copy.
        if (!pulCertLen) return SAR_INVALIDPARAMERR;
        bytes der;
        if (sar rc =
                container_manager::export_certificate(the_token(), hContainer, bSignFlag != 0, der))
            return rc;
        return put_bytes(der, pbCert, pulCertLen, j, "out.cert");
    });
}

ULONG SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob) {
    return run(entry_point::GenRSAKeyPair, [&](call_journal& j) -> sar {
        j.handle("hContainer", hContainer);
        j.scalar("ulBitsLen", ulBitsLen);
        if (!pBlob) return SAR_INVALIDPARAMERR;
        // Filled locally and copied to *pBlob only on success, so a failed generation leaves the
        // caller's blob unchanged; the journal records the local copy.
        RSAPUBLICKEYBLOB blob;
        if (sar rc = container_manager::gen_rsa(the_token(), hContainer, ulBitsLen, blob))
            return rc;
        *pBlob = blob;
        j.data("out.RSAPUBLICKEYBLOB", &blob, sizeof blob);
        return SAR_OK;
    });
}

ULONG SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE* pbWrappedKey,
                           ULONG ulWrappedKeyLen, BYTE* pbEncryptedData, ULONG ulEncryptedDataLen) {
    return run(entry_point::ImportRSAKeyPair, [&](call_journal& j) -> sar {
        j.handle("hContainer", hContainer);
        j.scalar("ulSymAlgId", ulSymAlgId);
        j.data("pbWrappedKey", pbWrappedKey, pbWrappedKey ? ulWrappedKeyLen : 0);
        j.data("pbEncryptedData", pbEncryptedData, pbEncryptedData ? ulEncryptedDataLen : 0);
        // Zero lengths are refused as well as null pointers, unlike the journal calls above, which
        // accept either.
        if (!pbWrappedKey || !pbEncryptedData || !ulWrappedKeyLen || !ulEncryptedDataLen)
            return SAR_INVALIDPARAMERR;
        return container_manager::import_rsa_key_pair(the_token(), hContainer, ulSymAlgId,
                                                      pbWrappedKey, ulWrappedKeyLen,
                                                      pbEncryptedData, ulEncryptedDataLen);
    });
}

ULONG SKF_ImportExtRSAKeyPair(HCONTAINER hContainer, BOOL bSignFlag, RSAPRIVATEKEYBLOB* pBlob) {
    return run(entry_point::ImportExtRSAKeyPair, [&](call_journal& j) -> sar {
        j.handle("hContainer", hContainer);
        j.scalar("bSignFlag", static_cast<uint32_t>(bSignFlag));
        // The private key goes through secret rather than data, so it is written in the clear only
        // in a module built with k_journal_secrets_allowed set.
        j.secret("RSAPRIVATEKEYBLOB", pBlob, sizeof(RSAPRIVATEKEYBLOB));
        if (!pBlob) return SAR_INVALIDPARAMERR;
        return container_manager::import_ext_rsa(the_token(), hContainer, bSignFlag != 0, *pBlob);
    });
}

ULONG SKF_RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
                      ULONG* pulSignLen) {
    return run(entry_point::RSASignData, [&](call_journal& j) -> sar {
        j.handle("hContainer", hContainer);
        j.data("pbData", pbData, pbData ? ulDataLen : 0);
        j.scalar("ulSignLen", pulSignLen ? *pulSignLen : 0);
        // pbSignature is not checked: null makes this a size query. The data is signed on each
        // call, so a size query followed by the real call signs twice.
        if (!pbData || !pulSignLen) return SAR_INVALIDPARAMERR;
        bytes sig;
        if (sar rc = container_manager::rsa_sign(the_token(), hContainer, pbData, ulDataLen, sig))
            return rc;
        return put_bytes(sig, pbSignature, pulSignLen, j, "out.signature");
    });
}

ULONG SKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                    BYTE* pbSignature, ULONG ulSignLen) {
    return run(entry_point::RSAVerify, [&](call_journal& j) -> sar {
        j.handle("hDev", hDev);
        j.data("RSAPUBLICKEYBLOB", pRSAPubKeyBlob, sizeof(RSAPUBLICKEYBLOB));
        j.data("pbData", pbData, pbData ? ulDataLen : 0);
        j.data("pbSignature", pbSignature, pbSignature ? ulSignLen : 0);
        // The key comes from the caller's blob, so verification goes to cipher_manager with a
        // device handle and no container.
        if (!pRSAPubKeyBlob || !pbData || !pbSignature) return SAR_INVALIDPARAMERR;
        return cipher_manager::rsa_verify(the_token(), hDev, *pRSAPubKeyBlob, pbData, ulDataLen,
                                          pbSignature, ulSignLen);
    });
}

ULONG SKF_PrvRsaKeyDecrypt(HCONTAINER hContainer, ULONG ulKeySpec, BYTE* pbInData,
                           ULONG ulInDataLen, BYTE* pbOutData, ULONG* pulOutDataLen) {
    return run(entry_point::PrvRsaKeyDecrypt, [&](call_journal& j) -> sar {
        j.handle("hContainer", hContainer);
        j.scalar("ulKeySpec", ulKeySpec);
        j.data("pbInData", pbInData, pbInData ? ulInDataLen : 0);
        j.scalar("ulOutDataLen", pulOutDataLen ? *pulOutDataLen : 0);
        if (!pbInData || !pulOutDataLen) return SAR_INVALIDPARAMERR;
        // The plaintext is held in secure_bytes, and put_bytes is told it is secret, so the
        // decrypted bytes reach the journal only through secret.
        secure_bytes plain;
        if (sar rc = container_manager::rsa_decrypt(the_token(), hContainer, ulKeySpec, pbInData,
                                                    ulInDataLen, plain))
            return rc;
        return put_bytes(plain, pbOutData, pulOutDataLen, j, "out.plain", true);
    });
}

ULONG SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob) {
    return run(entry_point::GenECCKeyPair, [&](call_journal& j) -> sar {
        j.handle("hContainer", hContainer);
        j.scalar("ulAlgId", ulAlgId);
        if (!pBlob) return SAR_INVALIDPARAMERR;
        ECCPUBLICKEYBLOB blob;
        if (sar rc = container_manager::gen_ecc(the_token(), hContainer, ulAlgId, blob)) return rc;
        *pBlob = blob;
        j.data("out.ECCPUBLICKEYBLOB", &blob, sizeof blob);
        return SAR_OK;
    });
}

ULONG SKF_ImportECCKeyPair(HCONTAINER hContainer, ENVELOPEDKEYBLOB* pEnvelopedKeyBlob) {
    return run(entry_point::ImportECCKeyPair, [&](call_journal& j) -> sar {
        j.handle("hContainer", hContainer);
        if (!pEnvelopedKeyBlob) return SAR_INVALIDPARAMERR;
        // Journaled only after the null check, because the length reads CipherLen from the blob.
        // The length is the fixed fields before ECCCipherBlob plus cipher_record_size, so an
        // out-of-range CipherLen limits the read to the cipher header.
        j.data("ENVELOPEDKEYBLOB", pEnvelopedKeyBlob,
               offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) +
                   cipher_record_size(&pEnvelopedKeyBlob->ECCCipherBlob));
        return container_manager::import_ecc_key_pair(the_token(), hContainer, *pEnvelopedKeyBlob);
    });
}

#ifndef SOFTKEY_WITHOUT_IMPORT_EXT_ECC
// Compiled only when SOFTKEY_WITHOUT_IMPORT_EXT_ECC is not defined; a module built with it exports
// no SKF_ImportExtECCKeyPair.
ULONG SKF_ImportExtECCKeyPair(HCONTAINER hContainer, BOOL bSignFlag, ECCPUBLICKEYBLOB* pPubBlob,
                              ECCPRIVATEKEYBLOB* pPriBlob) {
    return run(entry_point::ImportExtECCKeyPair, [&](call_journal& j) -> sar {
        j.handle("hContainer", hContainer);
        j.scalar("bSignFlag", static_cast<uint32_t>(bSignFlag));
        j.data("ECCPUBLICKEYBLOB", pPubBlob, sizeof(ECCPUBLICKEYBLOB));
        // The public half goes through data and the private half through secret, each at its fixed
        // struct size.
        j.secret("ECCPRIVATEKEYBLOB", pPriBlob, sizeof(ECCPRIVATEKEYBLOB));
        if (!pPubBlob || !pPriBlob) return SAR_INVALIDPARAMERR;
        return container_manager::import_ext_ecc(the_token(), hContainer, bSignFlag != 0, *pPubBlob,
                                                 *pPriBlob);
    });
}
#endif

ULONG SKF_ECCSignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                      ECCSIGNATUREBLOB* pSignature) {
    return run(entry_point::ECCSignData, [&](call_journal& j) -> sar {
        j.handle("hContainer", hContainer);
        j.data("pbData", pbData, pbData ? ulDataLen : 0);
        if (!pbData || !pSignature) return SAR_INVALIDPARAMERR;
        // The signature lands in a local blob first and is copied out only after ecc_sign
        // succeeds.
        ECCSIGNATUREBLOB sig;
        if (sar rc = container_manager::ecc_sign(the_token(), hContainer, pbData, ulDataLen, sig))
            return rc;
        *pSignature = sig;
        j.data("out.ECCSIGNATUREBLOB", &sig, sizeof sig);
        return SAR_OK;
    });
}

ULONG SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                    ECCSIGNATUREBLOB* pSignature) {
    return run(entry_point::ECCVerify, [&](call_journal& j) -> sar {
        j.handle("hDev", hDev);
        j.data("ECCPUBLICKEYBLOB", pECCPubKeyBlob, sizeof(ECCPUBLICKEYBLOB));
        j.data("pbData", pbData, pbData ? ulDataLen : 0);
        j.data("ECCSIGNATUREBLOB", pSignature, sizeof(ECCSIGNATUREBLOB));
        if (!pECCPubKeyBlob || !pbData || !pSignature) return SAR_INVALIDPARAMERR;
        return cipher_manager::ecc_verify(the_token(), hDev, *pECCPubKeyBlob, pbData, ulDataLen,
                                          *pSignature);
    });
}

ULONG SKF_PrvKeyDecrypt(HCONTAINER hContainer, ULONG ulKeySpec, ECCCIPHERBLOB* pCipherText,
                        BYTE* pbData, ULONG* pulDataLen) {
    return run(entry_point::PrvKeyDecrypt, [&](call_journal& j) -> sar {
        j.handle("hContainer", hContainer);
        j.scalar("ulKeySpec", ulKeySpec);
        // Both pointers are checked before any journaling here, because cipher_record_size and the
        // ulDataLen scalar dereference them.
        if (!pCipherText || !pulDataLen) return SAR_INVALIDPARAMERR;
        j.data("ECCCIPHERBLOB", pCipherText, cipher_record_size(pCipherText));
        j.scalar("ulDataLen", *pulDataLen);
        secure_bytes plain;
        if (sar rc = container_manager::ecc_decrypt(the_token(), hContainer, ulKeySpec,
                                                    *pCipherText, plain))
            return rc;
        // Handed out as in SKF_PrvRsaKeyDecrypt: a null pbData is a size query, and the plaintext
        // is journaled as a secret.
        return put_bytes(plain, pbData, pulDataLen, j, "out.plain", true);
    });
}

ULONG SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen) {
    return run(entry_point::ExportPublicKey, [&](call_journal& j) -> sar {
        j.handle("hContainer", hContainer);
        j.scalar("bSignFlag", static_cast<uint32_t>(bSignFlag));
        j.scalar("ulBlobLen", pulBlobLen ? *pulBlobLen : 0);
        // Only the length pointer is required. The blob's bytes and length come from
        // export_public_key and are handed out under the size-query convention.
        if (!pulBlobLen) return SAR_INVALIDPARAMERR;
        bytes blob;
        if (sar rc =
                container_manager::export_public_key(the_token(), hContainer, bSignFlag != 0, blob))
            return rc;
        return put_bytes(blob, pbBlob, pulBlobLen, j, "out.blob");
    });
}

ULONG SKF_SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey) {
    return run(entry_point::SetSymmKey, [&](call_journal& j) -> sar {
        j.handle("hDev", hDev);
        // The journal records 16 bytes of pbKey as a secret, a fixed length whatever ulAlgID is.
        j.secret("pbKey", pbKey, 16);
        j.scalar("ulAlgID", ulAlgID);
        if (!pbKey || !phKey) return SAR_INVALIDPARAMERR;
        void* h = nullptr;
        // The new session-key handle is copied to *phKey only on SAR_OK.
        if (sar rc = cipher_manager::set_symm_key(the_token(), hDev, pbKey, ulAlgID, h)) return rc;
        *phKey = h;
        j.handle("out.hKey", h);
        return SAR_OK;
    });
}

ULONG SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam) {
    return run(entry_point::EncryptInit, [&](call_journal& j) -> sar {
        j.handle("hKey", hKey);
        // BLOCKCIPHERPARAM arrives by value, so its raw bytes are journaled from the local copy.
        j.data("BLOCKCIPHERPARAM", &EncryptParam, sizeof EncryptParam);
        // The final true selects encryption; SKF_DecryptInit calls this same encrypt_init with
        // false.
        return cipher_manager::encrypt_init(the_token(), hKey, EncryptParam, true);
    });
}

ULONG SKF_Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                  ULONG* pulEncryptedLen) {
    return run(entry_point::Encrypt, [&](call_journal& j) -> sar {
        j.handle("hKey", hKey);
        j.data("pbData", pbData, pbData ? ulDataLen : 0);
        j.scalar("ulEncryptedLen", pulEncryptedLen ? *pulEncryptedLen : 0);
        // A null pbData is accepted only with ulDataLen 0, so an empty input can still be passed;
        // pulEncryptedLen must always be present.
        if ((!pbData && ulDataLen) || !pulEncryptedLen) return SAR_INVALIDPARAMERR;
        secure_bytes out;
        if (sar rc = cipher_manager::crypt(the_token(), hKey, true, pbData, ulDataLen, out))
            return rc;
        // finish runs only when bytes were actually handed out, though crypt runs on every call. A
        // null pbEncryptedData gives SAR_OK with the length only and no finish. A buffer shorter
        // than out gives SAR_BUFFER_TOO_SMALL and no finish. A large enough buffer gives SAR_OK,
        // then finish with handle_kind::session_key.
        sar rc = put_bytes(out, pbEncryptedData, pulEncryptedLen, j, "out.data");
        if (rc == SAR_OK && pbEncryptedData)
            cipher_manager::finish(the_token(), hKey, handle_kind::session_key);
        return rc;
    });
}

ULONG SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam) {
    return run(entry_point::DecryptInit, [&](call_journal& j) -> sar {
        j.handle("hKey", hKey);
        j.data("BLOCKCIPHERPARAM", &DecryptParam, sizeof DecryptParam);
        // The same encrypt_init as SKF_EncryptInit, with false selecting decryption.
        return cipher_manager::encrypt_init(the_token(), hKey, DecryptParam, false);
    });
}

ULONG SKF_Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                  ULONG* pulDataLen) {
    return run(entry_point::Decrypt, [&](call_journal& j) -> sar {
        j.handle("hKey", hKey);
        j.data("pbEncryptedData", pbEncryptedData, pbEncryptedData ? ulEncryptedLen : 0);
        j.scalar("ulDataLen", pulDataLen ? *pulDataLen : 0);
        if ((!pbEncryptedData && ulEncryptedLen) || !pulDataLen) return SAR_INVALIDPARAMERR;
        secure_bytes out;
        if (sar rc = cipher_manager::crypt(the_token(), hKey, false, pbEncryptedData,
                                           ulEncryptedLen, out))
            return rc;
        // As in SKF_Encrypt, finish follows only a SAR_OK with a non-null pbData; a size query or
        // a short buffer skips it.
        sar rc = put_bytes(out, pbData, pulDataLen, j, "out.data");
        if (rc == SAR_OK && pbData)
            cipher_manager::finish(the_token(), hKey, handle_kind::session_key);
        return rc;
    });
}

ULONG SKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac) {
    return run(entry_point::MacInit, [&](call_journal& j) -> sar {
        j.handle("hKey", hKey);
        j.data("BLOCKCIPHERPARAM", pMacParam, sizeof(BLOCKCIPHERPARAM));
        if (!pMacParam || !phMac) return SAR_INVALIDPARAMERR;
        void* h = nullptr;
        // The MAC handle is separate from hKey; SKF_Mac works on it and finishes it with
        // handle_kind::mac.
        if (sar rc = cipher_manager::mac_init(the_token(), hKey, *pMacParam, h)) return rc;
        *phMac = h;
        j.handle("out.hMac", h);
        return SAR_OK;
    });
}

ULONG SKF_Mac(HANDLE hMac, BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData, ULONG* pulMacLen) {
    return run(entry_point::Mac, [&](call_journal& j) -> sar {
        j.handle("hMac", hMac);
        j.data("pbData", pbData, pbData ? ulDataLen : 0);
        j.scalar("ulMacLen", pulMacLen ? *pulMacLen : 0);
        if ((!pbData && ulDataLen) || !pulMacLen) return SAR_INVALIDPARAMERR;
        bytes mac;
        if (sar rc = cipher_manager::mac(the_token(), hMac, pbData, ulDataLen, mac)) return rc;
        sar rc = put_bytes(mac, pbMacData, pulMacLen, j, "out.mac");
        // finish only after a real copy-out, as for Encrypt and Decrypt; a null pbMacData or a
        // short buffer skips it.
        if (rc == SAR_OK && pbMacData) cipher_manager::finish(the_token(), hMac, handle_kind::mac);
        return rc;
    });
}

ULONG SKF_CloseHandle(HANDLE hHandle) {
    return run(entry_point::CloseHandle, [&](call_journal& j) -> sar {
        j.handle("hHandle", hHandle);
        // The handle goes to cipher_manager::close_handle whatever its kind; this layer makes no
        // kind check.
        return cipher_manager::close_handle(the_token(), hHandle);
    });
}

}  // extern "C"
