// PKCS#12 inputs that every reader of PKCS#12 files in the tree is tested with: the
// forms `openssl pkcs12 -export` writes (legacy and current algorithms, nothing
// encrypted, no MAC, the empty password, no key, no certificate), a GM/T-labelled
// outer safe, trailing bytes, a password that only starts with the right one, and
// files built with the library where the command line cannot make them (two keys in
// two safes, a certificate bag without localKeyID, no safe list). Each case says, in
// the reader's terms, what reading it gives; each caller's test maps that to its own
// answer, so that the callers are seen to agree on every input.
#pragma once

#include <functional>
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

/// The certificates the cases are made of: `user` issued by `ca`, and `other`, a
/// certificate with another key. RSA keys, so that every caller can take them.
struct pfx_case_certs {
    const test_cert& ca;
    const test_cert& user;
    const test_cert& other;
};

/// Makes the cases in `dir`. `to_gm_labels` relabels a file's outer safe to GM/T
/// (the caller passes gmext::relabel_pfx_to_gm). Throws std::runtime_error when a
/// command or a library call fails.
std::vector<pfx_case> make_pfx_cases(const temp_dir& dir, const pfx_case_certs& certs,
                                     const std::function<bytes(const bytes&)>& to_gm_labels);

/// Readable name of an outcome, for failure messages.
const char* pfx_outcome_name(pfx_outcome outcome);

}  // namespace velmora::test
