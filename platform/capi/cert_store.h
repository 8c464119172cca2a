// Certificate stores (the crypt32 subset the system uses). The current user's
// system stores ("MY", "ADDRESSBOOK", "CA", ...) are folders under
// VELMORA_HOME/stores/, each an ordered manifest of DER certificates with their
// key-provider property; memory stores live in the process. Enumeration follows the
// order in which certificates were added. Certificate contexts are reference-counted
// and stay valid after their store is closed, until their last reference is freed.
//
// Every failure answers FALSE or NULL and sets the calling thread's last error
// (GetLastError) to the CryptoAPI or Win32 code given with each call.
#pragma once

#include <string>
#include <vector>

#include "platform/capi/capi_types.h"

// Opens a store. Providers: "System" or CERT_STORE_PROV_SYSTEM_W (pvPara: the
// UTF-16 store name), CERT_STORE_PROV_SYSTEM_A (pvPara: an 8-bit name), "Memory" or
// CERT_STORE_PROV_MEMORY (pvPara unused). System stores need the location
// CERT_SYSTEM_STORE_CURRENT_USER; names compare without regard to ASCII case.
// The standard store names always exist; another name is created on first
// writable open, while CERT_STORE_READONLY_FLAG or CERT_STORE_OPEN_EXISTING_FLAG on
// a store that does not exist fails with ERROR_FILE_NOT_FOUND. The read-only store
// is a snapshot taken at open.
// Errors: ERROR_FILE_NOT_FOUND (unknown provider or store), E_INVALIDARG (no name,
// location other than the current user, CERT_STORE_DELETE_FLAG), or the Win32 code
// of a folder that cannot be made or read.
HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider, DWORD dwEncodingType,
                         HCRYPTPROV_LEGACY hCryptProv, DWORD dwFlags, const void* pvPara);

// Closes a store handle. Contexts still referenced keep working. With
// CERT_CLOSE_STORE_CHECK_FLAG the answer is FALSE with CRYPT_E_PENDING_CLOSE when
// contexts are still referenced (the store is closed all the same).
// Errors: E_INVALIDARG for a handle that is not an open store.
BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags);

// Answers the certificate after pPrevCertContext (the first one for NULL), with a
// new reference the caller frees; pPrevCertContext is freed in every case. At the
// end: NULL with CRYPT_E_NOT_FOUND. E_INVALIDARG for a bad store handle.
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext);

// Adds a DER certificate. X509_ASN_ENCODING must be in dwCertEncodingType.
// Dispositions: CERT_STORE_ADD_NEW (an identical certificate present: FALSE with
// CRYPT_E_EXISTS), CERT_STORE_ADD_USE_EXISTING (an identical certificate present:
// it is kept and answered, no second copy), CERT_STORE_ADD_REPLACE_EXISTING,
// CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES (the replacement keeps the old
// properties), CERT_STORE_ADD_ALWAYS (a memory store then holds both; a system store
// keeps one entry per certificate, as its files are keyed by the SHA-1 hash).
// "Identical" means the same SHA-1 hash of the encoding. When ppCertContext is not
// NULL it receives a new reference to the stored certificate.
// Errors: E_INVALIDARG (encoding type, disposition, store), CRYPT_E_ASN1_BADTAG (not a
// certificate), E_ACCESSDENIED (read-only store), Win32 codes of the store files.
BOOL CertAddEncodedCertificateToStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType,
                                      const BYTE* pbCertEncoded, DWORD cbCertEncoded,
                                      DWORD dwAddDisposition, PCCERT_CONTEXT* ppCertContext);

// Reads a property. CERT_KEY_PROV_INFO_PROP_ID yields a self-relative
// CRYPT_KEY_PROV_INFO (its strings follow it in the same buffer, cProvParam 0);
// CERT_SHA1_HASH_PROP_ID the 20-byte hash. pvData NULL: *pcbData receives the size,
// TRUE. A buffer smaller than the size: *pcbData receives the size, FALSE with
// ERROR_MORE_DATA. Otherwise the data is copied and *pcbData set to its size.
// Errors: CRYPT_E_NOT_FOUND (the certificate has no such property), E_INVALIDARG
// (bad context, pcbData NULL).
BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void* pvData,
                                       DWORD* pcbData);

// Sets (pvData a CRYPT_KEY_PROV_INFO*) or removes (pvData NULL) the key-provider
// property; a context of a writable system store writes it through to the store.
// Errors: E_INVALIDARG (bad context, other property), E_ACCESSDENIED (read-only
// store), Win32 codes of the store files.
BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, DWORD dwFlags,
                                       const void* pvData);

// Answers pCertContext with one more reference (NULL for NULL).
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext);

// Drops one reference; the context is released with its last one. TRUE, also for
// NULL.
BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext);

// Removes the certificate from its store and frees pCertContext (also on failure).
// Errors: E_INVALIDARG, E_ACCESSDENIED (read-only store), CRYPT_E_NOT_FOUND (no longer
// in the store), Win32 codes of the store files.
BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT pCertContext);

namespace velmora::capi {

// The store name a context's store was opened with ("Memory" for memory stores);
// empty for a bad context. Serves the selection dialog's location column.
const char* peek_store_name(PCCERT_CONTEXT ctx);

// Why the system store `name` does not open (CertOpenStore answered
// ERROR_INVALID_DATA or a read error): the manifest line that is damaged, or that it
// cannot be read. Empty when the store reads completely.
std::string describe_store_problem(const std::string& name);

// Everything in the system store `name` that does not read, one text per problem, each
// naming its file: the manifest (then the store does not open at all), or each
// certificate file the manifest lists that is missing, does not read, holds no
// certificate or another one than its name says (the store opens without it). Empty
// when the store reads completely or does not exist.
std::vector<std::string> describe_store_damage(const std::string& name);

// Closes a store handle when the scope ends (a null handle is left alone).
class scoped_cert_store {
  public:
    explicit scoped_cert_store(HCERTSTORE store) : store_(store) {}
    ~scoped_cert_store() {
        if (store_ != nullptr) CertCloseStore(store_, 0);
    }
    scoped_cert_store(const scoped_cert_store&) = delete;
    scoped_cert_store& operator=(const scoped_cert_store&) = delete;
    HCERTSTORE get() const { return store_; }

  private:
    HCERTSTORE store_;
};

}  // namespace velmora::capi
