// PKCS#12 inputs that every reader of PKCS#12 files in the tree is tested with: the
// forms `openssl pkcs12 -export` writes (legacy and current algorithms, nothing
// encrypted, no MAC, the empty password, no key, no certificate), a GM/T-labelled
// outer safe, bytes after the file, a password that only starts with the right one, and
// files built with the library where the command line cannot make them (two keys in
// two safes, a certificate bag without localKeyID, no safe list). Each case says, in
// the reader's terms, what reading it gives; each caller's test maps that to its own
// answer, so that the callers are seen to agree on every input.
#pragma once

#include <string>
#include <vector>

#include "testsupport/test_certs.h"
#include "testsupport/test_support.h"

namespace velmora::test {

/// What reading a case gives.
enum class pfx_outcome {
    ok,                      ///< the user's key and certificate (and `ca_certificates`)
    ok_without_certificate,  ///< the user's key, no certificate
    not_pkcs12,              ///< the bytes are no (single) PKCS#12
    malformed,               ///< a PKCS#12 whose safe list does not decode
    bad_password,            ///< the MAC or an encryption refuses the password
    no_key,                  ///< readable, but no key in it
};

struct pfx_case {
    std::string name;
    bytes file;
    std::string password;  ///< may hold a zero byte
    pfx_outcome expected;
    size_t ca_certificates = 0;  ///< further certificates read, when `expected` is ok
};

/// The cases with the certificates they are made of: `user` (RSA-2048) issued by
/// `ca`, and `other`, a certificate with another key. RSA keys, so that every caller
/// can take them.
struct pfx_table {
    test_cert ca;
    test_cert user;
    test_cert other;
    std::vector<pfx_case> cases;
};

/// Makes the certificates and the cases in `dir`. Throws std::runtime_error when a
/// command or a library call fails.
pfx_table make_pfx_table(const temp_dir& dir);

/// Readable name of an outcome, for failure messages.
const char* pfx_outcome_name(pfx_outcome outcome);

}  // namespace velmora::test
