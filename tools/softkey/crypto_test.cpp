// The software key's cryptography checked by an independent peer, the `openssl`
// command line: SM2 signatures over a digest that includes Z verify with pkeyutl and
// dgst; SM4 in every mode and the CBC-MAC equal `openssl enc`; RSA signatures verify
// with pkeyutl; ciphertexts made by pkeyutl decrypt inside the key.
#include <openssl/bn.h>

#include <algorithm>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>

#include "gmext/ossl_ptr.h"
#include "tools/softkey/sar_codes.h"
#include "tools/softkey/softkey_fixture.h"

namespace softkey::test {
namespace {

using velmora::gmext::ossl_ptr;
using velmora::test::bytes_equal;
using velmora::test::from_hex;
using velmora::test::read_binary;
using velmora::test::run_command;
using velmora::test::shell_quote;
using velmora::test::to_hex;
using velmora::test::write_binary;

// Fixture that adds to softkey_fixture a way to run the openssl command line on files in the
// fixture's directory, plus an RSA verification check shared by two tests.
class SoftkeyCrypto : public softkey_fixture {
  protected:
    // Runs an openssl command; answers its exit status and output.
    int openssl(const std::string& args, std::string& out) {
        // The command is built as one string for run_command, so every file name must pass through
        // q to stay a single argument.
        return run_command("openssl " + args, out, true);
    }
    // Quoted path of a file in the fixture's directory, ready for a command line.
    std::string q(const std::string& name) { return shell_quote(path(name).string()); }
    // openssl verifies the RSA signature `sig` over the SHA-256 digest in "digest" with
    // the public key in "pub.pem".
    void expect_openssl_verifies_sha256(const BYTE* sig, ULONG len) {
        // The signature goes into a file for -sigfile. With digest:sha256, pkeyutl takes the raw
        // 32-byte digest from "digest" and checks it against the DigestInfo inside the signature.
        write_binary(path("sig"), bytes(sig, sig + len));
        std::string out;
        EXPECT_EQ(openssl("pkeyutl -verify -pubin -inkey " + q("pub.pem") + " -in " + q("digest") +
                              " -sigfile " + q("sig") + " -pkeyopt digest:sha256",
                          out),
                  0)
            << out;
    }
};

// SM3 through EVP_Digest into a fixed 32-byte result; the reported length is not checked.
bytes sm3(const bytes& data) {
    bytes out(32);
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sm3(), nullptr);
    return out;
}

// Fixed 32-byte big-endian form, zero-padded on the left, as each curve value in Z must be.
bytes bn_bytes(const BIGNUM* bn) {
    bytes b(32);
    BN_bn2binpad(bn, b.data(), 32);
    return b;
}

// GM/T 0009 digest of a message for a signer: SM3(Z || M), where
// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA) with the default identity.
bytes sm2_digest(const ECCPUBLICKEYBLOB& pub, const std::string& message) {
    // The default identity is 16 bytes, so ENTL is 16 × 8 = 128 bits, written big-endian as 0x00
    // 0x80.
    const std::string id = "1234567812345678";
    ossl_ptr<EC_GROUP> group(EC_GROUP_new_by_curve_name(NID_sm2));
    ossl_ptr<BIGNUM> bp(BN_new()), ba(BN_new()), bb(BN_new()), bx(BN_new()), by(BN_new());
    BIGNUM *p = bp.get(), *a = ba.get(), *b = bb.get(), *x = bx.get(), *y = by.get();
    const EC_GROUP* g = group.get();
    // a, b and the generator's coordinates come from the library's SM2 group. p is read but is not
    // part of Z.
    EC_GROUP_get_curve(g, p, a, b, nullptr);
    EC_POINT_get_affine_coordinates(g, EC_GROUP_get0_generator(g), x, y, nullptr);
    bytes z_in = {0x00, 0x80};  // 128 bits of identity
    z_in.insert(z_in.end(), id.begin(), id.end());
    for (const BIGNUM* v : {a, b, x, y}) {
        bytes vb = bn_bytes(v);
        z_in.insert(z_in.end(), vb.begin(), vb.end());
    }
    // The signer's X and Y are the last 32 bytes of the record's 64-byte coordinate fields.
    z_in.insert(z_in.end(), pub.XCoordinate + 32, pub.XCoordinate + 64);
    z_in.insert(z_in.end(), pub.YCoordinate + 32, pub.YCoordinate + 64);
    // Z is hashed first, then the message is appended to Z and the whole is hashed again, giving
    // the 32-byte digest that ECCSignData takes.
    bytes e_in = sm3(z_in);
    e_in.insert(e_in.end(), message.begin(), message.end());
    return sm3(e_in);
}

bytes der_signature(const ECCSIGNATUREBLOB& sig) {
    ossl_ptr<ECDSA_SIG> s(ECDSA_SIG_new());
    // Only the low 32 bytes of r and s are taken, which is where the key right-aligns them. The
    // pair is encoded as the DER that -sigfile reads.
    ECDSA_SIG_set0(s.get(), BN_bin2bn(sig.r + 32, 32, nullptr), BN_bin2bn(sig.s + 32, 32, nullptr));
    bytes der;
    velmora::encode_der(s.get(), i2d_ECDSA_SIG, der);
    return der;
}

// The point of a PEM public key, as the command line exported it.
bytes pem_point(const std::string& pem) {
    ossl_ptr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    ossl_ptr<EVP_PKEY> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    bytes point(65);
    size_t len = 0;
    if (key)
        EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(),
                                        point.size(), &len);
    // If the PEM did not parse, len stays 0 and an empty point comes back, so the comparison fails
    // instead of reading garbage.
    point.resize(len);
    return point;
}

