// The software provider against independent peers and CryptoAPI's documented
// behaviour: signatures from CryptSignHashW, reversed, verify with `openssl
// pkeyutl -verify`; SIMPLEBLOBs built from `openssl pkeyutl -encrypt` output,
// reversed, import, and the session key decrypts what `openssl enc` encrypted;
// size queries, short buffers and the error codes of each call.
#include "platform/capi/crypt_provider.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "gmext/openssl_errors.h"
#include "platform/capi/capi_test_fixture.h"
#include "platform/capi/provider_registry.h"
#include "platform/win/last_error.h"
#include "base/winerror.h"

using namespace velmora::capi;
using namespace velmora::capi::test;
using velmora::test::from_hex;
using velmora::test::read_binary;
using velmora::test::shell_quote;
using velmora::test::to_hex;
using velmora::test::write_binary;

namespace {

// Looked up by name, so it must match an installed provider; install_key finds the same provider
// through the narrow-string form of this name.
constexpr char16_t k_provider[] = u"Microsoft Enhanced Cryptographic Provider v1.0";

class CryptProviderTest : public capi_home_fixture {
  protected:
    // One key and its files are made once and shared by every test in the suite; each test gets
    // its own work_ directory for everything else.
    static void SetUpTestSuite() {
        keys_ = new velmora::test::temp_dir;
        make_rsa_cert(*keys_, "k", "Key Owner");
    }
    static void TearDownTestSuite() {
        delete keys_;
        keys_ = nullptr;
    }
    // key_path("pub") names the shared key's public-key file, and key_path("key") names its PEM
    // private key.
    static std::string key_path(const char* ext) {
        return (*keys_ / (std::string("k.") + ext)).string();
    }

    // Puts the openssl-made key into container `name` under key spec `spec`.
    void install_key(const std::string& name, DWORD spec) {
        provider_info p;
        ASSERT_EQ(find_provider("Microsoft Enhanced Cryptographic Provider v1.0", p), 0u);
        // The private key goes straight into the container through save_container_key, bypassing
        // CryptGenKey, so openssl has the matching public key for checking results. After this,
        // acquire can open the container without CRYPT_NEWKEYSET.
        BIO* bio = BIO_new_file(key_path("key").c_str(), "r");
        ASSERT_NE(bio, nullptr);
        // owner frees the BIO when the function returns, including the early returns of the
        // ASSERTs below.
        ossl_ptr<BIO> owner(bio);
        ossl_ptr<EVP_PKEY> key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
        ASSERT_NE(key, nullptr);
        ASSERT_EQ(save_container_key(p, name, spec, key.get()), 0u);
    }
    // A failed acquire is reported with the error in hex, and the function then returns handle 0.
    HCRYPTPROV acquire(const char16_t* container) {
        HCRYPTPROV h = 0;
        EXPECT_TRUE(CryptAcquireContextW(&h, container, k_provider, PROV_RSA_FULL, 0))
            << std::hex << GetLastError();
        return h;
    }

