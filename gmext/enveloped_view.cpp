// Read-only envelope view on the BER reader; see enveloped_view.h.
#include "gmext/enveloped_view.h"

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "gmext/ber_reader.h"
#include "gmext/gm_objects.h"
#include "gmext/openssl_errors.h"
#include "gmext/ossl_ptr.h"

namespace velmora::gmext {
namespace {

constexpr uint8_t k_integer = 0x02;
constexpr uint8_t k_octet_string = 0x04;
constexpr uint8_t k_oid = 0x06;
constexpr uint8_t k_sequence = 0x30;
constexpr uint8_t k_set = 0x31;

// Re-parses the whole element with the library's INTEGER decoder, so malformed contents give false
// as well as a wrong tag.
bool read_long(byte_view data, const ber_element& e, long& out) {
    if (e.tag != k_integer) return false;
    const byte_view whole = e.encoded(data);
    const unsigned char* p = whole.data;
    ossl_ptr<ASN1_STRING> v(d2i_ASN1_INTEGER(nullptr, &p, static_cast<long>(whole.size)));
    if (!v) return false;
    out = ASN1_INTEGER_get(v.get());
    return true;
}

bool read_oid(byte_view data, const ber_element& e, int& nid, std::string& text) {
    if (e.tag != k_oid) return false;
    const byte_view whole = e.encoded(data);
    const unsigned char* p = whole.data;
    ossl_ptr<ASN1_OBJECT> obj(d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(whole.size)));
    if (!obj) return false;
    // An OID the library does not know gives NID_undef, but its dotted text is still filled in.
    nid = OBJ_obj2nid(obj.get());
    char buf[128];
    // Argument 1 asks for dotted numbers rather than names. The return is the full text length, so
    // 128 or more means buf holds a truncated OID, which is refused.
    int n = OBJ_obj2txt(buf, sizeof buf, obj.get(), 1);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return false;
    text.assign(buf, static_cast<size_t>(n));
    return true;
}

// The content octets of a string, joining the pieces of a constructed (BER) form.
bool string_octets(byte_view data, const ber_element& e, bytes& out) {
    // Appends rather than replaces, so callers start from an empty vector or clear it first.
    if (!e.constructed) {
        const byte_view content = e.content(data);
        out.insert(out.end(), content.data, content.data + content.size);
        return true;
    }
    std::vector<ber_element> parts;
    if (ber_children(data, e, parts) != ber_status::ok) return false;
    // Every piece's tag is checked before any is read, so a bad tag at this level appends nothing.
    // Pieces may themselves be constructed and are joined recursively.
    for (const ber_element& part : parts)
        if (part.tag != k_octet_string && part.tag != 0x24) return false;
    for (const ber_element& part : parts)
        if (!string_octets(data, part, out)) return false;
    return true;
}

// AlgorithmIdentifier: the OID and, when the parameter is an OCTET STRING, its bytes.
bool read_algorithm(byte_view data, const ber_element& e, int& nid, std::string& oid, bool* has_iv,
                    bytes* iv) {
    if (e.tag != k_sequence) return false;
    std::vector<ber_element> kids;
    if (ber_children(data, e, kids) != ber_status::ok || kids.empty() ||
        !read_oid(data, kids[0], nid, oid))
        return false;
    // A null has_iv means the parameter is not wanted, as for key-encryption algorithms. A NULL or
    // absent parameter leaves has_iv as it was.
    if (has_iv != nullptr && kids.size() > 1 && kids[1].tag == k_octet_string) {
        iv->clear();
        if (!string_octets(data, kids[1], *iv)) return false;
        *has_iv = true;
    }
    return true;
}

bool read_recipient(byte_view data, const ber_element& e, enveloped_recipient& r) {
    // Only key transport, a bare SEQUENCE, is decoded. The [1] to [4] choices record their type
    // and keep every other field at its default, and an unknown tag fails the whole view.
    switch (e.tag) {
        case k_sequence:
            r.type = CMS_RECIPINFO_TRANS;
            break;
        case 0xA1:
            r.type = CMS_RECIPINFO_AGREE;
            return true;
        case 0xA2:
            r.type = CMS_RECIPINFO_KEK;
            return true;
        case 0xA3:
            r.type = CMS_RECIPINFO_PASS;
            return true;
        case 0xA4:
            r.type = CMS_RECIPINFO_OTHER;
            return true;
        default:
            return false;
    }
    // KeyTransRecipientInfo ::= SEQUENCE { version, rid, keyEncryptionAlgorithm,
    //                                       encryptedKey OCTET STRING }
    std::vector<ber_element> kids;
    // There must be exactly four fields, and the version is stored straight into r.version.
    if (ber_children(data, e, kids) != ber_status::ok || kids.size() != 4 ||
        !read_long(data, kids[0], r.version))
        return false;
    const ber_element& rid = kids[1];
    // A [0] subjectKeyIdentifier, primitive or constructed, is joined into key_id. A SEQUENCE is
    // issuerAndSerialNumber, kept as its whole encoding.
    if (rid.tag == 0x80 || rid.tag == 0xA0) {
        r.by_key_id = true;
        if (!string_octets(data, rid, r.key_id)) return false;
    } else if (rid.tag == k_sequence) {
        r.issuer_and_serial = rid.encoded(data).to_bytes();
    } else {
        return false;
    }
    // Passing no IV outputs means the key-encryption parameter is not kept.
    if (!read_algorithm(data, kids[2], r.key_encryption_nid, r.key_encryption_oid, nullptr,
                        nullptr))
        return false;
    if (kids[3].tag != k_octet_string && kids[3].tag != 0x24) return false;
    return string_octets(data, kids[3], r.encrypted_key);
}

// EncryptedContentInfo ::= SEQUENCE { contentType, contentEncryptionAlgorithm,
//                                     encryptedContent [0] IMPLICIT OPTIONAL }
bool read_content_info(byte_view data, const ber_element& e, enveloped_view& v) {
    std::vector<ber_element> kids;
    std::string type_oid;
    // Only the content type's NID is kept; its dotted text is read into type_oid and dropped.
    if (e.tag != k_sequence || ber_children(data, e, kids) != ber_status::ok || kids.size() < 2 ||
        !read_oid(data, kids[0], v.content_type_nid, type_oid) ||
        !read_algorithm(data, kids[1], v.content_encryption_nid, v.content_encryption_oid,
                        &v.has_iv, &v.iv))
        return false;
    // Encrypted content may be absent; then has_content stays false and decrypt_content refuses
    // the view.
    if (kids.size() > 2 && (kids[2].tag == 0x80 || kids[2].tag == 0xA0)) {
        if (!string_octets(data, kids[2], v.encrypted_content)) return false;
        v.has_content = true;
    }
    return true;
}

}  // namespace