// Minimal reader for the DER SM2 ciphertext SEQUENCE { x, y, C3, C2 }.
struct der_reader {
    const bytes& d;
    size_t pos = 0;
    // Reads a tag and a short-form or long-form length. A SEQUENCE is entered rather than skipped:
    // only its header is consumed, so the next calls read the fields inside it.
    bool next(uint8_t tag, bytes& out) {
        if (pos + 2 > d.size() || d[pos] != tag) return false;
        size_t len = d[pos + 1];
        pos += 2;
        if (len & 0x80) {
            size_t n = len & 0x7F;
            len = 0;
            for (size_t i = 0; i < n; ++i) len = (len << 8) | d[pos++];
        }
        if (tag == 0x30) {
            out.clear();
            return true;
        }
        // Primitive fields are copied out and then stepped over.
        out.assign(d.begin() + pos, d.begin() + pos + len);
        pos += len;
        return true;
    }
};

// ECCCIPHERBLOB bytes (fixed part and C2) from a DER SM2 ciphertext.
std::vector<uint8_t> cipher_blob(const bytes& der) {
    der_reader r{der};
    bytes seq, x, y, c3, c2;
    // Reads the SEQUENCE, both coordinates, C3 and C2, in the order the command line writes them.
    EXPECT_TRUE(r.next(0x30, seq) && r.next(0x02, x) && r.next(0x02, y) && r.next(0x04, c3) &&
                r.next(0x04, c2));
    // Fields by their offsets: X at 0, Y at 64, HASH at 128, CipherLen at 160, C2 at 164.
    std::vector<uint8_t> blob(k_ecc_cipher_header + c2.size(), 0);
    // Copies a coordinate right-aligned into its 64-byte field. A 33-byte INTEGER with a leading
    // sign byte keeps its last 32 bytes, and a 31-byte one lands one byte further right.
    auto right = [&](size_t field, const bytes& v) {
        size_t n = std::min<size_t>(v.size(), 32);  // drop a DER sign byte
        std::copy(v.end() - static_cast<long>(n), v.end(),
                  blob.begin() + static_cast<long>(field + 64 - n));
    };
    right(0, x);
    right(64, y);
    // C3 goes unchanged into HASH at offset 128.
    std::copy(c3.begin(), c3.end(), blob.begin() + 128);
    uint32_t c2_len = static_cast<uint32_t>(c2.size());
    // CipherLen is written low byte first; for example, a 16-byte C2 gives 10 00 00 00 at offsets
    // 160 to 163.
    for (int i = 0; i < 4; ++i) blob[160 + i] = static_cast<uint8_t>(c2_len >> (8 * i));
    // C2 follows the fixed header of k_ecc_cipher_header bytes.
    std::copy(c2.begin(), c2.end(), blob.begin() + k_ecc_cipher_header);
    return blob;
}

TEST_F(SoftkeyCrypto, Sm2SignatureOverDigestWithZVerifiesWithOpenssl) {
    // Generates an SM2 pair, checks the public record byte by byte, has the command line verify a
    // signature made inside the key, then exercises the key's own verifier.
    auto o = open_all();
    ECCPUBLICKEYBLOB pub;
    ASSERT_EQ(skf().GenECCKeyPair(o.cont, SGD_SM2_1, &pub), SAR_OK);
    // The record as laid out: BitLen 256, coordinates right-aligned.
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&pub);
    // BitLen 256 stored little-endian reads 00 01 00 00; the next 32 bytes are the zero upper half
    // of XCoordinate.
    EXPECT_PRED_FORMAT2(bytes_equal, bytes(raw, raw + 4), from_hex("00010000"));
    EXPECT_PRED_FORMAT2(bytes_equal, bytes(raw + 4, raw + 36), bytes(32, 0));
    // Bytes 68 to 99 are the zero upper half of YCoordinate, so X occupies bytes 36 to 67 and Y
    // bytes 100 to 131.
    EXPECT_PRED_FORMAT2(bytes_equal, bytes(raw + 68, raw + 100), bytes(32, 0));
    std::string pem = cli("export-pubkey DEV1 APP C1 sign");
    velmora::test::write_file(path("pub.pem"), pem);
    // The uncompressed point rebuilt from the record must equal the one inside the exported PEM.
    bytes point = {0x04};
    point.insert(point.end(), raw + 36, raw + 68);
    point.insert(point.end(), raw + 100, raw + 132);
    EXPECT_PRED_FORMAT2(bytes_equal, pem_point(pem), point);

    const std::string message = "signed inside the software key";
    velmora::test::write_file(path("msg"), message);
    // The digest covers Z for the default identity, the same value the command line computes
    // itself when given the raw message and distid.
    bytes e = sm2_digest(pub, message);
    ECCSIGNATUREBLOB sig;
    ASSERT_EQ(skf().ECCSignData(o.cont, e.data(), 32, &sig), SAR_OK);
    write_binary(path("sig"), der_signature(sig));
    std::string out;
    // -rawin makes pkeyutl compute Z and hash the message itself. Agreement therefore shows both
    // that the signature is valid and that sm2_digest matches the library's Z.
    EXPECT_EQ(openssl("pkeyutl -verify -pubin -inkey " + q("pub.pem") + " -rawin -in " + q("msg") +
                          " -sigfile " + q("sig") + " -pkeyopt distid:1234567812345678",
                      out),
              0)
        << out;
    // dgst -sm3 with the same distid checks the signature a second way and prints Verified OK on
    // success.
    EXPECT_EQ(openssl("dgst -sm3 -verify " + q("pub.pem") + " -signature " + q("sig") +
                          " -sigopt distid:1234567812345678 " + q("msg"),
                      out),
              0)
        << out;
    EXPECT_NE(out.find("Verified OK"), std::string::npos);
    // The key's own verification agrees, and refuses another digest.
    EXPECT_EQ(skf().ECCVerify(o.dev, &pub, e.data(), 32, &sig), SAR_OK);
    // One flipped digest bit must make the same signature fail.
    e[0] ^= 1;
    EXPECT_EQ(skf().ECCVerify(o.dev, &pub, e.data(), 32, &sig), SAR_HASHNOTEQUALERR);
    // A 20-byte digest is refused on its length before any signing.
    EXPECT_EQ(skf().ECCSignData(o.cont, e.data(), 20, &sig), SAR_INDATALENERR);
}

