// The DER writer: nested lengths across the length-form boundaries, read back by
// `openssl asn1parse` and by our reader; integers; misuse.
#include "gmext/der_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "gmext/ber_reader.h"
#include "testsupport/test_certs.h"
#include "testsupport/test_support.h"

namespace velmora::gmext {
namespace {

bytes hex(const std::string& h) { return test::from_hex(h); }

TEST(DerWriter, NestedLengthsAcrossTheFormBoundaries) {
    test::temp_dir dir;
    // Sizes straddle each length-form limit: short form up to 127, one length byte up to 255, two
    // up to 65535 and three from 65536. The outer lengths grow by the inner headers and cross
    // limits of their own.
    for (size_t n : {0u, 127u, 128u, 255u, 256u, 65535u, 65536u}) {
        SCOPED_TRACE(n);
        // SEQUENCE { SEQUENCE { OCTET STRING of n bytes, NULL }, INTEGER 5 }
        der_writer w;
        w.begin(0x30);
        w.begin(0x30);
        w.add(0x04, bytes(n, 0x5A));
        w.add(0x05, byte_view());
        w.end();
        // An INTEGER after the inner end shows that closing the inner SEQUENCE left the outer one
        // open.
        w.add_unsigned(hex("05"));
        w.end();
        bytes der;
        ASSERT_EQ(w.finish(der), der_write_status::ok);

        ber_element top;
        ASSERT_EQ(ber_read(der, 0, top), ber_status::ok);
        // The top element must span the whole output, so no stray bytes follow it.
        EXPECT_EQ(top.total_len(), der.size());
        std::vector<ber_element> kids, inner;
        ASSERT_EQ(ber_children(der, top, kids), ber_status::ok);
        ASSERT_EQ(kids.size(), 2u);
        ASSERT_EQ(ber_children(der, kids[0], inner), ber_status::ok);
        ASSERT_EQ(inner.size(), 2u);
        // The nested length must survive the headers inserted around it.
        EXPECT_EQ(inner[0].content_len, n);

        test::write_binary(dir / "w.der", der);
        int status = 0;
        const std::string parsed = test::run_openssl(
            "asn1parse -inform DER -in " + test::shell_quote(dir / "w.der"), status);
        ASSERT_EQ(status, 0) << parsed;
        EXPECT_EQ(parsed.find("Error"), std::string::npos) << parsed;
        // The expected line uses the same four-wide length field that the check looks for in
        // asn1parse's listing.
        char length_field[32];
        std::snprintf(length_field, sizeof length_field, "l=%4zu prim: OCTET STRING", n);
        EXPECT_NE(parsed.find(length_field), std::string::npos) << parsed;
        EXPECT_NE(parsed.find("prim: INTEGER           :05"), std::string::npos) << parsed;
    }
}

TEST(DerWriter, UnsignedIntegersAndTheIndefiniteForm) {
    struct row {
        const char* name;
        bytes number;
        bytes der;
    } rows[] = {
        {"leading zeros dropped", hex("000001"), hex("020101")},
        {"top bit gets a zero byte", hex("80"), hex("02020080")},
        {"zero", hex("00"), hex("020100")},
        {"empty is zero", bytes{}, hex("020100")},
        {"wide", hex("00FF00"), hex("020300FF00")},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        der_writer w;
        w.add_unsigned(r.number);
        bytes der;
        ASSERT_EQ(w.finish(der), der_write_status::ok);
        EXPECT_EQ(test::to_hex(der), test::to_hex(r.der));
    }

    // An indefinite outer element holds a definite INTEGER and an indefinite string. The inner
    // end-of-contents must come before the outer one, and the reader must measure the whole nested
    // form.
    der_writer w;
    w.begin(0xA0, true);
    w.add(0x02, hex("01"));
    w.add_indefinite(0x24, hex("040161"));
    w.end();
    bytes der;
    ASSERT_EQ(w.finish(der), der_write_status::ok);
    EXPECT_EQ(test::to_hex(der), test::to_hex(hex("A080020101248004016100000000")));
    ber_element e;
    ASSERT_EQ(ber_read(der, 0, e), ber_status::ok);
    EXPECT_EQ(e.total_len(), der.size());
}

TEST(DerWriter, UnbalancedNestingIsRefused) {
    // Preset to one byte, so the last check shows that failed finish calls leave it unchanged.
    bytes out = hex("AA");
    der_writer stray_end;
    stray_end.add(0x05, byte_view());
    // end with nothing open fails, and the later finish reports that first error.
    stray_end.end();
    EXPECT_EQ(stray_end.finish(out), der_write_status::unbalanced);
    der_writer left_open;
    left_open.begin(0x30);
    // begin without end is caught only at finish.
    EXPECT_EQ(left_open.finish(out), der_write_status::unbalanced);
    EXPECT_EQ(out, hex("AA")) << "nothing is handed out after a failure";
}

}  // namespace
}  // namespace velmora::gmext
