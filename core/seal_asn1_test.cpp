// Seal types decoded from encodings made by the library's generator (openssl asn1parse
// -genconf), in variants that must and must not decode, and with indefinite lengths.
#include "core/seal_asn1.h"

#include "gmext/ossl_ptr.h"
#include "testsupport/test_support.h"

namespace velmora {
namespace {

using test::shell_quote;
using test::temp_dir;

// An asn1parse configuration of a seal; the three markers are replaced per case.
constexpr const char* k_seal_conf = R"(asn1=SEQUENCE:seal
[seal]
info=SEQUENCE:sealinfo
sign=SEQUENCE:signinfo
[sealinfo]
header=SEQUENCE:header
esid=IA5STRING:ES-1
prop=SEQUENCE:prop
pic=SEQUENCE:pic
@EXT@
[header]
id=IA5STRING:ES
version=INTEGER:4
vid=IA5STRING:vendor
[prop]
type=INTEGER:1
name=UTF8String:seal
@CERT@
created=UTCTIME:200101000000Z
start=UTCTIME:200101000000Z
end=UTCTIME:300101000000Z
[nocerts]
[twocerts]
c1=FORMAT:HEX,OCTETSTRING:3000
c2=FORMAT:HEX,OCTETSTRING:3001
[pic]
type=IA5STRING:png
data=FORMAT:HEX,OCTETSTRING:89504E470D0A1A0A
width=INTEGER:40
height=INTEGER:40
[exts]
e1=SEQUENCE:ext1
[ext1]
id=OID:1.2.3.4
@CRIT@
value=FORMAT:HEX,OCTETSTRING:01
[signinfo]
cert=FORMAT:HEX,OCTETSTRING:3000
alg=OID:1.2.156.10197.1.501
@SIG@
)";

// The four texts put in place of the @CERT@, @EXT@, @CRIT@ and @SIG@ markers. An empty text leaves
// that field out of the generated encoding. With an empty ext, the [exts] and [ext1] sections are
// not referenced, so the critical line has no effect.
struct seal_case {
    std::string cert;
    std::string ext;
    std::string crit;
    std::string sig;
};

constexpr const char* k_no_certs = "cert=SEQUENCE:nocerts";
constexpr const char* k_two_certs = "cert=SEQUENCE:twocerts";
constexpr const char* k_with_ext = "ext=SEQUENCE:exts";
constexpr const char* k_critical = "critical=BOOLEAN:true";
constexpr const char* k_bit_sig = "sig=FORMAT:HEX,BITSTRING:0102";
// The baseline that must decode: an empty certificate list, no extension list and the signature as
// a BIT STRING.
const seal_case k_plain{k_no_certs, "", k_critical, k_bit_sig};

// The marker must be present. When it is not, find returns npos, and std::string::replace throws
// std::out_of_range. Only the first occurrence is replaced, and each marker appears once in
// k_seal_conf.
void replace(std::string& s, const std::string& marker, const std::string& value) {
    s.replace(s.find(marker), marker.size(), value);
}

// Each call writes seal.cnf and seal.der under the same names in `dir`, so it overwrites the files
// of the previous case before reading the new encoding back.
std::string generate(const temp_dir& dir, const seal_case& c) {
    std::string conf = k_seal_conf;
    replace(conf, "@EXT@", c.ext);
    replace(conf, "@CERT@", c.cert);
    replace(conf, "@CRIT@", c.crit);
    replace(conf, "@SIG@", c.sig);
    test::write_file(dir / "seal.cnf", conf);
    std::string out;
    EXPECT_EQ(
        test::run_command("openssl asn1parse -genconf " + shell_quote((dir / "seal.cnf").string()) +
                              " -noout -out " + shell_quote((dir / "seal.der").string()),
                          out, true),
        0)
        << out;
    return test::read_file(dir / "seal.der");
}

// Passing nullptr makes d2i_SESeal allocate a new SESeal, which `own` then takes. A failed decode
// yields an empty pointer, which the tests read as false.
ossl_ptr<SESeal> decode(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return own(d2i_SESeal(nullptr, &p, static_cast<long>(der.size())));
}

// The same value with every constructed length made indefinite (0x80 ... 00 00);
// primitive values keep their bytes.
std::string to_indefinite(const std::string& der, size_t& pos) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(der.at(i)); };
    const size_t start = pos;
    // The tag is taken as one byte, which is the low-tag-number form. That holds for every
    // universal tag in the seal.
    const unsigned char tag = byte(pos++);
    size_t length = byte(pos++);
    // In the long form, the low 7 bits give the number of big-endian length bytes that follow. For
    // example, 82 01 2C gives count 2 and length 0x012C = 300.
    if (length & 0x80) {
        const size_t count = length & 0x7F;
        length = 0;
        for (size_t i = 0; i < count; ++i) length = (length << 8) | byte(pos++);
    }
    // Bit 0x20 marks a constructed encoding. A primitive TLV is copied unchanged, header and all.
    if (!(tag & 0x20)) {
        pos += length;
        return der.substr(start, pos - start);
    }
    std::string out;
    out.push_back(static_cast<char>(tag));
    out.push_back('\x80');
    // `end` is measured after the header. Each recursive call consumes exactly one child TLV and
    // advances `pos` past it, so the loop stops at the end of the contents. For example, 30 03 02
    // 01 05 becomes 30 80 02 01 05 00 00.
    const size_t end = pos + length;
    while (pos < end) out += to_indefinite(der, pos);
    out.append(2, '\0');
    return out;
}

