// Stores against CryptoAPI's documented behaviour: one copy with
// CERT_STORE_ADD_USE_EXISTING, CRYPT_E_NOT_FOUND for a missing property, the
// self-relative key-provider structure with its size query, persistent order,
// read-only opening as the certificate list does it, and contexts outliving stores.
#include "platform/capi/cert_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/capi/capi_test_fixture.h"
#include "platform/win/last_error.h"
#include "base/winerror.h"

using namespace velmora::capi::test;
using velmora::test::read_binary;

namespace {

// Every test shares three certificates that are generated once per suite in one temporary
// directory, together with helpers wrapping the store calls the tests repeat.
class CertStoreTest : public capi_home_fixture {
  protected:
    // Runs once before the suite's first test and makes RSA certificates a, b and c. Only a gets a
    // 2048-bit size and an explicit serial, which DecodedFields checks byte by byte; b and c take
    // make_rsa_cert's defaults.
    static void SetUpTestSuite() {
        certs_ = new velmora::test::temp_dir;
        make_rsa_cert(*certs_, "a", "Alice", 2048, "-set_serial 0x80A1B2");
        make_rsa_cert(*certs_, "b", "Bob");
        make_rsa_cert(*certs_, "c", "Carol");
    }
    // Frees the directory object made in SetUpTestSuite and resets the pointer, so certs_ is null
    // outside a suite run.
    static void TearDownTestSuite() {
        delete certs_;
        certs_ = nullptr;
    }
    // Reads the DER bytes of the named file from the suite directory. For example, cert("b") reads
    // b.cer, and every call reads the file again.
    static bytes cert(const std::string& name) { return read_binary(*certs_ / (name + ".cer")); }