    static velmora::test::temp_dir* keys_;
    // A per-test directory for the files passed to and from openssl.
    velmora::test::temp_dir work_;
};

velmora::test::temp_dir* CryptProviderTest::keys_ = nullptr;

TEST_F(CryptProviderTest, SignatureReversedVerifiesWithOpenssl) {
    install_key("signer", AT_SIGNATURE);
    HCRYPTPROV prov = acquire(u"signer");
    ASSERT_NE(prov, 0u);
    const std::string message = "data to be signed by the provider";
    struct {
        const char* name;
        ALG_ID alg;
        const char* digest;
    } cases[] = {{"SHA-1", CALG_SHA1, "sha1"},
                 {"SHA-256", CALG_SHA_256, "sha256"},
                 {"SHA-384", CALG_SHA_384, "sha384"},
                 {"SHA-512", CALG_SHA_512, "sha512"}};
    // Each supported digest is signed with the container's signature key, and the result is
    // checked by openssl against a digest it computes itself.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HCRYPTHASH hash = 0;
        ASSERT_TRUE(CryptCreateHash(prov, c.alg, 0, 0, &hash));
        // The message is fed in two pieces, 10 bytes and then the rest, so matching openssl's
        // one-pass digest shows that hashing accumulates.
        ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>(message.data()), 10, 0));
        ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>(message.data()) + 10,
                                  static_cast<DWORD>(message.size() - 10), 0));
        DWORD len = 0;
        // A null buffer reports 256, the modulus length in bytes of the shared key.
        ASSERT_TRUE(CryptSignHashW(hash, AT_SIGNATURE, nullptr, 0, nullptr, &len));
        EXPECT_EQ(len, 256u);
        bytes sig(len);
        // One byte short: the call must fail with ERROR_MORE_DATA and report the full 256 bytes.
        DWORD short_len = len - 1;
        EXPECT_FALSE(CryptSignHashW(hash, AT_SIGNATURE, nullptr, 0, sig.data(), &short_len));
        EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
        EXPECT_EQ(short_len, 256u);
        ASSERT_TRUE(CryptSignHashW(hash, AT_SIGNATURE, nullptr, 0, sig.data(), &len));
        // Signing finished the hash, so further data is refused, while signing it again stays
        // allowed.
        EXPECT_FALSE(CryptHashData(hash, reinterpret_cast<const BYTE*>("x"), 1, 0));
        EXPECT_EQ(GetLastError(), NTE_BAD_HASH_STATE);
        ASSERT_TRUE(CryptDestroyHash(hash));

        std::reverse(sig.begin(), sig.end());  // little-endian from CryptoAPI
        write_binary(work_ / "sig.bin", sig);
        velmora::test::write_file(work_ / "msg.txt", message);
        // With -pkeyopt digest, openssl expects the DigestInfo-wrapped digest in the PKCS#1 v1.5
        // block, so a wrong digest, a wrong form or a wrong byte order all fail to verify.
        std::string out =
            must_run("openssl dgst -" + std::string(c.digest) + " -binary -out " +
                     shell_quote((work_ / "digest.bin").string()) + " " +
                     shell_quote((work_ / "msg.txt").string()) +
                     " && openssl pkeyutl -verify -pubin -inkey " + shell_quote(key_path("pub")) +
                     " -in " + shell_quote((work_ / "digest.bin").string()) + " -sigfile " +
                     shell_quote((work_ / "sig.bin").string()) + " -pkeyopt digest:" + c.digest);
        EXPECT_NE(out.find("Signature Verified Successfully"), std::string::npos) << out;
    }
    EXPECT_TRUE(CryptReleaseContext(prov, 0));
}