TEST_F(SoftkeyCrypto, Sm2CiphertextFromOpensslDecryptsInsideTheKey) {
    // The key is made by the command tool, pkeyutl encrypts 16 bytes to its public key, and the
    // converted record is decrypted inside the key.
    cli("gen-key DEV1 APP C1 sm2");
    velmora::test::write_file(path("pub.pem"), cli("export-pubkey DEV1 APP C1 sign"));
    velmora::test::write_file(path("plain"), "a session key...");
    std::string out;
    ASSERT_EQ(openssl("pkeyutl -encrypt -pubin -inkey " + q("pub.pem") + " -in " + q("plain") +
                          " -out " + q("cipher"),
                      out),
              0)
        << out;
    std::vector<uint8_t> blob = cipher_blob(read_binary(path("cipher")));
    auto o = open_all();
    BYTE plain[64];
    ULONG len = 0;
    auto* rec = reinterpret_cast<ECCCIPHERBLOB*>(blob.data());
    // A null output buffer asks for the size only, and len comes back as 16, the plaintext length.
    ASSERT_EQ(skf().PrvKeyDecrypt(o.cont, 2, rec, nullptr, &len), SAR_OK);
    EXPECT_EQ(len, 16u);
    len = 15;
    // A buffer one byte short is refused with SAR_BUFFER_TOO_SMALL.
    EXPECT_EQ(skf().PrvKeyDecrypt(o.cont, 2, rec, plain, &len), SAR_BUFFER_TOO_SMALL);
    len = sizeof plain;
    ASSERT_EQ(skf().PrvKeyDecrypt(o.cont, 2, rec, plain, &len), SAR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(plain), len), "a session key...");
    len = sizeof plain;
    // The container holds no key reachable as 1, so the same record answers SAR_KEYNOTFOUNTERR.
    EXPECT_EQ(skf().PrvKeyDecrypt(o.cont, 1, rec, plain, &len), SAR_KEYNOTFOUNTERR);
    // One flipped bit in C3 makes the library's integrity check fail, answered as SAR_INDATAERR.
    rec->HASH[0] ^= 1;
    len = sizeof plain;
    EXPECT_EQ(skf().PrvKeyDecrypt(o.cont, 2, rec, plain, &len), SAR_INDATAERR);
}

// One SM4 case: the SKF algorithm, the matching openssl enc cipher, the padding flag and the
// plaintext length.
struct sm4_case {
    const char* name;
    ULONG alg;
    const char* cipher;
    ULONG padding;
    size_t length;
};