bool read_enveloped(byte_view der, enveloped_view& view) {
    openssl_error_scope errors(__func__);
    // Filled in a local and moved out only on success, so `view` is untouched when the read fails.
    enveloped_view v;
    // The labels first, as found; the body layout is the same under both labellings.
    bytes scratch;
    // Only the labels found are used. The stock-labelled copy in scratch is not parsed; the fields
    // below are read from `der` itself.
    if (!relabel_to_stock(der, scratch, v.labels)) return false;
    bool sae = is_content_type(v.labels.outer_nid, NID_pkcs7_signedAndEnveloped);
    // Only enveloped and signed-and-enveloped data, as is_content_type judges them under either
    // labelling, go on.
    if (!is_content_type(v.labels.outer_nid, NID_pkcs7_enveloped) && !sae) return false;
    ber_element top, explicit0, body;
    std::vector<ber_element> kids;
    // The ContentInfo needs at least two elements, the second being [0] EXPLICIT, which must hold
    // exactly one element, the body.
    if (ber_read(der, 0, top) != ber_status::ok || ber_children(der, top, kids) != ber_status::ok ||
        kids.size() < 2 || kids[1].tag != 0xA0)
        return false;
    explicit0 = kids[1];
    if (ber_children(der, explicit0, kids) != ber_status::ok || kids.size() != 1) return false;
    body = kids[0];
    // EnvelopedData ::= SEQUENCE { version, originatorInfo [0] OPTIONAL, recipientInfos SET,
    //   encryptedContentInfo, unprotectedAttrs [1] OPTIONAL }
    // SignedAndEnvelopedData ::= SEQUENCE { version, recipientInfos SET, digestAlgorithms SET,
    //   encryptedContentInfo, certificates [0], crls [1], signerInfos SET }
    if (body.tag != k_sequence || ber_children(der, body, kids) != ber_status::ok || kids.empty() ||
        !read_long(der, kids[0], v.version))
        return false;
    size_t at = 1;
    // Only EnvelopedData has originatorInfo. When it is present, recipientInfos is at index 2,
    // otherwise at 1.
    if (!sae && at < kids.size() && kids[at].tag == 0xA0) ++at;  // originatorInfo
    if (at >= kids.size() || kids[at].tag != k_set) return false;
    std::vector<ber_element> infos;
    if (ber_children(der, kids[at], infos) != ber_status::ok) return false;
    for (const ber_element& info : infos) {
        enveloped_recipient r;
        // One unreadable recipient fails the whole view.
        if (!read_recipient(der, info, r)) return false;
        v.recipients.push_back(std::move(r));
    }
    ++at;
    // In SignedAndEnvelopedData, digestAlgorithms sits between the recipients and the content
    // info; it is skipped unread.
    if (sae) {
        if (at >= kids.size() || kids[at].tag != k_set) return false;
        ++at;
    }
    // Fields after encryptedContentInfo, such as attributes, certificates and signers, are not
    // read.
    if (at >= kids.size() || !read_content_info(der, kids[at], v)) return false;
    view = std::move(v);
    return true;
}