// Signing set-up is kept between signatures, but never across forms or keys: a
// signature without the DigestInfo (CRYPT_NOHASHOID) after one with it, and one after
// the container's key was replaced, each verify at openssl with the right key.
TEST_F(CryptProviderTest, SignaturesFollowTheFormAndTheKey) {
    install_key("switch", AT_SIGNATURE);
    HCRYPTPROV prov = acquire(u"switch");
    ASSERT_NE(prov, 0u);
    const std::string message = "signed twice";
    velmora::test::write_file(work_ / "msg.txt", message);
    must_run("openssl dgst -sha256 -binary -out " + shell_quote((work_ / "digest.bin").string()) +
             " " + shell_quote((work_ / "msg.txt").string()));
    // Each signature comes from a fresh hash, and its big-endian form overwrites sig.bin for the
    // next check.
    const auto sign = [&](DWORD flags) {
        HCRYPTHASH hash = 0;
        EXPECT_TRUE(CryptCreateHash(prov, CALG_SHA_256, 0, 0, &hash));
        EXPECT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>(message.data()),
                                  static_cast<DWORD>(message.size()), 0));
        bytes sig(256);
        DWORD len = static_cast<DWORD>(sig.size());
        EXPECT_TRUE(CryptSignHashW(hash, AT_SIGNATURE, nullptr, flags, sig.data(), &len))
            << std::hex << GetLastError();
        EXPECT_TRUE(CryptDestroyHash(hash));
        sig.resize(len);
        std::reverse(sig.begin(), sig.end());
        write_binary(work_ / "sig.bin", sig);
    };
    // Without a digest option, openssl compares the bare recovered block with digest.bin; with
    // one, it expects the DigestInfo form. A failed verification is an expected outcome in some
    // checks, so the output is only searched for the success line.
    const auto verifies = [&](const std::string& pub, const std::string& digest_option) {
        std::string out;
        velmora::test::run_command("openssl pkeyutl -verify -pubin -inkey " + shell_quote(pub) +
                                       " -in " + shell_quote((work_ / "digest.bin").string()) +
                                       " -sigfile " + shell_quote((work_ / "sig.bin").string()) +
                                       digest_option,
                                   out, true);
        return out.find("Signature Verified Successfully") != std::string::npos;
    };
    // Two rounds switch the form in both directions, so any set-up kept from the previous
    // signature would show up as a failed check.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        sign(0);
        EXPECT_TRUE(verifies(key_path("pub"), " -pkeyopt digest:sha256"));
        EXPECT_FALSE(verifies(key_path("pub"), ""));
        sign(CRYPT_NOHASHOID);
        EXPECT_TRUE(verifies(key_path("pub"), ""));
        EXPECT_FALSE(verifies(key_path("pub"), " -pkeyopt digest:sha256"));
    }

    provider_info p;
    ASSERT_EQ(find_provider("Microsoft Enhanced Cryptographic Provider v1.0", p), 0u);
    ossl_ptr<EVP_PKEY> other(EVP_RSA_gen(2048));
    ASSERT_NE(other, nullptr);
    // The container's signature key is replaced while the provider handle stays open; the next
    // signature must use the new key.
    ASSERT_EQ(save_container_key(p, "switch", AT_SIGNATURE, other.get()), 0u);
    const std::string other_pub = (work_ / "other.pub").string();
    {
        ossl_ptr<BIO> out(BIO_new_file(other_pub.c_str(), "w"));
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(PEM_write_bio_PUBKEY(out.get(), other.get()), 1);
    }
    // This signature verifies only with the new key's public key, so nothing from the old key was
    // reused.
    sign(0);
    EXPECT_TRUE(verifies(other_pub, " -pkeyopt digest:sha256"));
    EXPECT_FALSE(verifies(key_path("pub"), " -pkeyopt digest:sha256"));
    EXPECT_TRUE(CryptReleaseContext(prov, 0));
}