TEST_F(SoftkeyCrypto, Sm4ModesEqualOpensslEnc) {
    const bytes key = from_hex("0123456789ABCDEFFEDCBA9876543210");
    const bytes iv = from_hex("000102030405060708090A0B0C0D0E0F");
    // 37 padded ECB bytes are not whole blocks, 16 padded CBC bytes gain a full padding block, the
    // unpadded block cases are whole blocks, and CFB and OFB use odd lengths.
    const sm4_case cases[] = {
        {"ecb padded", SGD_SM4_ECB, "sm4-ecb", 1, 37},
        {"ecb blocks", SGD_SM4_ECB, "sm4-ecb", 0, 32},
        {"cbc padded", SGD_SM4_CBC, "sm4-cbc", 1, 16},
        {"cbc blocks", SGD_SM4_CBC, "sm4-cbc", 0, 48},
        {"cfb", SGD_SM4_CFB, "sm4-cfb", 0, 21},
        {"ofb", SGD_SM4_OFB, "sm4-ofb", 0, 29},
    };
    DEVHANDLE dev = connect();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bytes data(c.length);
        // A fixed pattern of i*7+1, so both sides encrypt the same bytes.
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
        write_binary(path("in"), data);
        std::string out;
        // openssl enc is given no IV for ECB.
        std::string ivopt = c.alg == SGD_SM4_ECB ? "" : " -iv " + to_hex(iv);
        ASSERT_EQ(
            openssl(std::string("enc -") + c.cipher + " -K " + to_hex(key) + ivopt +
                        (c.padding ? "" : " -nopad") + " -in " + q("in") + " -out " + q("out"),
                    out),
            0)
            << out;
        bytes expected = read_binary(path("out"));

        HANDLE h = nullptr;
        // A fresh key handle is made for every case on the same device handle.
        ASSERT_EQ(skf().SetSymmKey(dev, const_cast<BYTE*>(key.data()), c.alg, &h), SAR_OK);
        BLOCKCIPHERPARAM param{};
        std::memcpy(param.IV, iv.data(), 16);
        param.IVLen = 16;
        param.PaddingType = c.padding;
        // The IV and FeedBitLen are filled for every case, including ECB, which does not use the
        // IV.
        param.FeedBitLen = 128;
        ASSERT_EQ(skf().EncryptInit(h, param), SAR_OK);
        std::vector<BYTE> buf(data.size() + 16);
        ULONG len = 0;
        // A null buffer asks only for the output length, which must equal the size of openssl's
        // output.
        ASSERT_EQ(skf().Encrypt(h, data.data(), static_cast<ULONG>(data.size()), nullptr, &len),
                  SAR_OK);
        EXPECT_EQ(len, expected.size());
        len = static_cast<ULONG>(buf.size());
        ASSERT_EQ(skf().Encrypt(h, data.data(), static_cast<ULONG>(data.size()), buf.data(), &len),
                  SAR_OK);
        EXPECT_PRED_FORMAT2(bytes_equal, bytes(buf.begin(), buf.begin() + len), expected);
        // One Encrypt per Init.
        EXPECT_EQ(skf().Encrypt(h, data.data(), static_cast<ULONG>(data.size()), buf.data(), &len),
                  SAR_NOTINITIALIZEERR);

        // DecryptInit on the same key handle, followed by a single Decrypt of openssl's
        // ciphertext, must give the original data back.
        ASSERT_EQ(skf().DecryptInit(h, param), SAR_OK);
        std::vector<BYTE> plain(expected.size() + 16);
        len = static_cast<ULONG>(plain.size());
        ASSERT_EQ(skf().Decrypt(h, expected.data(), static_cast<ULONG>(expected.size()),
                                plain.data(), &len),
                  SAR_OK);
        EXPECT_PRED_FORMAT2(bytes_equal, bytes(plain.begin(), plain.begin() + len), data);
        EXPECT_EQ(skf().CloseHandle(h), SAR_OK);
        // A handle already closed is invalid, so closing it again answers SAR_INVALIDHANDLEERR.
        EXPECT_EQ(skf().CloseHandle(h), SAR_INVALIDHANDLEERR);
    }
}

TEST_F(SoftkeyCrypto, Sm4CbcMacIsTheLastBlockOfOpensslCbc) {
    const bytes key = from_hex("00112233445566778899AABBCCDDEEFF");
    const bytes iv = from_hex("0F0E0D0C0B0A09080706050403020100");
    // openssl enc pads by default, so 40 bytes give 48 ciphertext bytes, and the last block of
    // those is the expected MAC.
    bytes data(40, 0x5A);
    write_binary(path("in"), data);
    std::string out;
    ASSERT_EQ(openssl("enc -sm4-cbc -K " + to_hex(key) + " -iv " + to_hex(iv) + " -in " + q("in") +
                          " -out " + q("out"),
                      out),
              0);
    bytes enc = read_binary(path("out"));
    DEVHANDLE dev = connect();
    HANDLE h = nullptr, mac = nullptr;
    ASSERT_EQ(skf().SetSymmKey(dev, const_cast<BYTE*>(key.data()), SGD_SM4_MAC, &h), SAR_OK);
    BLOCKCIPHERPARAM param{};
    std::memcpy(param.IV, iv.data(), 16);
    param.IVLen = 16;
    // PaddingType 1 pads the same way openssl enc does, so the key also works on three blocks.
    param.PaddingType = 1;
    ASSERT_EQ(skf().MacInit(h, &param, &mac), SAR_OK);
    BYTE result[40];
    ULONG len = sizeof result;
    // The 40-byte buffer is larger than a MAC; len comes back as the size of the MAC actually
    // written.
    ASSERT_EQ(skf().Mac(mac, data.data(), static_cast<ULONG>(data.size()), result, &len), SAR_OK);
    EXPECT_PRED_FORMAT2(bytes_equal, bytes(result, result + len), bytes(enc.end() - 16, enc.end()));
    EXPECT_EQ(skf().CloseHandle(mac), SAR_OK);
    EXPECT_EQ(skf().CloseHandle(h), SAR_OK);
}

TEST_F(SoftkeyCrypto, Sm1AndSsf33AreNotAvailableInSoftware) {
    DEVHANDLE dev = connect();
    BYTE key[16] = {};
    HANDLE h = nullptr;
    // Each listed identifier must be refused at SetSymmKey with SAR_NOTSUPPORTYETERR.
    for (ULONG alg : {0x101u, 0x102u, 0x110u, 0x201u, 0x208u, 0x210u}) {
        SCOPED_TRACE(alg);
        EXPECT_EQ(skf().SetSymmKey(dev, key, alg, &h), SAR_NOTSUPPORTYETERR);
    }
}

// DER DigestInfo of SHA-256, as the device layer builds it.
bytes sha256_digest_info(const std::string& message, bytes& digest) {
    // The bare digest is returned as well, so pkeyutl can compare it with the one inside the
    // signature.
    digest.resize(32);
    unsigned len = 0;
    EVP_Digest(message.data(), message.size(), digest.data(), &len, EVP_sha256(), nullptr);
    // The 19-byte prefix plus the 32-byte digest make 51 bytes, within the 117 that a 1024-bit key
    // can sign.
    bytes info = from_hex("3031300d060960864801650304020105000420");
    info.insert(info.end(), digest.begin(), digest.end());
    return info;
}