    // Adds one DER certificate with X509 encoding and reports success as a bool. When out is given
    // it receives the store's context for the entry, and the caller then frees it.
    static bool add(HCERTSTORE s, const bytes& der, DWORD disposition,
                    PCCERT_CONTEXT* out = nullptr) {
        return CertAddEncodedCertificateToStore(s, X509_ASN_ENCODING, der.data(),
                                                static_cast<DWORD>(der.size()), disposition,
                                                out) == TRUE;
    }
    // The encodings of the store's certificates in enumeration order.
    static std::vector<bytes> list(HCERTSTORE s) {
        std::vector<bytes> out;
        PCCERT_CONTEXT c = nullptr;
        // Each call is passed the previous context, which the enumeration frees, so the loop holds
        // at most one context and ends on null.
        while ((c = CertEnumCertificatesInStore(s, c)) != nullptr)
            out.emplace_back(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
        // Enumeration must end with CRYPT_E_NOT_FOUND, so every listing also checks that the walk
        // reached the end and did not stop on some other error.
        EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
        return out;
    }
    // Opens the current user's MY system store. The tests write through it unless extra adds a
    // flag, as the deletion check does with CERT_STORE_READONLY_FLAG.
    static HCERTSTORE open_my(DWORD extra = 0) {
        return CertOpenStore("System", 0, 0, CERT_SYSTEM_STORE_CURRENT_USER | extra, u"MY");
    }
    // Builds a key-provider record that points at the caller's strings instead of copying them, so
    // container and provider must outlive every use of the result. The const_cast is needed
    // because the structure's string fields are non-const.
    static CRYPT_KEY_PROV_INFO prov(const char16_t* container, const char16_t* provider,
                                    DWORD spec) {
        CRYPT_KEY_PROV_INFO info{};
        info.pwszContainerName = const_cast<LPWSTR>(container);
        info.pwszProvName = const_cast<LPWSTR>(provider);
        // The provider type is fixed at 1 for every test; only the container, provider name and
        // key spec vary.
        info.dwProvType = 1;
        info.dwKeySpec = spec;
        return info;
    }

    // Created in SetUpTestSuite, deleted in TearDownTestSuite, and read by every test in between
    // through cert().
    static velmora::test::temp_dir* certs_;
};

velmora::test::temp_dir* CertStoreTest::certs_ = nullptr;

// Takes one memory store through three dispositions: USE_EXISTING keeps one copy of a repeated
// certificate, ADD_NEW refuses it with CRYPT_E_EXISTS, and ADD_ALWAYS appends a second copy at the
// end.
TEST_F(CertStoreTest, MemoryStoreDispositions) {
    HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    ASSERT_NE(s, nullptr);
    bytes a = cert("a"), b = cert("b");
    ASSERT_TRUE(add(s, a, CERT_STORE_ADD_USE_EXISTING));
    ASSERT_TRUE(add(s, b, CERT_STORE_ADD_USE_EXISTING));
    PCCERT_CONTEXT existing = nullptr;
    // Adding a again with USE_EXISTING succeeds and returns a context for the entry already
    // stored. That context is still held when the store is closed below.
    ASSERT_TRUE(add(s, a, CERT_STORE_ADD_USE_EXISTING, &existing));
    ASSERT_NE(existing, nullptr);
    EXPECT_EQ(list(s).size(), 2u) << "an identical certificate is kept once";

    // The store now holds a and b, so ADD_NEW must fail on the duplicate.
    EXPECT_FALSE(add(s, a, CERT_STORE_ADD_NEW));
    EXPECT_EQ(GetLastError(), CRYPT_E_EXISTS);
    EXPECT_TRUE(add(s, a, CERT_STORE_ADD_ALWAYS));
    // Enumeration follows insertion order: a, b, then the copy of a from ADD_ALWAYS, which makes
    // three entries.
    auto all = list(s);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_PRED_FORMAT2(velmora::test::bytes_equal, all[0], a);
    EXPECT_PRED_FORMAT2(velmora::test::bytes_equal, all[1], b);
    EXPECT_PRED_FORMAT2(velmora::test::bytes_equal, all[2], a);

    // The string name of the provider works as well, and closing with a context
    // still held is reported by the check flag.
    EXPECT_FALSE(CertCloseStore(s, CERT_CLOSE_STORE_CHECK_FLAG));
    // The checked close returned FALSE only because existing was still held, and the context must
    // stay readable after that close.
    EXPECT_EQ(GetLastError(), CRYPT_E_PENDING_CLOSE);
    EXPECT_EQ(existing->cbCertEncoded, a.size()) << "a context outlives its store";
    // Freeing the held context must still succeed after its store was closed.
    EXPECT_TRUE(CertFreeCertificateContext(existing));

    // Opens the provider by its string name instead of CERT_STORE_PROV_MEMORY. With no context
    // held, a checked close returns TRUE.
    HCERTSTORE named = CertOpenStore("Memory", 0, 0, 0, nullptr);
    ASSERT_NE(named, nullptr);
    EXPECT_TRUE(CertCloseStore(named, CERT_CLOSE_STORE_CHECK_FLAG));
}

// For each disposition, a gets a key-provider property and is then added again; keeps_property
// says whether the returned context still carries it. All three cases must leave a first in the
// store, so a replacement happens in place and is never appended.
TEST_F(CertStoreTest, ReplacingKeepsPositionAndInheritsOnRequest) {
    struct {
        const char* name;
        DWORD disposition;
        bool keeps_property;
    } cases[] = {
        {"replace", CERT_STORE_ADD_REPLACE_EXISTING, false},
        {"replace, inherit properties", CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES, true},
        {"use existing", CERT_STORE_ADD_USE_EXISTING, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh memory store, so one case's property cannot carry into the next.
        HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
        PCCERT_CONTEXT a_ctx = nullptr;
        ASSERT_TRUE(add(s, cert("a"), CERT_STORE_ADD_NEW, &a_ctx));
        ASSERT_TRUE(add(s, cert("b"), CERT_STORE_ADD_NEW));
        CRYPT_KEY_PROV_INFO info = prov(u"k", u"p", AT_KEYEXCHANGE);
        ASSERT_TRUE(CertSetCertificateContextProperty(a_ctx, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
        // The context is freed before the re-add, so the property can only come back through the
        // stored entry.
        CertFreeCertificateContext(a_ctx);
        PCCERT_CONTEXT again = nullptr;
        ASSERT_TRUE(add(s, cert("a"), c.disposition, &again));
        // This is a size query with a null buffer: TRUE means the property exists on the context.
        DWORD size = 0;
        EXPECT_EQ(CertGetCertificateContextProperty(again, CERT_KEY_PROV_INFO_PROP_ID, nullptr,
                                                    &size) == TRUE,
                  c.keeps_property);
        CertFreeCertificateContext(again);
        auto all = list(s);
        // There are still two entries, because none of the three dispositions appends a second a.
        ASSERT_EQ(all.size(), 2u);
        EXPECT_PRED_FORMAT2(velmora::test::bytes_equal, all[0], cert("a"));
        CertCloseStore(s, 0);
    }
}

// Each rejected add must set the listed code, which is read right after the failing call. The
// truncated case keeps only the first 100 bytes of a.
TEST_F(CertStoreTest, BadArguments) {
    HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    bytes a = cert("a");
    struct {
        const char* name;
        DWORD encoding;
        bytes der;
        DWORD disposition;
        DWORD code;
    } cases[] = {
        {"no X509 encoding", PKCS_7_ASN_ENCODING, a, CERT_STORE_ADD_NEW, E_INVALIDARG},
        {"unknown disposition", X509_ASN_ENCODING, a, 9, E_INVALIDARG},
        {"not a certificate", X509_ASN_ENCODING, velmora::test::to_bytes("hello"),
         CERT_STORE_ADD_NEW, CRYPT_E_ASN1_BADTAG},
        {"truncated", X509_ASN_ENCODING, bytes(a.begin(), a.begin() + 100), CERT_STORE_ADD_NEW,
         CRYPT_E_ASN1_BADTAG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(CertAddEncodedCertificateToStore(
            s, c.encoding, c.der.data(), static_cast<DWORD>(c.der.size()), c.disposition, nullptr));
        EXPECT_EQ(GetLastError(), c.code);
    }
    // A file store opened with no file name must fail with ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(CertOpenStore("File", 0, 0, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // The local-machine location of MY is refused with E_INVALIDARG.
    EXPECT_EQ(CertOpenStore("System", 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, u"MY"), nullptr);
    EXPECT_EQ(GetLastError(), E_INVALIDARG);
    EXPECT_TRUE(CertCloseStore(s, 0));
    // A handle cannot be closed twice: the second close must fail with E_INVALIDARG.
    EXPECT_FALSE(CertCloseStore(s, 0));
    EXPECT_EQ(GetLastError(), E_INVALIDARG);
}

// Checks the property's round trip. An absent property gives CRYPT_E_NOT_FOUND, and the size
// covers the structure plus both strings. A buffer one byte short fails with ERROR_MORE_DATA, and
// the returned strings point into the caller's buffer.
TEST_F(CertStoreTest, KeyProviderProperty) {
    HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    PCCERT_CONTEXT c = nullptr;
    bytes a = cert("a");
    ASSERT_TRUE(add(s, a, CERT_STORE_ADD_NEW, &c));
    DWORD size = 0;
    EXPECT_FALSE(CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
    EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);

    CRYPT_KEY_PROV_INFO info =
        prov(u"容器-1", u"Microsoft Enhanced Cryptographic Provider v1.0", AT_SIGNATURE);
    ASSERT_TRUE(CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    ASSERT_TRUE(CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
    // The size is the fixed structure followed by each string as UTF-16 with its terminator. 容器-1
    // is 4 code units, so it takes (4+1)*2 = 10 bytes, and the provider name adds its length plus
    // one, times two.
    DWORD expected = static_cast<DWORD>(sizeof(CRYPT_KEY_PROV_INFO) +
                                        (std::u16string(u"容器-1").size() + 1) * 2 +
                                        (std::u16string(info.pwszProvName).size() + 1) * 2);
    EXPECT_EQ(size, expected);

    struct {
        const char* name;
        DWORD buffer;
        bool ok;
    } cases[] = {{"one short", expected - 1, false},
                 {"exact", expected, true},
                 {"one larger", expected + 1, true}};
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        // The buffer is sized as t.buffer/8+1 words, which always covers t.buffer bytes. For
        // example, expected+1 bytes still fits.
        std::vector<uint64_t> storage(t.buffer / 8 + 1);  // aligned, as a caller's allocation is
        auto* buf = reinterpret_cast<BYTE*>(storage.data());
        // len tells the call how large the buffer is. On return it must equal expected in every
        // case, whether the call filled the buffer or only reported the size.
        DWORD len = t.buffer;
        BOOL ok = CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, buf, &len);
        EXPECT_EQ(ok == TRUE, t.ok);
        EXPECT_EQ(len, expected);
        if (!t.ok) {
            EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
            continue;
        }
        CRYPT_KEY_PROV_INFO got;
        // The header is copied into a local structure instead of being read through a cast of the
        // byte pointer.
        std::memcpy(&got, buf, sizeof got);
        // Self-relative: both strings live inside the caller's buffer.
        EXPECT_GE(reinterpret_cast<BYTE*>(got.pwszContainerName), buf + sizeof got);
        EXPECT_LT(reinterpret_cast<BYTE*>(got.pwszProvName), buf + expected);
        EXPECT_EQ(std::u16string(got.pwszContainerName), u"容器-1");
        EXPECT_EQ(std::u16string(got.pwszProvName),
                  u"Microsoft Enhanced Cryptographic Provider v1.0");
        EXPECT_EQ(got.dwProvType, 1u);
        EXPECT_EQ(got.dwKeySpec, AT_SIGNATURE);
        // No provider parameters were set, so the copy must report none.
        EXPECT_EQ(got.cProvParam, 0u);
    }
    // Removing the property brings back CRYPT_E_NOT_FOUND.
    ASSERT_TRUE(CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, nullptr));
    EXPECT_FALSE(CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
    EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
    CertFreeCertificateContext(c);
    CertCloseStore(s, 0);
}

// Reads fields decoded from certificate a: the key algorithm OID string, its serial, version and
// extensions, and the store it belongs to.
TEST_F(CertStoreTest, DecodedFields) {
    HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    PCCERT_CONTEXT c = nullptr;
    ASSERT_TRUE(add(s, cert("a"), CERT_STORE_ADD_NEW, &c));
    ASSERT_NE(c->pCertInfo, nullptr);
    EXPECT_STREQ(c->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId, "1.2.840.113549.1.1.1");
    // Serial 0x80A1B2 is DER content 00 80 A1 B2, kept little-endian.
    bytes serial(c->pCertInfo->SerialNumber.pbData,
                 c->pCertInfo->SerialNumber.pbData + c->pCertInfo->SerialNumber.cbData);
    // The leading zero keeps the DER integer positive, because 0x80 has its top bit set; once
    // reversed, that zero becomes the last stored byte.
    EXPECT_PRED_FORMAT2(velmora::test::bytes_equal, serial, velmora::test::from_hex("B2A18000"));
    // dwVersion counts from zero, so 2 means an X.509 v3 certificate, the version that carries
    // extensions.
    EXPECT_EQ(c->pCertInfo->dwVersion, 2u);
    EXPECT_GT(c->pCertInfo->cExtension, 0u);
    // The context points back at the store it was added to.
    EXPECT_EQ(c->hCertStore, s);
    CertFreeCertificateContext(c);
    CertCloseStore(s, 0);
}

// Writes c, a and b, plus a property on b, into the current user's MY store and closes it. It then
// reopens the store to check that order, one entry per certificate, the property and a deletion
// all persist across handles.
TEST_F(CertStoreTest, SystemStoreKeepsOrderAndProperties) {
    HCERTSTORE s = open_my();
    ASSERT_NE(s, nullptr);
    PCCERT_CONTEXT b_ctx = nullptr;
    ASSERT_TRUE(add(s, cert("c"), CERT_STORE_ADD_USE_EXISTING));
    ASSERT_TRUE(add(s, cert("a"), CERT_STORE_ADD_USE_EXISTING));
    ASSERT_TRUE(add(s, cert("b"), CERT_STORE_ADD_USE_EXISTING, &b_ctx));
    // ADD_ALWAYS still succeeds, yet the reread finds three entries, so unlike a memory store this
    // store holds no second a.
    ASSERT_TRUE(add(s, cert("a"), CERT_STORE_ADD_ALWAYS))
        << "a system store keeps one entry per certificate";
    CRYPT_KEY_PROV_INFO info =
        prov(u"bob", u"Microsoft Enhanced Cryptographic Provider v1.0", AT_KEYEXCHANGE);
    // The property is set through b's context and must reach the persistent entry before the store
    // is closed.
    ASSERT_TRUE(CertSetCertificateContextProperty(b_ctx, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    CertFreeCertificateContext(b_ctx);
    ASSERT_TRUE(CertCloseStore(s, 0));

    // Read back the way the certificate list opens it.
    HCERTSTORE ro = CertOpenStore("System", 0, 0, 0x18000, u"my");
    ASSERT_NE(ro, nullptr);
    auto all = list(ro);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_PRED_FORMAT2(velmora::test::bytes_equal, all[0], cert("c"));
    EXPECT_PRED_FORMAT2(velmora::test::bytes_equal, all[1], cert("a"));
    EXPECT_PRED_FORMAT2(velmora::test::bytes_equal, all[2], cert("b"));
    PCCERT_CONTEXT first = CertEnumCertificatesInStore(ro, nullptr);
    // Each enumeration call frees the context passed to it, so a duplicate is passed to keep first
    // and second alive; all three are freed at the end.
    PCCERT_CONTEXT second = CertEnumCertificatesInStore(ro, CertDuplicateCertificateContext(first));
    PCCERT_CONTEXT third = CertEnumCertificatesInStore(ro, CertDuplicateCertificateContext(second));
    DWORD size = 0;
    // first is c, which never got a property.
    EXPECT_FALSE(
        CertGetCertificateContextProperty(first, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
    EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
    // third is b, which carries the property set before the close.
    EXPECT_TRUE(
        CertGetCertificateContextProperty(third, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
    // size comes from the query above, and size/8+1 words cover it.
    std::vector<uint64_t> storage(size / 8 + 1);
    ASSERT_TRUE(CertGetCertificateContextProperty(third, CERT_KEY_PROV_INFO_PROP_ID, storage.data(),
                                                  &size));
    CRYPT_KEY_PROV_INFO got;
    std::memcpy(&got, storage.data(), sizeof got);
    EXPECT_EQ(std::u16string(got.pwszContainerName), u"bob");
    EXPECT_EQ(got.dwKeySpec, AT_KEYEXCHANGE);

    // A read-only store refuses changes.
    EXPECT_FALSE(add(ro, cert("a"), CERT_STORE_ADD_USE_EXISTING));
    EXPECT_EQ(GetLastError(), E_ACCESSDENIED);
    // Deletion frees the context it is given even when it fails, so a duplicate is passed to keep
    // first valid for the free below.
    EXPECT_FALSE(CertDeleteCertificateFromStore(CertDuplicateCertificateContext(first)));
    EXPECT_EQ(GetLastError(), E_ACCESSDENIED);
    for (auto c : {first, second, third}) CertFreeCertificateContext(c);
    CertCloseStore(ro, 0);

    // Deleting persists.
    s = open_my();
    // The first entry is c; deleting it through a writable handle must persist, leaving a and then
    // b.
    PCCERT_CONTEXT c = CertEnumCertificatesInStore(s, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(CertDeleteCertificateFromStore(c));
    CertCloseStore(s, 0);
    ro = open_my(CERT_STORE_READONLY_FLAG);
    all = list(ro);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_PRED_FORMAT2(velmora::test::bytes_equal, all[0], cert("a"));
    CertCloseStore(ro, 0);
}

// ADDRESSBOOK opens read-only even though it was never written. The name Mine fails until a
// writable open creates it; after that, names match without regard to case, also through the ANSI
// provider.
TEST_F(CertStoreTest, StoreNames) {
    // A standard store that was never written opens empty, also read-only.
    HCERTSTORE ab = CertOpenStore("System", 0, 0, 0x18000, u"ADDRESSBOOK");
    ASSERT_NE(ab, nullptr);
    // An empty store ends enumeration at once with CRYPT_E_NOT_FOUND.
    EXPECT_EQ(CertEnumCertificatesInStore(ab, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
    CertCloseStore(ab, 0);
    // Another name must exist before it can be opened read-only.
    EXPECT_EQ(CertOpenStore("System", 0, 0, 0x18000, u"Mine"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // With CERT_STORE_OPEN_EXISTING_FLAG a writable open does not create the store, so it also
    // fails with ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(
        CertOpenStore("System", 0, 0,
                      CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_OPEN_EXISTING_FLAG, u"Mine"),
        nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // Without that flag the open creates Mine, which the read-only open below then finds.
    HCERTSTORE mine = CertOpenStore("System", 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"Mine");
    ASSERT_NE(mine, nullptr);
    CertCloseStore(mine, 0);
    // The ANSI provider with the char name MINE must reach the store created as Mine.
    mine = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, 0x18000, "MINE");
    EXPECT_NE(mine, nullptr) << "names compare without regard to case";
    CertCloseStore(mine, 0);
}

}  // namespace