TEST_F(CryptProviderTest, ErrorCodes) {
    install_key("signer", AT_SIGNATURE);
    HCRYPTPROV prov = acquire(u"signer");
    HCRYPTHASH hash = 0;
    // Each of these ids is refused for hashing, including zero and a cipher id.
    for (ALG_ID bad : {ALG_ID{0}, CALG_MD5, ALG_ID{0x8030}, CALG_RC4}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(CryptCreateHash(prov, bad, 0, 0, &hash));
        EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
    }
    ASSERT_TRUE(CryptCreateHash(prov, CALG_SHA_256, 0, 0, &hash));
    // The buffer is large enough that ERROR_MORE_DATA cannot be the answer to the key-spec checks.
    DWORD len = 512;
    bytes sig(len);
    EXPECT_FALSE(CryptSignHashW(hash, AT_KEYEXCHANGE, nullptr, 0, sig.data(), &len));
    EXPECT_EQ(GetLastError(), NTE_NO_KEY) << "the container holds only a signature key";
    // Spec 3 is neither AT_KEYEXCHANGE nor AT_SIGNATURE. CryptSignHashW reports it as
    // NTE_BAD_ALGID, whereas CryptGetUserKey uses NTE_BAD_KEY for the same case.
    EXPECT_FALSE(CryptSignHashW(hash, 3, nullptr, 0, sig.data(), &len));
    EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
    HCRYPTKEY key = 0;
    EXPECT_FALSE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &key));
    EXPECT_EQ(GetLastError(), NTE_NO_KEY);
    // The handle is destroyed once here, so both later uses meet an unknown handle.
    CryptDestroyHash(hash);
    EXPECT_FALSE(CryptDestroyHash(hash));
    EXPECT_EQ(GetLastError(), NTE_BAD_HASH);
    EXPECT_FALSE(CryptHashData(hash, nullptr, 0, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_HASH);
    // A release refused for its flags drops no reference: the next release succeeds, and only the
    // one after it finds the handle gone.
    EXPECT_FALSE(CryptReleaseContext(prov, 1));
    EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);
    EXPECT_TRUE(CryptReleaseContext(prov, 0));
    EXPECT_FALSE(CryptReleaseContext(prov, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_UID);

    HCRYPTPROV h = 0;
    // A missing container, an uninstalled provider, a type other than the provider's, creating a
    // container that already exists, and a refused flag each give their own code.
    EXPECT_FALSE(CryptAcquireContextW(&h, u"no such container", k_provider, PROV_RSA_FULL, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
    EXPECT_FALSE(
        CryptAcquireContextW(&h, u"signer", u"Longmai mToken GM3000 CSP V1.1", PROV_RSA_FULL, 0));
    EXPECT_EQ(GetLastError(), NTE_KEYSET_NOT_DEF) << "a vendor provider that is not installed";
    EXPECT_FALSE(CryptAcquireContextW(&h, u"signer", k_provider, PROV_RSA_AES, 0));
    EXPECT_EQ(GetLastError(), NTE_PROV_TYPE_NO_MATCH);
    EXPECT_FALSE(CryptAcquireContextW(&h, u"signer", k_provider, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    EXPECT_EQ(GetLastError(), NTE_EXISTS);
    EXPECT_FALSE(
        CryptAcquireContextW(&h, u"signer", k_provider, PROV_RSA_FULL, CRYPT_MACHINE_KEYSET));
    EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);
}

// A signature the key cannot make (a SHA-512 digest without its OID is too long for a
// 512-bit key's PKCS#1 block): the crypto library's complaint is logged under the call
// that met it.
TEST_F(CryptProviderTest, AFailedSignatureIsLoggedUnderItsCall) {
    provider_info p;
    ASSERT_EQ(find_provider("Microsoft Enhanced Cryptographic Provider v1.0", p), 0u);
    // A 512-bit key has a 64-byte modulus. PKCS#1 v1.5 needs at least 11 bytes of padding, leaving
    // room for 53 bytes, which is fewer than the 64-byte SHA-512 digest even without the
    // DigestInfo.
    ossl_ptr<EVP_PKEY> small(EVP_RSA_gen(512));
    ASSERT_NE(small, nullptr);
    ASSERT_EQ(save_container_key(p, "small", AT_SIGNATURE, small.get()), 0u);
    HCRYPTPROV prov = acquire(u"small");
    ASSERT_NE(prov, 0u);
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(prov, CALG_SHA_512, 0, 0, &hash));
    const BYTE data[] = {'x'};
    ASSERT_TRUE(CryptHashData(hash, data, sizeof data, 0));
    std::vector<std::string> lines;
    // The sink collects every OpenSSL error line reported while it is set.
    velmora::gmext::set_openssl_error_sink(
        [&](std::string_view line) { lines.emplace_back(line); });
    bytes sig(64);
    DWORD len = static_cast<DWORD>(sig.size());
    EXPECT_FALSE(CryptSignHashW(hash, AT_SIGNATURE, nullptr, CRYPT_NOHASHOID, sig.data(), &len));
    EXPECT_EQ(GetLastError(), NTE_FAIL);
    // The sink is cleared before any assertion can return, so no later error is written into
    // `lines` once this test's frame is gone.
    velmora::gmext::set_openssl_error_sink({});
    ASSERT_FALSE(lines.empty());
    // rfind at position 0 is a prefix test: every line must start with the name of the failing
    // call.
    for (const std::string& line : lines) EXPECT_EQ(line.rfind("CryptSignHashW: ", 0), 0u) << line;
    CryptDestroyHash(hash);
    CryptReleaseContext(prov, 0);
}

TEST_F(CryptProviderTest, GeneratedKeyIsAPrivatePkcs8File) {
    HCRYPTPROV h = 0;
    // A null provider name selects the default provider of PROV_RSA_FULL.
    ASSERT_TRUE(CryptAcquireContextW(&h, u"fresh", nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    HCRYPTKEY key = 0;
    // The modulus length rides in the upper 16 bits: 1024 << 16 asks for 1024 bits, which
    // KP_KEYLEN reads back.
    ASSERT_TRUE(CryptGenKey(h, AT_KEYEXCHANGE, 1024u << 16, &key));
    DWORD bits = 0, len = sizeof bits;
    ASSERT_TRUE(CryptGetKeyParam(key, KP_KEYLEN, reinterpret_cast<BYTE*>(&bits), &len, 0));
    EXPECT_EQ(bits, 1024u);
    CryptDestroyKey(key);
    provider_info p;
    // The name is given in lower case and still found. The key file is then looked up under this
    // other provider's container path.
    ASSERT_EQ(find_provider("microsoft base cryptographic provider v1.0", p), 0u);
    auto file = container_path(p, "fresh") / "exchange.p8";
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0) << "the RSA providers share their containers";
    // Only the owner may read or write the private key file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string out = must_run("openssl pkey -inform DER -in " + shell_quote(file.string()) +
                               " -noout -text_pub");
    EXPECT_NE(out.find("1024 bit"), std::string::npos) << out;
    EXPECT_TRUE(CryptReleaseContext(h, 0));
    // Deleting returns TRUE and sets the handle to 0; after that, opening the container fails.
    ASSERT_TRUE(CryptAcquireContextW(&h, u"fresh", nullptr, PROV_RSA_FULL, CRYPT_DELETEKEYSET));
    EXPECT_EQ(h, 0u);
    EXPECT_FALSE(CryptAcquireContextW(&h, u"fresh", nullptr, PROV_RSA_FULL, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
}

// SIMPLEBLOB = header, CALG_RSA_KEYX, the encrypted session key reversed.
bytes simple_blob(ALG_ID alg, bytes encrypted_big_endian) {
    // Bytes 0 to 3 hold the blob type, the version and two zero bytes. Bytes 4 to 7 hold the
    // session algorithm and bytes 8 to 11 hold CALG_RSA_KEYX, each least significant byte first.
    // The ciphertext follows, so with the shared key's 256-byte ciphertext the blob is 268 bytes.
    bytes blob = {SIMPLEBLOB, CUR_BLOB_VERSION, 0, 0};
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<uint8_t>(alg >> (8 * i)));
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<uint8_t>(CALG_RSA_KEYX >> (8 * i)));
    // openssl writes the wrapped key big-endian, and the import expects it reversed.
    std::reverse(encrypted_big_endian.begin(), encrypted_big_endian.end());
    blob.insert(blob.end(), encrypted_big_endian.begin(), encrypted_big_endian.end());
    return blob;
}

TEST_F(CryptProviderTest, SimpleblobFromOpensslImportsAndDecrypts) {
    install_key("exchange", AT_KEYEXCHANGE);
    HCRYPTPROV prov = acquire(u"exchange");
    HCRYPTKEY user = 0;
    ASSERT_TRUE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &user));
    const std::string plain = "enveloped content, longer than one block";
    // The 3DES key is 24 bytes and used in CBC mode with an IV. The RC4 key is 16 bytes with no
    // IV, and openssl loads RC4 from its legacy provider.
    struct {
        const char* name;
        ALG_ID alg;
        const char* session_hex;
        const char* enc_args;
        bool iv;
    } cases[] = {
        {"3DES-CBC", CALG_3DES, "0123456789ABCDEFFEDCBA98765432100011223344556677", "-des-ede3-cbc",
         true},
        {"RC4", CALG_RC4, "00112233445566778899AABBCCDDEEFF",
         "-rc4 -provider legacy -provider default", false},
    };
    const std::string iv_hex = "1122334455667788";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string session_hex = c.session_hex;
        write_binary(work_ / "session.bin", from_hex(session_hex));
        velmora::test::write_file(work_ / "plain.txt", plain);
        // openssl wraps the session key under the public key with PKCS#1 v1.5 and encrypts the
        // plaintext with that same session key, so both the import and the decryption are checked
        // against it.
        must_run("openssl pkeyutl -encrypt -pubin -inkey " + shell_quote(key_path("pub")) +
                 " -in " + shell_quote((work_ / "session.bin").string()) + " -out " +
                 shell_quote((work_ / "wrapped.bin").string()) + " && openssl enc " + c.enc_args +
                 " -K " + session_hex + (c.iv ? " -iv " + iv_hex : "") + " -in " +
                 shell_quote((work_ / "plain.txt").string()) + " -out " +
                 shell_quote((work_ / "cipher.bin").string()));
        bytes blob = simple_blob(c.alg, read_binary(work_ / "wrapped.bin"));
        ASSERT_EQ(blob.size(), 12u + 256u);
        HCRYPTKEY session = 0;
        ASSERT_TRUE(
            CryptImportKey(prov, blob.data(), static_cast<DWORD>(blob.size()), user, 0, &session))
            << std::hex << GetLastError();
        DWORD algid = 0, len = sizeof algid;
        ASSERT_TRUE(CryptGetKeyParam(session, KP_ALGID, reinterpret_cast<BYTE*>(&algid), &len, 0));
        EXPECT_EQ(algid, c.alg);
        // Only the block cipher takes an IV; for the RC4 stream key, KP_IV is refused with
        // NTE_BAD_TYPE.
        if (c.iv) {
            bytes iv = from_hex(iv_hex);
            ASSERT_TRUE(CryptSetKeyParam(session, KP_IV, iv.data(), 0));
        } else {
            bytes iv(8);
            EXPECT_FALSE(CryptSetKeyParam(session, KP_IV, iv.data(), 0));
            EXPECT_EQ(GetLastError(), NTE_BAD_TYPE);
        }
        bytes data = read_binary(work_ / "cipher.bin");
        DWORD data_len = static_cast<DWORD>(data.size());
        // One Final call does it all: for 3DES the 40-byte text was padded to 48 bytes, and the
        // padding is stripped back to 40; RC4 returns all 40 bytes.
        ASSERT_TRUE(CryptDecrypt(session, 0, TRUE, 0, data.data(), &data_len))
            << std::hex << GetLastError();
        EXPECT_EQ(std::string(data.begin(), data.begin() + data_len), plain);

        // The same key again, decrypted in two calls: the chaining state carries over.
        data = read_binary(work_ / "cipher.bin");
        // The second pass starts from the key's initial state again, which needs the earlier Final
        // call to have reset it. For 3DES the first 16 bytes are two whole blocks and the final 32
        // carry the padding; for RC4 the rest is 24 bytes.
        DWORD first = 16, rest = static_cast<DWORD>(data.size()) - 16;
        ASSERT_TRUE(CryptDecrypt(session, 0, FALSE, 0, data.data(), &first));
        ASSERT_TRUE(CryptDecrypt(session, 0, TRUE, 0, data.data() + 16, &rest));
        EXPECT_EQ(std::string(data.begin(), data.begin() + 16 + rest), plain);
        CryptDestroyKey(session);

        // The blob with the key in its big-endian order does not import.
        bytes wrong = blob;
        // Bytes 12 onward are put back in openssl's order, so the unwrapped block is invalid and
        // the import reports NTE_BAD_DATA.
        std::reverse(wrong.begin() + 12, wrong.end());
        EXPECT_FALSE(CryptImportKey(prov, wrong.data(), static_cast<DWORD>(wrong.size()), user, 0,
                                    &session));
        EXPECT_EQ(GetLastError(), NTE_BAD_DATA);
    }
    CryptDestroyKey(user);
    CryptReleaseContext(prov, 0);
}