TEST_F(SoftkeyCrypto, RsaSignatureVerifiesAndCiphertextDecryptsWithOpenssl) {
    auto o = open_all();
    RSAPUBLICKEYBLOB pub;
    // A 1024-bit modulus sits in the last 128 bytes of its 256-byte field, so the first 128 bytes
    // must be zero.
    ASSERT_EQ(skf().GenRSAKeyPair(o.cont, 1024, &pub), SAR_OK);
    EXPECT_EQ(pub.AlgID, SGD_RSA);
    EXPECT_EQ(pub.BitLen, 1024u);
    EXPECT_PRED_FORMAT2(bytes_equal, bytes(pub.Modulus, pub.Modulus + 128), bytes(128, 0));
    EXPECT_PRED_FORMAT2(bytes_equal, bytes(pub.PublicExponent, pub.PublicExponent + 4),
                        from_hex("00010001"));
    RSAPUBLICKEYBLOB other;
    // A 1000-bit request must be refused with SAR_MODULUSLENERR.
    EXPECT_EQ(skf().GenRSAKeyPair(o.cont, 1000, &other), SAR_MODULUSLENERR);
    velmora::test::write_file(path("pub.pem"), cli("export-pubkey DEV1 APP C1 sign"));

    bytes digest;
    bytes info = sha256_digest_info("pay 100", digest);
    write_binary(path("digest"), digest);
    BYTE sig[260];
    ULONG len = 0;
    // A null buffer reports the signature length, 128 bytes, the same as the modulus size.
    ASSERT_EQ(
        skf().RSASignData(o.cont, info.data(), static_cast<ULONG>(info.size()), nullptr, &len),
        SAR_OK);
    EXPECT_EQ(len, 128u);
    len = sizeof sig;
    ASSERT_EQ(skf().RSASignData(o.cont, info.data(), static_cast<ULONG>(info.size()), sig, &len),
              SAR_OK);
    expect_openssl_verifies_sha256(sig, len);
    EXPECT_EQ(skf().RSAVerify(o.dev, &pub, info.data(), static_cast<ULONG>(info.size()), sig, len),
              SAR_OK);
    // Changing the last byte changes the digest inside the DigestInfo, so verification must fail.
    info.back() ^= 1;
    EXPECT_EQ(skf().RSAVerify(o.dev, &pub, info.data(), static_cast<ULONG>(info.size()), sig, len),
              SAR_HASHNOTEQUALERR);

    velmora::test::write_file(path("plain"), "secret for the key");
    std::string out;
    // pkeyutl encrypts with PKCS#1 v1.5 padding by default, which is the padding the key's
    // decryption removes.
    ASSERT_EQ(openssl("pkeyutl -encrypt -pubin -inkey " + q("pub.pem") + " -in " + q("plain") +
                          " -out " + q("cipher"),
                      out),
              0);
    bytes cipher = read_binary(path("cipher"));
    BYTE plain[128];
    len = sizeof plain;
    ASSERT_EQ(skf().PrvRsaKeyDecrypt(o.cont, 2, cipher.data(), static_cast<ULONG>(cipher.size()),
                                     plain, &len),
              SAR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(plain), len), "secret for the key");
    len = sizeof plain;
    // The same ciphertext given with 3 instead of 2 is refused with SAR_INVALIDPARAMERR.
    EXPECT_EQ(skf().PrvRsaKeyDecrypt(o.cont, 3, cipher.data(), static_cast<ULONG>(cipher.size()),
                                     plain, &len),
              SAR_INVALIDPARAMERR);
    // An SM2 key pair cannot join an RSA container.
    ECCPUBLICKEYBLOB ecc;
    // The container already holds an RSA pair, so an SM2 pair is refused and the container type
    // stays RSA.
    EXPECT_EQ(skf().GenECCKeyPair(o.cont, SGD_SM2_1, &ecc), SAR_KEYINFOTYPEERR);
    ULONG type = 0;
    ASSERT_EQ(skf().GetContainerType(o.cont, &type), SAR_OK);
    EXPECT_EQ(type, CONTAINER_RSA);
}

TEST_F(SoftkeyCrypto, Rsa2048SignatureVerifiesWithOpenssl) {
    cli("gen-key DEV1 APP C1 rsa2048");
    velmora::test::write_file(path("pub.pem"), cli("export-pubkey DEV1 APP C1 sign"));
    auto o = open_all();
    bytes digest;
    bytes info = sha256_digest_info("a 2048-bit signature", digest);
    write_binary(path("digest"), digest);
    BYTE sig[260];
    ULONG len = sizeof sig;
    ASSERT_EQ(skf().RSASignData(o.cont, info.data(), static_cast<ULONG>(info.size()), sig, &len),
              SAR_OK);
    // A 2048-bit key gives a 256-byte signature.
    EXPECT_EQ(len, 256u);
    expect_openssl_verifies_sha256(sig, len);
}

// Scalar and public point of a PEM private key made by openssl.
void sm2_parts(const std::string& pem, bytes& scalar, bytes& point) {
    ossl_ptr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    ossl_ptr<EVP_PKEY> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    ASSERT_NE(key, nullptr);
    BIGNUM* d = nullptr;
    // The scalar is padded to 32 bytes, and the point is read as the 65-byte uncompressed
    // encoding.
    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d);
    ossl_ptr<BIGNUM> d_owner(d);
    scalar = bn_bytes(d);
    point.resize(65);
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), 65,
                                    &len);
}

