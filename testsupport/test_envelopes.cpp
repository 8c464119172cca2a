// Test envelopes; see test_envelopes.h. The SET is found with the tree's BER reader
// and rebuilt from the untouched bytes of its elements.
#include "testsupport/test_envelopes.h"

#include <openssl/cms.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

#include "gmext/ber_reader.h"
#include "gmext/cms_sm2.h"
#include "gmext/enveloped_view.h"
#include "gmext/ossl_ptr.h"

namespace velmora::test {
namespace {

using gmext::ber_children;
using gmext::ber_element;
using gmext::ber_read;
using gmext::ber_status;
using gmext::byte_view;

// d2i_X509 advances p past the bytes it decodes; a null result means the DER is not a certificate.
gmext::ossl_ptr<X509> decode(const test_cert& c) {
    const unsigned char* p = c.der.data();
    gmext::ossl_ptr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(c.der.size())));
    if (!cert) throw std::runtime_error("test certificate does not decode");
    return cert;
}

// The children of the element that `path` leads to (indices of children, from the
// top element down).
ber_element descend(byte_view der, const std::vector<size_t>& path) {
    // Each index in path picks a child of the current element, so {1, 0} leads to the
    // ContentInfo's second child and then that child's first.
    ber_element e;
    if (ber_read(der, 0, e) != ber_status::ok) throw std::runtime_error("not BER");
    for (size_t index : path) {
        std::vector<ber_element> kids;
        if (ber_children(der, e, kids) != ber_status::ok || index >= kids.size())
            throw std::runtime_error("not an envelope");
        e = kids[index];
    }
    return e;
}

// ContentInfo { type, [0] { EnvelopedData { version, originatorInfo [0]?, SET } } }
ber_element recipient_set(byte_view der) {
    // Path {1, 0} is the [0] explicit wrapper and then the EnvelopedData SEQUENCE inside it.
    ber_element body = descend(der, {1, 0});
    std::vector<ber_element> kids;
    if (ber_children(der, body, kids) != ber_status::ok || kids.size() < 2)
        throw std::runtime_error("not an envelope");
    // A 0xA0 second child is originatorInfo, which pushes the SET to third place; kids.at(2)
    // throws std::out_of_range when it is absent.
    const ber_element& set = kids[1].tag == 0xA0 ? kids.at(2) : kids[1];
    if (set.tag != 0x31) throw std::runtime_error("no recipient SET");
    return set;
}

}  // namespace

std::string envelope_for(const std::vector<const test_cert*>& recipients, const std::string& data,
                         const EVP_CIPHER* cipher) {
    // Each decoded certificate is held by owners, and the stack points at those same objects for
    // CMS_encrypt.
    gmext::ossl_ptr<STACK_OF(X509)> certs(sk_X509_new_null());
    std::vector<gmext::ossl_ptr<X509>> owners;
    for (const test_cert* c : recipients) {
        owners.push_back(decode(*c));
        if (!certs || sk_X509_push(certs.get(), owners.back().get()) <= 0)
            throw std::runtime_error("no certificate stack");
    }
    gmext::ossl_ptr<BIO> in(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    gmext::ossl_ptr<CMS_ContentInfo> cms(
        CMS_encrypt(certs.get(), in.get(), cipher, CMS_BINARY | CMS_USE_KEYID));
    if (!cms || !gmext::cms_set_sm2_key_transport(cms.get()))
        throw std::runtime_error("CMS_encrypt failed");
    std::string der;
    if (!gmext::encode_der(cms.get(), i2d_CMS_ContentInfo, der))
        throw std::runtime_error("envelope does not encode");
    return der;
}

std::string with_recipients_reversed(const std::string& der) {
    const byte_view data(reinterpret_cast<const uint8_t*>(der.data()), der.size());
    const ber_element set = recipient_set(data);
    std::vector<ber_element> infos;
    if (ber_children(data, set, infos) != ber_status::ok || infos.empty())
        throw std::runtime_error("no recipients");
    // The prefix ends after the SET's header, whose length stays valid because reordering moves
    // bytes without changing their count.
    std::string out = der.substr(0, set.content_offset());
    // Each RecipientInfo is copied whole, tag and length included, last first. With children A (10
    // bytes) and B (12 bytes), the content becomes B then A, still 22 bytes.
    for (auto it = infos.rbegin(); it != infos.rend(); ++it)
        out += der.substr(it->offset, it->total_len());
    out += der.substr(set.content_offset() + set.content_len);
    // A size mismatch means the listed children did not cover the SET's content exactly.
    if (out.size() != der.size()) throw std::runtime_error("the SET holds more than recipients");
    return out;
}

std::vector<std::string> recipient_key_ids(const std::string& der) {
    gmext::enveloped_view view;
    if (!gmext::read_enveloped(byte_view(reinterpret_cast<const uint8_t*>(der.data()), der.size()),
                               view))
        throw std::runtime_error("not an envelope");
    std::vector<std::string> ids;
    for (const gmext::enveloped_recipient& r : view.recipients)
        ids.emplace_back(r.key_id.begin(), r.key_id.end());
    return ids;
}

std::string subject_key_id(const test_cert& c) {
    gmext::ossl_ptr<X509> cert = decode(c);
    const ASN1_OCTET_STRING* id = X509_get0_subject_key_id(cert.get());
    // Returns "" for a certificate with no subject key identifier extension.
    if (id == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(id)),
                       static_cast<size_t>(ASN1_STRING_length(id)));
}

}  // namespace velmora::test