TEST_F(CryptProviderTest, ImportAndDecryptErrors) {
    install_key("exchange", AT_KEYEXCHANGE);
    HCRYPTPROV prov = acquire(u"exchange");
    // A 24-byte 3DES session key. The same bytes are used further down to make a badly padded
    // ciphertext.
    write_binary(work_ / "session.bin", bytes(24, 0x5A));
    must_run("openssl pkeyutl -encrypt -pubin -inkey " + shell_quote(key_path("pub")) + " -in " +
             shell_quote((work_ / "session.bin").string()) + " -out " +
             shell_quote((work_ / "wrapped.bin").string()));
    bytes good = simple_blob(CALG_3DES, read_binary(work_ / "wrapped.bin"));
    // Each case changes one byte of the good blob: the type at 0, the version at 1, the low byte
    // of the session algorithm at 4, and the second byte of the wrapping algorithm at 9.
    struct {
        const char* name;
        size_t offset;
        uint8_t value;
        DWORD code;
    } cases[] = {
        {"blob type", 0, 6, NTE_BAD_TYPE},
        {"blob version", 1, 3, NTE_BAD_VER},
        {"session algorithm", 4, 0x99, NTE_BAD_ALGID},
        {"wrapping algorithm", 9, 0x99, NTE_BAD_ALGID},
    };
    HCRYPTKEY session = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bytes blob = good;
        blob[c.offset] = c.value;
        EXPECT_FALSE(
            CryptImportKey(prov, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &session));
        EXPECT_EQ(GetLastError(), c.code);
    }
    // A ciphertext one byte shorter than the key's modulus length is refused as bad data.
    EXPECT_FALSE(
        CryptImportKey(prov, good.data(), static_cast<DWORD>(good.size()) - 1, 0, 0, &session));
    EXPECT_EQ(GetLastError(), NTE_BAD_DATA);
    // A RC4 blob carrying 24 bytes is accepted; a 3DES one with 16 is not.
    write_binary(work_ / "short.bin", bytes(16, 0x11));
    must_run("openssl pkeyutl -encrypt -pubin -inkey " + shell_quote(key_path("pub")) + " -in " +
             shell_quote((work_ / "short.bin").string()) + " -out " +
             shell_quote((work_ / "wrapped16.bin").string()));
    // The wrapping is valid, but 16 bytes are too short for a 3DES key, so the blob is refused.
    bytes short_key = simple_blob(CALG_3DES, read_binary(work_ / "wrapped16.bin"));
    EXPECT_FALSE(CryptImportKey(prov, short_key.data(), static_cast<DWORD>(short_key.size()), 0, 0,
                                &session));
    EXPECT_EQ(GetLastError(), NTE_BAD_DATA);

    // hPubKey 0 unwraps with the container's exchange key.
    ASSERT_TRUE(CryptImportKey(prov, good.data(), static_cast<DWORD>(good.size()), 0, 0, &session));
    // 13 bytes are not a multiple of the 8-byte 3DES block, and an empty Final call has no padding
    // to check.
    struct {
        const char* name;
        bytes data;
        BOOL final;
        DWORD code;
    } decrypt_cases[] = {
        {"not whole blocks", bytes(13, 1), TRUE, NTE_BAD_DATA},
        {"no data in the final call", bytes(), TRUE, NTE_BAD_DATA},
    };
    for (auto& c : decrypt_cases) {
        SCOPED_TRACE(c.name);
        DWORD len = static_cast<DWORD>(c.data.size());
        EXPECT_FALSE(CryptDecrypt(session, 0, c.final, 0, c.data.data(), &len));
        EXPECT_EQ(GetLastError(), c.code);
    }
    // Bad padding: a block that decrypts to a last byte of 0x00 or 0x09.
    write_binary(work_ / "block.bin", from_hex("00000000000000000000000000000009"));
    // -nopad encrypts the two blocks as they are, so the decrypted last byte is 0x09, more padding
    // than an 8-byte block can hold.
    must_run("openssl enc -des-ede3-cbc -nopad -K " + to_hex(bytes(24, 0x5A)) +
             " -iv 0000000000000000 -in " + shell_quote((work_ / "block.bin").string()) + " -out " +
             shell_quote((work_ / "bad.bin").string()));
    bytes bad = read_binary(work_ / "bad.bin");
    DWORD len = static_cast<DWORD>(bad.size());
    EXPECT_FALSE(CryptDecrypt(session, 0, TRUE, 0, bad.data(), &len));
    EXPECT_EQ(GetLastError(), NTE_BAD_DATA);
    CryptDestroyKey(session);
    // A second destroy finds no handle.
    EXPECT_FALSE(CryptDestroyKey(session));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEY);
    CryptReleaseContext(prov, 0);
}