// Public record with X and Y right-aligned in the last 32 bytes of their 64-byte fields.
ECCPUBLICKEYBLOB ecc_blob(const bytes& point) {
    ECCPUBLICKEYBLOB b{};
    b.BitLen = 256;
    std::memcpy(b.XCoordinate + 32, point.data() + 1, 32);
    std::memcpy(b.YCoordinate + 32, point.data() + 33, 32);
    return b;
}

// Exports the given slot's public record and rebuilds 0x04 || X || Y from it, for comparison with
// a PEM point.
bytes exported_point(HCONTAINER cont, skf_module& skf, BOOL sign) {
    ECCPUBLICKEYBLOB b{};
    ULONG len = sizeof b;
    EXPECT_EQ(skf.ExportPublicKey(cont, sign, reinterpret_cast<BYTE*>(&b), &len), SAR_OK);
    bytes point = {0x04};
    point.insert(point.end(), b.XCoordinate + 32, b.XCoordinate + 64);
    point.insert(point.end(), b.YCoordinate + 32, b.YCoordinate + 64);
    return point;
}

TEST_F(SoftkeyCrypto, PlainEccImportNeedsAMatchingPublicKey) {
    std::string out;
    // Two independent SM2 keys: a's scalar paired with b's point must be refused, and a's scalar
    // with its own point accepted.
    ASSERT_EQ(
        openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out " + q("a.pem"), out), 0);
    ASSERT_EQ(
        openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out " + q("b.pem"), out), 0);
    bytes da, pa, db, pb;
    sm2_parts(velmora::test::read_file(path("a.pem")), da, pa);
    sm2_parts(velmora::test::read_file(path("b.pem")), db, pb);
    auto o = open_all();
    ECCPRIVATEKEYBLOB priv{};
    priv.BitLen = 256;
    std::memcpy(priv.PrivateKey + 32, da.data(), 32);
    ECCPUBLICKEYBLOB wrong = ecc_blob(pb), right = ecc_blob(pa);
    // A mismatched pair answers SAR_INDATAERR and must leave the container empty.
    EXPECT_EQ(skf().ImportExtECCKeyPair(o.cont, 0, &wrong, &priv), SAR_INDATAERR);
    // type starts at 9 so the check cannot pass if GetContainerType leaves it unset.
    ULONG type = 9;
    ASSERT_EQ(skf().GetContainerType(o.cont, &type), SAR_OK);
    EXPECT_EQ(type, CONTAINER_EMPTY);
    ASSERT_EQ(skf().ImportExtECCKeyPair(o.cont, 0, &right, &priv), SAR_OK);
    // The exported point must be a's point, the one supplied with the scalar.
    EXPECT_PRED_FORMAT2(bytes_equal, exported_point(o.cont, skf(), 0), pa);
    ASSERT_EQ(skf().GetContainerType(o.cont, &type), SAR_OK);
    EXPECT_EQ(type, CONTAINER_ECC);
    // The imported encryption key opens what openssl encrypts to it.
    ASSERT_EQ(openssl("pkey -in " + q("a.pem") + " -pubout -out " + q("a.pub"), out), 0);
    // Encrypting to a's public key with pkeyutl shows that the imported pair is the one decrypting
    // as 1 below.
    velmora::test::write_file(path("plain"), "to the encryption key");
    ASSERT_EQ(openssl("pkeyutl -encrypt -pubin -inkey " + q("a.pub") + " -in " + q("plain") +
                          " -out " + q("cipher"),
                      out),
              0);
    std::vector<uint8_t> blob = cipher_blob(read_binary(path("cipher")));
    BYTE plain[64];
    ULONG len = sizeof plain;
    ASSERT_EQ(
        skf().PrvKeyDecrypt(o.cont, 1, reinterpret_cast<ECCCIPHERBLOB*>(blob.data()), plain, &len),
        SAR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(plain), len), "to the encryption key");
}

TEST_F(SoftkeyCrypto, EnvelopedEccImportOpensWithTheSigningKey) {
    // The container gets a signing key. The encryption pair is made by the command line and
    // arrives wrapped, with every sender step done by openssl.
    cli("gen-key DEV1 APP C1 sm2");
    velmora::test::write_file(path("sign.pub"), cli("export-pubkey DEV1 APP C1 sign"));
    std::string out;
    ASSERT_EQ(
        openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out " + q("enc.pem"), out),
        0);
    bytes scalar, point;
    sm2_parts(velmora::test::read_file(path("enc.pem")), scalar, point);
    // The sender's side, all by openssl: the scalar under SM4-ECB (PKCS#7-padded, 48
    // bytes) with a session key, the session key encrypted to the signing key.
    const std::string session = "00112233445566778899aabbccddeeff";
    write_binary(path("scalar"), scalar);
    write_binary(path("session"), from_hex(session));
    ASSERT_EQ(
        openssl("enc -sm4-ecb -K " + session + " -in " + q("scalar") + " -out " + q("encpri"), out),
        0);
    ASSERT_EQ(openssl("pkeyutl -encrypt -pubin -inkey " + q("sign.pub") + " -in " + q("session") +
                          " -out " + q("wrapped"),
                      out),
              0);
    bytes encrypted = read_binary(path("encpri"));
    // A 32-byte scalar padded with PKCS#7 becomes three 16-byte blocks, 48 bytes.
    ASSERT_EQ(encrypted.size(), 48u);
    std::vector<uint8_t> cipher = cipher_blob(read_binary(path("wrapped")));
    // The record as laid out here: 208 bytes of fixed fields, with the encryption key's public
    // record at offset 76, followed by the cipher record holding the session key.
    std::vector<uint8_t> record(208 + cipher.size(), 0);
    auto* env = reinterpret_cast<ENVELOPEDKEYBLOB*>(record.data());
    env->Version = 1;
    env->ulSymmAlgID = SGD_SM4_ECB;
    // ulBits 256 matches the SM2 scalar size.
    env->ulBits = 256;
    std::memcpy(env->cbEncryptedPriKey, encrypted.data(), encrypted.size());
    ECCPUBLICKEYBLOB pub = ecc_blob(point);
    std::memcpy(record.data() + 76, &pub, sizeof pub);
    std::memcpy(record.data() + 208, cipher.data(), cipher.size());

    auto o = open_all();
    ECCPUBLICKEYBLOB other = pub;
    // A public key with one bit changed does not belong to the unwrapped scalar, so the import
    // must fail.
    other.XCoordinate[63] ^= 1;
    std::memcpy(record.data() + 76, &other, sizeof other);
    EXPECT_NE(skf().ImportECCKeyPair(o.cont, env), SAR_OK);  // not a key of that point
    std::memcpy(record.data() + 76, &pub, sizeof pub);
    // An unsupported symmetric algorithm answers SAR_NOTSUPPORTYETERR.
    env->ulSymmAlgID = SGD_SM1_ECB;
    EXPECT_EQ(skf().ImportECCKeyPair(o.cont, env), SAR_NOTSUPPORTYETERR);
    env->ulSymmAlgID = SGD_SM4_ECB;
    ASSERT_EQ(skf().ImportECCKeyPair(o.cont, env), SAR_OK);
    EXPECT_PRED_FORMAT2(bytes_equal, exported_point(o.cont, skf(), 0), point);
    // A session key for another key fails: the record is refused, nothing changes.
    cli("create-container DEV1 APP C2");
    cli("gen-key DEV1 APP C2 sm2");
    HCONTAINER c2 = open_container(o.app, "C2");
    // C2's signing key cannot open a session key encrypted to C1's, so the import fails and slot 0
    // of C2 still has no public key.
    EXPECT_NE(skf().ImportECCKeyPair(c2, env), SAR_OK);
    ECCPUBLICKEYBLOB probe;
    ULONG len = sizeof probe;
    EXPECT_EQ(skf().ExportPublicKey(c2, 0, reinterpret_cast<BYTE*>(&probe), &len),
              SAR_KEYNOTFOUNTERR);
}

TEST_F(SoftkeyCrypto, WrappedRsaImportAndPlainRsaImport) {
    cli("gen-key DEV1 APP C1 rsa1024");
    velmora::test::write_file(path("sign.pub"), cli("export-pubkey DEV1 APP C1 sign"));
    std::string out;
    // A 1024-bit encryption key converted to traditional RSAPrivateKey DER, then encrypted under
    // SM4-ECB with the session key.
    ASSERT_EQ(openssl("genrsa -out " + q("enc.pem") + " 1024", out), 0);
    ASSERT_EQ(
        openssl("rsa -in " + q("enc.pem") + " -traditional -outform DER -out " + q("enc.der"), out),
        0);
    const std::string session = "0f0e0d0c0b0a09080706050403020100";
    write_binary(path("session"), from_hex(session));
    ASSERT_EQ(
        openssl("enc -sm4-ecb -K " + session + " -in " + q("enc.der") + " -out " + q("enc.bin"),
                out),
        0);
    ASSERT_EQ(openssl("pkeyutl -encrypt -pubin -inkey " + q("sign.pub") + " -in " + q("session") +
                          " -out " + q("wrapped"),
                      out),
              0);
    bytes wrapped = read_binary(path("wrapped")), data = read_binary(path("enc.bin"));
    auto o = open_all();
    bytes broken = data;
    // One corrupted byte garbles the unwrapped key, so the import must fail.
    broken[40] ^= 0xFF;
    EXPECT_NE(skf().ImportRSAKeyPair(o.cont, SGD_SM4_ECB, wrapped.data(),
                                     static_cast<ULONG>(wrapped.size()), broken.data(),
                                     static_cast<ULONG>(broken.size())),
              SAR_OK);
    // An unsupported wrapping algorithm is refused with SAR_NOTSUPPORTYETERR.
    EXPECT_EQ(skf().ImportRSAKeyPair(o.cont, SGD_SSF33_ECB, wrapped.data(),
                                     static_cast<ULONG>(wrapped.size()), data.data(),
                                     static_cast<ULONG>(data.size())),
              SAR_NOTSUPPORTYETERR);
    ASSERT_EQ(skf().ImportRSAKeyPair(o.cont, SGD_SM4_ECB, wrapped.data(),
                                     static_cast<ULONG>(wrapped.size()), data.data(),
                                     static_cast<ULONG>(data.size())),
              SAR_OK);
    velmora::test::write_file(path("enc.pub"), cli("export-pubkey DEV1 APP C1 enc"));
    ASSERT_EQ(openssl("rsa -in " + q("enc.pem") + " -pubout -out " + q("expected.pub"), out), 0);
    // The exported encryption public key must equal, as PEM text, what openssl derives from the
    // original private key.
    EXPECT_EQ(velmora::test::read_file(path("enc.pub")),
              velmora::test::read_file(path("expected.pub")));

    // The plain import of the same key pair into a new container's signing slot.
    cli("create-container DEV1 APP C2");
    HCONTAINER c2 = open_container(o.app, "C2");
    ossl_ptr<BIO> bio(BIO_new_file(path("enc.pem").c_str(), "r"));
    ossl_ptr<EVP_PKEY> owned_key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    ASSERT_NE(owned_key, nullptr);
    EVP_PKEY* key = owned_key.get();
    RSAPRIVATEKEYBLOB blob{};
    blob.AlgID = SGD_RSA;
    blob.BitLen = 1024;
    // Widths follow the record: 256 bytes for the modulus and private exponent, 4 for the public
    // exponent, 128 for each CRT part. BN_bn2binpad right-aligns each part of the 1024-bit key.
    struct field {
        const char* name;
        BYTE* at;
        int width;
    } fields[] = {{OSSL_PKEY_PARAM_RSA_N, blob.Modulus, 256},
                  {OSSL_PKEY_PARAM_RSA_E, blob.PublicExponent, 4},
                  {OSSL_PKEY_PARAM_RSA_D, blob.PrivateExponent, 256},
                  {OSSL_PKEY_PARAM_RSA_FACTOR1, blob.Prime1, 128},
                  {OSSL_PKEY_PARAM_RSA_FACTOR2, blob.Prime2, 128},
                  {OSSL_PKEY_PARAM_RSA_EXPONENT1, blob.Prime1Exponent, 128},
                  {OSSL_PKEY_PARAM_RSA_EXPONENT2, blob.Prime2Exponent, 128},
                  {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, blob.Coefficient, 128}};
    for (const auto& f : fields) {
        BIGNUM* bn = nullptr;
        ASSERT_EQ(EVP_PKEY_get_bn_param(key, f.name, &bn), 1);
        ossl_ptr<BIGNUM> bn_owner(bn);
        BN_bn2binpad(bn, f.at, f.width);
    }
    RSAPRIVATEKEYBLOB bad = blob;
    // Flipping one bit in Prime1's last byte makes the parts inconsistent, so the import is
    // refused with SAR_INVALIDPARAMERR.
    bad.Prime1[127] ^= 2;
    EXPECT_EQ(skf().ImportExtRSAKeyPair(c2, 1, &bad), SAR_INVALIDPARAMERR);
    ASSERT_EQ(skf().ImportExtRSAKeyPair(c2, 1, &blob), SAR_OK);
    RSAPUBLICKEYBLOB pub{};
    ULONG len = sizeof pub;
    ASSERT_EQ(skf().ExportPublicKey(c2, 1, reinterpret_cast<BYTE*>(&pub), &len), SAR_OK);
    EXPECT_EQ(len, sizeof(RSAPUBLICKEYBLOB));
    EXPECT_PRED_FORMAT2(bytes_equal, bytes(pub.Modulus, pub.Modulus + 256),
                        bytes(blob.Modulus, blob.Modulus + 256));
    // With a 100-byte buffer the export is refused, and len reports the full record size of 268
    // bytes.
    len = 100;
    EXPECT_EQ(skf().ExportPublicKey(c2, 1, reinterpret_cast<BYTE*>(&pub), &len),
              SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 268u);
}

TEST_F(SoftkeyCrypto, CertificatesAreStoredPerSlot) {
    std::string out;
    // A throwaway self-signed certificate in DER from openssl req.
    ASSERT_EQ(openssl("req -x509 -newkey rsa:1024 -nodes -keyout " + q("k.pem") +
                          " -subj /CN=softkey"
                          " -days 1 -outform DER -out " +
                          q("c.der"),
                      out),
              0)
        << out;
    bytes cert = read_binary(path("c.der"));
    auto o = open_all();
    // Twenty bytes of 0x30 are not a certificate and are refused.
    bytes junk(20, 0x30);
    EXPECT_EQ(skf().ImportCertificate(o.cont, 1, junk.data(), 20), SAR_INVALIDPARAMERR);
    ASSERT_EQ(skf().ImportCertificate(o.cont, 1, cert.data(), static_cast<ULONG>(cert.size())),
              SAR_OK);
    ULONG len = 0;
    // A null buffer reports the stored length, which must equal the size of the original DER.
    ASSERT_EQ(skf().ExportCertificate(o.cont, 1, nullptr, &len), SAR_OK);
    EXPECT_EQ(len, cert.size());
    bytes back(len);
    ASSERT_EQ(skf().ExportCertificate(o.cont, 1, back.data(), &len), SAR_OK);
    EXPECT_PRED_FORMAT2(bytes_equal, back, cert);
    // Slot 0 holds no certificate, so it answers SAR_CERTNOTFOUNTERR.
    EXPECT_EQ(skf().ExportCertificate(o.cont, 0, nullptr, &len), SAR_CERTNOTFOUNTERR);
    // The tool reads the same certificate back.
    ASSERT_EQ(openssl("x509 -inform DER -in " + q("c.der") + " -out " + q("c.pem"), out), 0);
    // The command tool's export must equal openssl's PEM conversion of the same DER.
    EXPECT_EQ(cli("export-cert DEV1 APP C1 sign"), velmora::test::read_file(path("c.pem")));
}

}  // namespace
}  // namespace softkey::test
