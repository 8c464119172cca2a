// Reading a PKCS#12 (PFX) file: the one reader of the tree, behind the service's
// certificate files and the certificate manager's import. It takes the file's bytes
// and the password and hands back the key, its certificate and the other
// certificates, with one set of answers for every caller; the callers turn them into
// their own codes.
//
// What is read: the outer safe may be labelled pkcs7-data or pkcs7-sm2data
// (gm_content_types.h); bytes after the PFX are ignored.
// A MAC, when present, must verify with the password, so that a certificate swapped
// into a safe that is not encrypted is not handed out with somebody else's key. The
// safes are read in order: pkcs7-data as it is, pkcs7-encryptedData under the
// password; any other safe is refused. In each safe the last key bag (shrouded, or a
// plain one that an unencrypted export writes) gives the key, and the last
// certificate bag with a localKeyID gives the certificate; a later safe replaces what
// an earlier one gave. Every other certificate goes into the CA list.
//
// The empty password is tried both as the empty text and as no password at all,
// since tools write either; the one the MAC accepts (without a MAC: the first that
// reads) is used throughout. Any other password is used as the bytes given, zero
// bytes included. The RC2 and 3DES forms of older tools need the library's legacy
// provider, which the caller loads (gm_init does).
#pragma once

#include <openssl/pkcs12.h>

#include <string_view>

#include "gmext/bytes.h"
#include "gmext/gm_content_types.h"
#include "gmext/ossl_ptr.h"

namespace velmora::gmext {

/// The answers of the reader.
enum class pkcs12_status {
    ok,            ///< a key was read (its certificate may be absent)
    not_pkcs12,    ///< the bytes are not one PFX, with either label
    malformed,     ///< a PFX whose safe list does not decode, or whose key does not decode
    bad_password,  ///< the MAC, an encrypted safe or a key bag refuses the password, or a
                   ///< safe is of a type that cannot be opened
    no_key,        ///< everything opened, but there is no key bag
};

/// What a PKCS#12 gave.
struct pkcs12_contents {
    secure_bytes key_der;    ///< the key as PKCS#8 PrivateKeyInfo DER, as the file held it
    ossl_ptr<EVP_PKEY> key;  ///< the same key as a library object
    ossl_ptr<X509> cert;     ///< null when no certificate bag carries a localKeyID
    x509_stack_ptr ca;       ///< the other certificates (an empty list when none)
    content_labels labels;   ///< the outer safe's label as found (read_pkcs12 only)
};

/// Reads the PKCS#12 in `file` with `password` into `out` (replacing what it held).
/// Answers ok with `key_der`, `key` and `ca` set; any other answer leaves `out`
/// empty. The library's error queue is left empty.
pkcs12_status read_pkcs12(byte_view file, std::string_view password, pkcs12_contents& out);

/// The same for a PFX already decoded (null: malformed); `out.labels` stays empty.
pkcs12_status read_decoded_pkcs12(PKCS12* pfx, std::string_view password, pkcs12_contents& out);

}  // namespace velmora::gmext
