// Software keys against the openssl command line: generated keys read back there,
// SM2 signatures verify with the default identity (and fail without it), openssl's
// signatures verify here, and the SM2 digest equals SM3(Z || data) with Z computed
// in this test from the curve constants of GM/T 0003.
#include "core/soft_keys.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "core/codecs.h"
#include "gmext/ossl_ptr.h"
#include "gmext/sm2_keys.h"
#include "testsupport/test_certs.h"
#include "testsupport/test_support.h"

namespace velmora {
namespace {

using test::run_ok;
using test::shell_quote;
using test::temp_dir;

// Unlike run_ok, this returns the output and leaves the exit status to the caller, for commands
// whose failure is an expected outcome.
std::string run(const std::string& command, int& status) {
    std::string out;
    status = test::run_command(command, out, true);
    return out;
}

std::string q(const std::filesystem::path& p) { return shell_quote(p.string()); }

std::string as_string(const gmext::secure_bytes& b) { return std::string(b.begin(), b.end()); }

std::string hex(std::string_view s) { return hex_encode(s); }

// Upper-case hex digest of a file by the openssl command line.
std::string openssl_digest(const std::string& name, const std::filesystem::path& file) {
    std::string out = run_ok("openssl dgst -" + name + " -r " + q(file));
    // With -r, openssl dgst prints the digest, a space and the file name, so the digest is
    // everything before the first space.
    std::string digest = out.substr(0, out.find(' '));
    // The digest is upper-cased so it compares equal to the output of hex_encode.
    for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return digest;
}

// A P-256 key is the elliptic-curve key on another curve that the code under test must never treat
// as SM2.
test::test_cert_options p256_options() {
    test::test_cert_options o;
    o.key = test::test_key::p256;
    return o;
}

// A key pair made by generate_keypair, with the files openssl needs.
struct made_key {
    gmext::secure_bytes pkcs8;
    std::filesystem::path key_der;
    std::filesystem::path pub_pem;
    std::string spki;  // DER SubjectPublicKeyInfo
};

made_key make_key(const temp_dir& dir, uint32_t bits, const std::string& name) {
    made_key k;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
    // void.
    EXPECT_EQ(generate_keypair(bits, k.pkcs8), RESULT_OK);
    k.key_der = dir / (name + ".p8");
    k.pub_pem = dir / (name + ".pub");
    test::write_file(k.key_der, as_string(k.pkcs8));
    // openssl derives the public key here, so spki comes from openssl's reading of the key rather
    // than from the code under test.
    run_ok("openssl pkey -inform DER -in " + q(k.key_der) + " -pubout -out " + q(k.pub_pem));
    run_ok("openssl pkey -pubin -in " + q(k.pub_pem) + " -outform DER -out " +
           q(dir / (name + ".spki")));
    k.spki = test::read_file(dir / (name + ".spki"));
    return k;
}

// Decodes a PKCS#8 DER key the way private_key_from_text does, giving null when either step fails.
ossl_ptr<EVP_PKEY> decode_pkcs8(const gmext::secure_bytes& der) {
    const unsigned char* p = der.data();
    ossl_ptr<PKCS8_PRIV_KEY_INFO> p8(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
    return ossl_ptr<EVP_PKEY>(p8 ? EVP_PKCS82PKEY(p8.get()) : nullptr);
}

// 64 hex digits of the private scalar and 128 of the point of an SM2 key.
void sm2_texts(const gmext::secure_bytes& pkcs8, std::string& scalar_hex, std::string& point_hex) {
    auto key = decode_pkcs8(pkcs8);
    ASSERT_TRUE(key);
    gmext::secure_bytes scalar;
    gmext::bytes point;
    ASSERT_TRUE(gmext::key_private_scalar(key.get(), 32, scalar));
    ASSERT_TRUE(gmext::key_public_point(key.get(), point));
    scalar_hex = hex(std::string(scalar.begin(), scalar.end()));
    // The point is dropped its first byte, the uncompressed-form prefix, leaving X || Y as the 128
    // hex digits soft_verify accepts.
    point_hex = hex(std::string(point.begin() + 1, point.end()));
}

// openssl pkeyutl's verdict on an SM2 signature with SM3, with or without the identity.
bool openssl_sm2_verifies(const temp_dir& dir, const made_key& k, const std::string& data,
                          const std::string& signature, bool with_id) {
    test::write_file(dir / "data", data);
    test::write_file(dir / "sig", signature);
    int status = 0;
    // -rawin with -digest sm3 makes openssl hash the data itself; distid sets the default
    // identity, and without it openssl checks against a different Z.
    run("openssl pkeyutl -verify -pubin -inkey " + q(k.pub_pem) + " -rawin -digest sm3 -in " +
            q(dir / "data") + " -sigfile " + q(dir / "sig") +
            (with_id ? " -pkeyopt distid:1234567812345678" : ""),
        status);
    return status == 0;
}

// Sizes above 512 give RSA, and 512 or fewer, 0 included, give SM2.
TEST(GenerateKeypair, RsaAndSm2KeysReadBackWithOpenssl) {
    temp_dir dir;
    struct row {
        uint32_t bits;
        const char* expect;
    } rows[] = {{1024, "Private-Key: (1024 bit"},
                {2048, "Private-Key: (2048 bit"},
                {512, "ASN1 OID: SM2"},
                {256, "ASN1 OID: SM2"},
                {0, "ASN1 OID: SM2"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.bits);
        gmext::secure_bytes key;
        ASSERT_EQ(generate_keypair(r.bits, key), RESULT_OK);
        test::write_file(dir / "k.der", as_string(key));
        const std::string text =
            run_ok("openssl pkey -inform DER -in " + q(dir / "k.der") + " -text -noout");
        EXPECT_NE(text.find(r.expect), std::string::npos) << text;
        if (r.bits > 512) {
            EXPECT_NE(text.find("publicExponent: 65537"), std::string::npos);
        } else {
            // The key is made with its public key included, which openssl's text output shows as
            // pub:.
            EXPECT_NE(text.find("pub:"), std::string::npos) << "the public key is included";
            const std::string parsed =
                run_ok("openssl asn1parse -inform DER -in " + q(dir / "k.der"));
            EXPECT_NE(parsed.find(":id-ecPublicKey"), std::string::npos) << parsed;
            EXPECT_NE(parsed.find(":sm2"), std::string::npos) << parsed;
        }
    }
    // 513 and 1000 are above 512 but below the RSA minimum of 1024; 4097 and 16384 are above the
    // maximum of 4096, so all four are refused.
    for (uint32_t bits : {513u, 1000u, 4097u, 16384u}) {
        SCOPED_TRACE(bits);
        gmext::secure_bytes key;
        EXPECT_EQ(generate_keypair(bits, key), SAR_FAIL);
    }
}

TEST(DigestByName, SgdNames) {
    EXPECT_EQ(digest_by_sgd_name("SGD_SM3"), EVP_sm3());
    EXPECT_EQ(EVP_MD_get_type(digest_by_sgd_name("SGD_SHA256")), NID_sha256);
    EXPECT_EQ(EVP_MD_get_type(digest_by_sgd_name("XXX_SHA1")), NID_sha1)
        << "any first four characters";
    // An unknown rest, a name shorter than four characters, and an empty rest each give null.
    EXPECT_EQ(digest_by_sgd_name("SGD_XYZ"), nullptr);
    EXPECT_EQ(digest_by_sgd_name("SM3"), nullptr);
    EXPECT_EQ(digest_by_sgd_name("SGD_"), nullptr);
}

// One SM2 and one RSA key are made once and shared by every test in the suite, together with the
// directory that holds their files.
class SoftKeys : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new temp_dir;
        // 256 bits selects SM2; 1024 is the smallest RSA size accepted, which makes the RSA
        // signatures 128 bytes long.
        sm2_ = new made_key(make_key(*dir_, 256, "sm2"));
        rsa_ = new made_key(make_key(*dir_, 1024, "rsa"));
    }
    static void TearDownTestSuite() {
        delete sm2_;
        delete rsa_;
        delete dir_;
    }
    static temp_dir* dir_;
    static made_key* sm2_;
    static made_key* rsa_;
};
temp_dir* SoftKeys::dir_ = nullptr;
made_key* SoftKeys::sm2_ = nullptr;
made_key* SoftKeys::rsa_ = nullptr;

TEST_F(SoftKeys, DigestForSm2KeyIsSm3OverZAndData) {
    const std::string data = "message digest";
    // Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA), GM/T 0003 part 2, with
    // the default identity; the curve constants are those of GM/T 0003 part 5.
    const std::string point = sm2_->spki.substr(sm2_->spki.size() - 64);
    // ENTL is the identity length in bits: 16 characters times 8 is 128, written as the two bytes
    // 00 80.
    std::string z_input = std::string("\x00\x80", 2) + "1234567812345678";
    for (const char* constant :
         {"FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC",
          "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93",
          "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7",
          "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0"})
        z_input += hex_decode(constant);
    z_input += point;
    test::write_file(*dir_ / "z_input", z_input);
    const std::string z = hex_decode(openssl_digest("sm3", *dir_ / "z_input"));
    test::write_file(*dir_ / "e_input", z + data);
    const std::string expected = openssl_digest("sm3", *dir_ / "e_input");

    std::string digest;
    // The unknown name still succeeds because digest_for_key swaps in SGD_SM3 before looking the
    // name up.
    for (const char* name : {"SGD_SHA256", "SGD_SM3", "SGD_XYZ"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(digest_for_key(name, data, sm2_->spki, digest), RESULT_OK);
        EXPECT_EQ(hex(digest), expected) << "an SM2 key always gets SM3 with Z";
    }
}

TEST_F(SoftKeys, DigestForOtherKeysIsTheNamedDigest) {
    temp_dir dir;
    const std::string data = "abc";
    test::write_file(dir / "data", data);
    const std::string sha256 = openssl_digest("sha256", dir / "data");
    test::test_cert p256 = test::make_test_cert(dir, "p256", p256_options());
    run_ok("openssl x509 -in " + q(p256.cert_pem) +
           " -pubkey -noout | openssl pkey -pubin -outform DER -out " + q(dir / "p256.spki"));
    struct row {
        const char* name;
        std::string key;
    } rows[] = {{"RSA key", rsa_->spki},
                {"no key", ""},
                {"bytes that are no key", "Qw8"},
                {"P-256 key", test::read_file(dir / "p256.spki")}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::string digest;
        ASSERT_EQ(digest_for_key("SGD_SHA256", data, r.key, digest), RESULT_OK);
        EXPECT_EQ(hex(digest), sha256);
        EXPECT_EQ(digest_for_key("SGD_XYZ", data, r.key, digest), SAR_INVALIDPARAMERR);
        EXPECT_EQ(digest_for_key("SM3", data, r.key, digest), SAR_INVALIDPARAMERR);
    }
}

TEST_F(SoftKeys, Sm2SignaturesVerifyWithOpensslOnlyWithTheIdentity) {
    std::string scalar_hex, point_hex;
    sm2_texts(sm2_->pkcs8, scalar_hex, point_hex);
    const std::string data = "sign me";
    auto key_without_public = decode_pkcs8(sm2_->pkcs8);
    gmext::secure_bytes bare;
    // With false, the key is written without its public key; signing with it checks that the
    // reader recomputes the public point.
    ASSERT_TRUE(gmext::sm2_key_to_pkcs8(key_without_public.get(), false, bare));
    struct row {
        const char* name;
        std::string key_text;
    } rows[] = {
        {"hex scalar", scalar_hex},
        {"lower-case hex scalar",
         [&] {
             std::string s = scalar_hex;
             for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
             return s;
         }()},
        {"base64 PKCS#8", base64_encode(as_string(sm2_->pkcs8))},
        {"base64 PKCS#8 without public key", base64_encode(as_string(bare))},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::string signature;
        ASSERT_EQ(soft_sign(r.key_text, "SGD_SM3", data, signature), RESULT_OK);
        // Verification passes with the identity and fails without it, which shows the signature
        // was made with the default identity.
        EXPECT_TRUE(openssl_sm2_verifies(*dir_, *sm2_, data, signature, true));
        EXPECT_FALSE(openssl_sm2_verifies(*dir_, *sm2_, data, signature, false))
            << "proves the identity is set";
        // Both public key forms accept the signature under SM3.
        EXPECT_EQ(soft_verify(point_hex, "SGD_SM3", data, signature), RESULT_OK);
        EXPECT_EQ(soft_verify(base64_encode(sm2_->spki), "SGD_SM3", data, signature), RESULT_OK);
    }
}

TEST_F(SoftKeys, OpensslSignaturesVerifyHere) {
    std::string scalar_hex, point_hex;
    sm2_texts(sm2_->pkcs8, scalar_hex, point_hex);
    const std::string data = "signed by openssl";
    test::write_file(*dir_ / "odata", data);
    // openssl signs with SM3 and the default identity, the form soft_verify expects.
    run_ok("openssl pkeyutl -sign -inkey " + q(sm2_->key_der) +
           " -keyform DER -rawin -digest sm3 -in " + q(*dir_ / "odata") +
           " -pkeyopt distid:1234567812345678 -out " + q(*dir_ / "osig"));
    const std::string sm2_sig = test::read_file(*dir_ / "osig");
    // openssl dgst -sign with an RSA key gives a PKCS#1 v1.5 signature over SHA-256.
    run_ok("openssl dgst -sha256 -sign " + q(rsa_->key_der) + " -keyform DER -out " +
           q(*dir_ / "rsig") + " " + q(*dir_ / "odata"));
    const std::string rsa_sig = test::read_file(*dir_ / "rsig");
    std::string altered = sm2_sig;
    // Flipping one bit three bytes from the end changes the value of s. For usual lengths the DER
    // stays well formed, so the failure comes from verification, not decoding.
    altered[altered.size() - 3] ^= 0x01;
    // Only the last byte of Y changes, and it always becomes a different value: 01 when the last
    // digit was 0, otherwise 00.
    const std::string off_curve = point_hex.substr(0, 126) + (point_hex[127] == '0' ? "01" : "00");

    struct row {
        const char* name;
        std::string key;
        const char* hash;
        std::string signature;
        result_code expected;
    } rows[] = {
        {"SM2 SubjectPublicKeyInfo", base64_encode(sm2_->spki), "SGD_SM3", sm2_sig, RESULT_OK},
        {"SM2 SubjectPublicKeyInfo always uses SM3", base64_encode(sm2_->spki), "SGD_SHA256",
         sm2_sig, RESULT_OK},
        {"hex point with SM3", point_hex, "SGD_SM3", sm2_sig, RESULT_OK},
        {"hex point keeps the named digest", point_hex, "SGD_SHA256", sm2_sig, SAR_HASHNOTEQUALERR},
        {"altered signature", base64_encode(sm2_->spki), "SGD_SM3", altered, SAR_HASHNOTEQUALERR},
        {"point off the curve", off_curve, "SGD_SM3", sm2_sig, SAR_HASHNOTEQUALERR},
        {"RSA with SHA-256", base64_encode(rsa_->spki), "SGD_SHA256", rsa_sig, RESULT_OK},
        {"RSA with another digest", base64_encode(rsa_->spki), "SGD_SHA1", rsa_sig,
         SAR_HASHNOTEQUALERR},
        {"RSA signature for the SM2 key", base64_encode(sm2_->spki), "SGD_SM3", rsa_sig,
         SAR_HASHNOTEQUALERR},
        {"unknown digest", point_hex, "SGD_XYZ", sm2_sig, SAR_INVALIDPARAMERR},
        {"text that is no key", "bm90IGEga2V5", "SGD_SM3", sm2_sig, SAR_INVALIDPARAMERR},
        {"127 digits are base64, not a point", point_hex.substr(1), "SGD_SM3", sm2_sig,
         SAR_INVALIDPARAMERR},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(soft_verify(r.key, r.hash, data, r.signature), r.expected);
        // Each case must leave the library's error queue empty, refusals included.
        EXPECT_EQ(ERR_peek_error(), 0u);  // a refusal leaves nothing for the next caller
    }
}

TEST_F(SoftKeys, SignFailuresAndOtherDigests) {
    std::string scalar_hex, point_hex;
    sm2_texts(sm2_->pkcs8, scalar_hex, point_hex);
    std::string signature;
    // exact_hex needs exactly 64 digits, so 65 are decoded as base64, which gives no PKCS#8 key.
    EXPECT_EQ(soft_sign(scalar_hex + "0", "SGD_SM3", "x", signature), SAR_INVALIDPARAMERR)
        << "65 digits are read as base64";
    EXPECT_EQ(soft_sign(scalar_hex, "SGD_XYZ", "x", signature), SAR_INVALIDPARAMERR);
    // exact_hex accepts 64 zeros, so this refusal comes from building a key from a zero scalar.
    EXPECT_EQ(soft_sign(std::string(64, '0'), "SGD_SM3", "x", signature), SAR_INVALIDPARAMERR)
        << "zero scalar";
    EXPECT_EQ(soft_sign("", "SGD_SM3", "x", signature), SAR_INVALIDPARAMERR);

    temp_dir dir;
    test::test_cert p256 = test::make_test_cert(dir, "p256", p256_options());
    run_ok("openssl pkcs8 -topk8 -nocrypt -in " + q(p256.key_pem) + " -outform DER -out " +
           q(dir / "p256.p8"));
    // The P-256 key decodes, but sm2_or_other refuses it, which gives SAR_FAIL rather than
    // SAR_INVALIDPARAMERR.
    EXPECT_EQ(soft_sign(base64_encode(test::read_file(dir / "p256.p8")), "SGD_SM3", "x", signature),
              SAR_FAIL)
        << "SM2 on a P-256 key is refused";

    // SM2 with SHA-256 (Z and e with SHA-256) checks out against the same point.
    ASSERT_EQ(soft_sign(scalar_hex, "SGD_SHA256", "data", signature), RESULT_OK);
    EXPECT_EQ(soft_verify(point_hex, "SGD_SHA256", "data", signature), RESULT_OK);
    // The same signature fails under SM3, which shows the named digest was used for both Z and e.
    EXPECT_EQ(soft_verify(point_hex, "SGD_SM3", "data", signature), SAR_HASHNOTEQUALERR);

    // RSA with SHA-256, checked by openssl.
    ASSERT_EQ(soft_sign(base64_encode(as_string(rsa_->pkcs8)), "SGD_SHA256", "rsa data", signature),
              RESULT_OK);
    // A 1024-bit modulus gives 128-byte signatures.
    EXPECT_EQ(signature.size(), 128u) << "as long as the modulus";
    test::write_file(dir / "rdata", "rsa data");
    test::write_file(dir / "rsig", signature);
    run_ok("openssl dgst -sha256 -verify " + q(rsa_->pub_pem) + " -signature " + q(dir / "rsig") +
           " " + q(dir / "rdata"));
}

}  // namespace
}  // namespace velmora
