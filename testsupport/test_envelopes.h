// Envelopes for the tests of the opening operations: one envelope for several
// recipients, and the same envelope with its RecipientInfos in another order than
// DER's (a BER encoder keeps the order it was given; DER sorts a SET OF).
#pragma once

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "testsupport/test_certs.h"

namespace velmora::test {

/// DER of a CMS envelope (stock types) of `data` for all `recipients` in one SET,
/// each named by its subject key identifier, the content under `cipher`. SM2
/// recipients get key transport with sm2Encryption, so `openssl cms -decrypt` opens
/// the envelope with any recipient's key. Throws std::runtime_error on failure.
std::string envelope_for(const std::vector<const test_cert*>& recipients, const std::string& data,
                         const EVP_CIPHER* cipher);

/// `der` (an envelopedData ContentInfo) with the RecipientInfos of its SET in reverse
/// order and every other byte as it was. Throws std::runtime_error when `der` is not
/// such a structure.
std::string with_recipients_reversed(const std::string& der);

/// The subject key identifier of each RecipientInfo of `der`, in the order they stand
/// ("" for a recipient named otherwise). Throws std::runtime_error.
std::vector<std::string> recipient_key_ids(const std::string& der);

/// The subject key identifier of a certificate ("" when it has none).
std::string subject_key_id(const test_cert& cert);

}  // namespace velmora::test
