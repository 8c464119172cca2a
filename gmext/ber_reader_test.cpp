// The element reader on hand-made encodings: each length form, and every way an
// encoding can lie about its size.
#include "gmext/ber_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "testsupport/test_support.h"

namespace velmora::gmext {
namespace {

bytes hex(const std::string& h) { return test::from_hex(h); }

TEST(BerReader, LengthFormsAndRefusals) {
    const std::string k128(256, 'A');  // 128 bytes of 0xAA
    // 256 bytes of 0xBB.
    const std::string k256(512, 'B');
    // One encoding, the status expected and, for accepted rows, the header and content lengths the
    // reader must find.
    struct row {
        const char* name;
        bytes der;
        ber_status status;
        size_t header_len = 0;
        size_t content_len = 0;
        bool indefinite = false;
    } rows[] = {
        {"short form", hex("3003020105"), ber_status::ok, 2, 3, false},
        {"one length byte", hex("048180" + k128), ber_status::ok, 3, 128, false},
        {"two length bytes", hex("04820100" + k256), ber_status::ok, 4, 256, false},
        {"four length bytes", hex("048400000001AA"), ber_status::ok, 6, 1, false},
        {"high tag number",
         hex("5F8101"
             "01AA"),
         ber_status::ok, 4, 1, false},
        {"indefinite constructed", hex("30800201010000"), ber_status::ok, 2, 3, true},
        {"five length bytes", hex("04850000000001AA"), ber_status::length_too_long, 0, 0, false},
        {"length beyond the input", hex("04050102"), ber_status::truncated, 0, 0, false},
        {"length near the top of size_t", hex("0484FFFFFFFF00"), ber_status::truncated, 0, 0,
         false},
        {"length bytes cut", hex("048201"), ber_status::truncated, 0, 0, false},
        {"no length", hex("04"), ber_status::truncated, 0, 0, false},
        {"empty", bytes{}, ber_status::truncated, 0, 0, false},
        {"tag number too long",
         hex("1F8181818101"
             "00"),
         ber_status::length_too_long, 0, 0, false},
        {"indefinite primitive", hex("04800000"), ber_status::indefinite_primitive, 0, 0, false},
        {"indefinite without end-of-contents", hex("3080020101"), ber_status::truncated, 0, 0,
         false},
        {"end-of-contents cut", hex("308002010100"), ber_status::truncated, 0, 0, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        ber_element e;
        // ASSERT ends the whole test at the first row whose status differs; the trace names that
        // row.
        ASSERT_EQ(ber_read(r.der, 0, e), r.status);
        if (r.status != ber_status::ok) continue;
        EXPECT_EQ(e.header_len, r.header_len);
        EXPECT_EQ(e.content_len, r.content_len);
        EXPECT_EQ(e.indefinite, r.indefinite);
        // Each accepted row is exactly one element, so its total length covers the buffer; for 30
        // 80 02 01 01 00 00 that is 2 + 3 plus the 2 end-of-contents bytes.
        EXPECT_EQ(e.total_len(), r.der.size());
    }
}

TEST(BerReader, NestingDepthIsBounded) {
    // Levels of indefinite SEQUENCE headers around a NULL, then one end-of-contents per level.
    auto nested = [](int levels) {
        bytes der;
        for (int i = 0; i < levels; ++i) der.insert(der.end(), {0x30, 0x80});
        der.insert(der.end(), {0x05, 0x00});
        for (int i = 0; i < levels; ++i) der.insert(der.end(), {0x00, 0x00});
        return der;
    };
    ber_element e;
    // With 64 levels the NULL is read at depth 64, the most the reader allows; with 70 the read at
    // depth 65 fails and the failure is passed up to the top.
    EXPECT_EQ(ber_read(nested(64), 0, e), ber_status::ok);
    EXPECT_EQ(ber_read(nested(70), 0, e), ber_status::too_deep);
}

TEST(BerReader, ChildrenStayInsideTheirParent) {
    // SEQUENCE { INTEGER 1, OCTET STRING "ab" }, then the same with its second child
    // claiming a byte that lies after the parent.
    const bytes good = hex("300702010104026162");
    ber_element top;
    ASSERT_EQ(ber_read(good, 0, top), ber_status::ok);
    std::vector<ber_element> kids;
    ASSERT_EQ(ber_children(good, top, kids), ber_status::ok);
    ASSERT_EQ(kids.size(), 2u);
    EXPECT_EQ(kids[1].content(good).to_bytes(), hex("6162"));
    EXPECT_EQ(kids[0].encoded(good).to_bytes(), hex("020101"));

    // The parent claims 7 bytes, ending after 0x62, but its OCTET STRING claims 3; the 0x63 after
    // the parent is in the buffer, yet reading inside the parent's content sees only 2 bytes and
    // reports truncated.
    const bytes overrun = hex("30070201010403616263");
    ASSERT_EQ(ber_read(overrun, 0, top), ber_status::ok);
    EXPECT_EQ(ber_children(overrun, top, kids), ber_status::truncated);
    ber_element integer;
    // Offset 2 is the INTEGER inside the good SEQUENCE, a primitive element.
    ASSERT_EQ(ber_read(good, 2, integer), ber_status::ok);
    EXPECT_EQ(ber_children(good, integer, kids), ber_status::not_constructed);
}

}  // namespace
}  // namespace velmora::gmext