TEST(Seal, DecodesAndGivesThePicture) {
    temp_dir dir;
    auto seal = decode(generate(dir, k_plain));
    ASSERT_TRUE(seal);
    const ASN1_OCTET_STRING* picture = seal->esealInfo->pictureInfo->data;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(picture)),
                          static_cast<size_t>(ASN1_STRING_length(picture))),
              std::string("\x89PNG\r\n\x1A\n"));
    // An empty SEQUENCE OF decodes to a non-null stack with no entries. The optional extDatas,
    // left out here, stays null.
    ASSERT_NE(seal->esealInfo->propertyInfo->cert, nullptr) << "an empty list is a list";
    EXPECT_EQ(sk_ASN1_STRING_num(seal->esealInfo->propertyInfo->cert), 0);
    EXPECT_EQ(seal->esealInfo->extDatas, nullptr);
}

// The list of certificates and the critical flag are both required, and sig_data must be a BIT
// STRING. Leaving out any of them, or using an OCTET STRING, makes the whole SESeal fail to
// decode.
TEST(Seal, VariantsThatMustAndMustNotDecode) {
    temp_dir dir;
    struct row {
        const char* name;
        seal_case c;
        bool decodes;
    } rows[] = {
        {"two certificates", {k_two_certs, "", k_critical, k_bit_sig}, true},
        {"certificate list missing", {"", "", k_critical, k_bit_sig}, false},
        {"with extension data", {k_no_certs, k_with_ext, k_critical, k_bit_sig}, true},
        {"extension without critical", {k_no_certs, k_with_ext, "", k_bit_sig}, false},
        {"signature as octet string",
         {k_no_certs, "", k_critical, "sig=FORMAT:HEX,OCTETSTRING:0102"},
         false},
        {"signature missing", {k_no_certs, "", k_critical, ""}, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto seal = decode(generate(dir, r.c));
        EXPECT_EQ(static_cast<bool>(seal), r.decodes);
    }
    auto with_ext = decode(generate(dir, {k_no_certs, k_with_ext, k_critical, k_bit_sig}));
    ASSERT_TRUE(with_ext);
    ASSERT_EQ(sk_ExtensionData_num(with_ext->esealInfo->extDatas), 1);
    // The test expects a decoded BOOLEAN true to be held as 0xFF in the ASN1_BOOLEAN field.
    EXPECT_EQ(sk_ExtensionData_value(with_ext->esealInfo->extDatas, 0)->critical, 0xFF);
}

TEST(Seal, IndefiniteLengthsDecodeLikeDefiniteOnes) {
    temp_dir dir;
    const std::string der = generate(dir, {k_two_certs, k_with_ext, k_critical, k_bit_sig});
    size_t pos = 0;
    const std::string ndef = to_indefinite(der, pos);
    // `pos` reaching the end shows that the whole encoding was one top-level TLV and that the
    // rewrite consumed all of it.
    ASSERT_EQ(pos, der.size());
    // Having different bytes proves that at least one constructed length was turned into the
    // indefinite form.
    ASSERT_NE(ndef, der);
    auto definite = decode(der);
    auto indefinite = decode(ndef);
    ASSERT_TRUE(definite);
    ASSERT_TRUE(indefinite);
    // Encoded again, both give the same definite-length bytes.
    std::string a, b;
    ASSERT_TRUE(encode_der(definite.get(), i2d_SESeal, a));
    ASSERT_TRUE(encode_der(indefinite.get(), i2d_SESeal, b));
    EXPECT_EQ(a, b);
    // The re-encoding matches the generator's output byte for byte. So that output is already in
    // definite-length form, and decoding lost nothing.
    EXPECT_EQ(a, der);
    // Dropping the last two bytes removes the outer SEQUENCE's end-of-contents marker.
    EXPECT_FALSE(decode(ndef.substr(0, ndef.size() - 2))) << "a missing end-of-contents fails";
}

}  // namespace
}  // namespace velmora