bool read_enveloped(CMS_ContentInfo* cms, enveloped_view& view) {
    openssl_error_scope errors(__func__);
    bytes der;
    // Encodes the structure and parses the bytes, so both overloads share one parser.
    if (!cms || !encode_der(cms, i2d_CMS_ContentInfo, der)) return false;
    return read_enveloped(byte_view(der), view);
}

const EVP_CIPHER* content_cipher(int nid) {
    openssl_error_scope errors(__func__);
    if (nid == NID_undef) return nullptr;
    // The sm4-bc identifier is decrypted as SM4-CBC. Every other NID goes to the library's lookup,
    // which returns null for a cipher it lacks.
    if (nid == gm_nid(gm_object::sm4_bc)) return EVP_sm4_cbc();
    return EVP_get_cipherbynid(nid);
}

bool decrypt_content(const enveloped_view& view, byte_view content_key, secure_bytes& plain) {
    openssl_error_scope errors(__func__);
    const EVP_CIPHER* cipher = content_cipher(view.content_encryption_nid);
    if (cipher == nullptr || !view.has_content) return false;
    int iv_len = EVP_CIPHER_get_iv_length(cipher);
    // When the cipher takes an IV, the view must have one of exactly that length, e.g. 16 for
    // SM4-CBC. A cipher without an IV, such as RC4, ignores the view's IV.
    if (iv_len > 0 && (!view.has_iv || view.iv.size() != static_cast<size_t>(iv_len))) return false;
    ossl_ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    // The cipher is set first so the key length can be set to the key given, then the key and IV
    // go in. A fixed-key-length cipher refuses a key of another size at the length step.
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(content_key.size)) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, content_key.data,
                           iv_len > 0 ? view.iv.data() : nullptr) != 1)
        return false;
    // Allows one block beyond the input, the most that update plus final can write.
    secure_bytes out(view.encrypted_content.size() + EVP_MAX_BLOCK_LENGTH);
    int n = 0, tail = 0;
    // For block ciphers, final checks the padding, where a wrong key usually fails. On failure,
    // `plain` is left unchanged.
    if (EVP_DecryptUpdate(ctx.get(), out.data(), &n, view.encrypted_content.data(),
                          static_cast<int>(view.encrypted_content.size())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &tail) != 1)
        return false;
    out.resize(static_cast<size_t>(n + tail));
    plain = std::move(out);
    return true;
}

}  // namespace velmora::gmext