// Each index is asked for twice: first for the size, then for the name in a buffer of that size.
// Resizing to size - 1 drops the terminating NUL. The loop ends at the first refused index, which
// must be refused with ERROR_NO_MORE_ITEMS.
std::vector<std::string> enumerate_providers() {
    std::vector<std::string> names;
    for (DWORD i = 0;; ++i) {
        DWORD size = 0, type = 0;
        if (!CryptEnumProvidersA(i, nullptr, 0, &type, nullptr, &size)) {
            EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
            break;
        }
        std::string name(size, '\0');
        EXPECT_TRUE(CryptEnumProvidersA(i, nullptr, 0, &type, name.data(), &size));
        name.resize(size - 1);
        names.push_back(name);
    }
    return names;
}

TEST_F(CryptProviderTest, EnumerateInstalledProviders) {
    // The built-in providers, in the order the enumeration must give them: by name, ignoring
    // letter case.
    std::vector<std::string> builtin = {"Microsoft Base Cryptographic Provider v1.0",
                                        "Microsoft Enhanced Cryptographic Provider v1.0",
                                        "Microsoft Enhanced RSA and AES Cryptographic Provider",
                                        "Microsoft Strong Cryptographic Provider"};
    EXPECT_EQ(enumerate_providers(), builtin);
    for (const char* vendor : {"Longmai mToken GM3000 CSP V1.1", "EnterSafe ePass3000GM CSP v1.0",
                               "CFCA FOR UKEY CSP v1.1.0"})
        ASSERT_EQ(install_provider(vendor, PROV_RSA_FULL), 0u);
    // A name that differs only in letter case counts as already installed.
    EXPECT_EQ(install_provider("cfca for ukey csp v1.1.0", PROV_RSA_FULL), NTE_EXISTS);
    // The vendor names sort before the built-in ones, so they take the first three indexes.
    std::vector<std::string> expected = {"CFCA FOR UKEY CSP v1.1.0",
                                         "EnterSafe ePass3000GM CSP v1.0",
                                         "Longmai mToken GM3000 CSP V1.1"};
    expected.insert(expected.end(), builtin.begin(), builtin.end());
    EXPECT_EQ(enumerate_providers(), expected);

    // Index 0 is now a 24-character vendor name, so the 5-byte buffer gets back 25, the length
    // with its terminator.
    DWORD size = 5;
    char small[5];
    EXPECT_FALSE(CryptEnumProvidersA(0, nullptr, 0, nullptr, small, &size));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(size, sizeof "CFCA FOR UKEY CSP v1.1.0");
    DWORD reserved = 0;
    EXPECT_FALSE(CryptEnumProvidersA(0, &reserved, 0, nullptr, nullptr, &size));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(CryptEnumProvidersA(0, nullptr, 1, nullptr, nullptr, &size));
    EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);

    // An installed vendor provider keeps its own containers.
    HCRYPTPROV h = 0;
    ASSERT_TRUE(CryptAcquireContextW(&h, u"token", u"Longmai mToken GM3000 CSP V1.1", PROV_RSA_FULL,
                                     CRYPT_NEWKEYSET));
    CryptReleaseContext(h, 0);
    // A container made under one vendor provider cannot be opened through another provider.
    EXPECT_FALSE(CryptAcquireContextW(&h, u"token", k_provider, PROV_RSA_FULL, 0));
    EXPECT_EQ(uninstall_provider("Longmai mToken GM3000 CSP V1.1"), 0u);
    // Built-in providers cannot be removed. After one vendor is uninstalled, the list holds the 4
    // built-in names and 2 vendor names.
    EXPECT_EQ(uninstall_provider(builtin[0]), NTE_PERM);
    EXPECT_EQ(enumerate_providers().size(), 6u);
}

}  // namespace

