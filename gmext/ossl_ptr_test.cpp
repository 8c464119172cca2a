// The one DER encoder every i2d call goes through: what its callers rely on when the
// library's encoder fails, and the copy it hands back.
#include "gmext/ossl_ptr.h"

#include <gtest/gtest.h>
#include <openssl/objects.h>

#include <functional>
#include <string>

namespace velmora::gmext {
namespace {

using encoder = std::function<int(const ASN1_OBJECT*, unsigned char**)>;

TEST(EncodeDer, FailureLeavesTheOutputAsItWas) {
    const struct {
        const char* name;
        encoder encode;
    } cases[] = {
        {"error", [](const ASN1_OBJECT*, unsigned char**) { return -1; }},
        {"nothing written", [](const ASN1_OBJECT*, unsigned char**) { return 0; }},
        // A length without a buffer is a failure too, not a read through null.
        {"length without buffer", [](const ASN1_OBJECT*, unsigned char**) { return 5; }},
    };
    const ASN1_OBJECT* oid = OBJ_nid2obj(NID_sha256);
    ASSERT_NE(oid, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = "kept";
        EXPECT_FALSE(encode_der(oid, c.encode, out));
        EXPECT_EQ(out, "kept");
    }
}

TEST(EncodeDer, CopiesTheWholeEncodingOfAConstObject) {
    // The OID of SHA-256, 2.16.840.1.101.3.4.2.1, replaces what the output held.
    const ASN1_OBJECT* oid = OBJ_nid2obj(NID_sha256);
    ASSERT_NE(oid, nullptr);
    std::string out = "replaced";
    ASSERT_TRUE(encode_der(oid, i2d_ASN1_OBJECT, out));
    EXPECT_EQ(out, std::string("\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01", 11));
}

}  // namespace
}  // namespace velmora::gmext