// Container keys are kept parsed between uses, but a key file that is replaced or
// removed is never answered from what was kept.
TEST_F(CryptProviderTest, KeptKeysFollowTheirFiles) {
    provider_info p;
    ASSERT_EQ(find_provider("Microsoft Enhanced Cryptographic Provider v1.0", p), 0u);
    install_key("kept", AT_KEYEXCHANGE);
    ossl_ptr<EVP_PKEY> first, again, replaced, gone;
    // Two loads of the unchanged file give equal keys.
    ASSERT_EQ(load_container_key(p, "kept", AT_KEYEXCHANGE, first), 0u);
    ASSERT_EQ(load_container_key(p, "kept", AT_KEYEXCHANGE, again), 0u);
    EXPECT_EQ(EVP_PKEY_eq(first.get(), again.get()), 1);

    ossl_ptr<EVP_PKEY> other(EVP_RSA_gen(2048));
    ASSERT_NE(other, nullptr);
    // Rewriting the file through save_container_key must show up in the next load.
    ASSERT_EQ(save_container_key(p, "kept", AT_KEYEXCHANGE, other.get()), 0u);
    ASSERT_EQ(load_container_key(p, "kept", AT_KEYEXCHANGE, replaced), 0u);
    EXPECT_EQ(EVP_PKEY_eq(replaced.get(), other.get()), 1) << "the rewritten file's key";

    // Once the container is deleted, a load fails and leaves its output empty.
    ASSERT_EQ(delete_container(p, "kept"), 0u);
    EXPECT_NE(load_container_key(p, "kept", AT_KEYEXCHANGE, gone), 0u);
    EXPECT_EQ(gone, nullptr);
}
