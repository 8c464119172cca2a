// GM/T content-type relabelling at the encoding level; see gm_content_types.h.
#include "gmext/gm_content_types.h"

#include <openssl/obj_mac.h>
#include <openssl/objects.h>

#include <array>
#include <climits>
#include <functional>

#include "gmext/ber_reader.h"
#include "gmext/der_writer.h"
#include "gmext/gm_objects.h"
#include "gmext/openssl_errors.h"
#include "gmext/ossl_ptr.h"

namespace velmora::gmext {
namespace {

// Tag octets compared against ber_element::tag: 0x30 is a constructed universal SEQUENCE, 0x06 a
// primitive OBJECT IDENTIFIER, and 0xA0 the constructed context-specific [0] that wraps a
// ContentInfo's content.
constexpr uint8_t k_sequence = 0x30;
constexpr uint8_t k_oid = 0x06;
constexpr uint8_t k_explicit0 = 0xA0;

struct pair_row {
    int stock;
    gm_object gm;
};
// to_stock and to_gm scan this table in both directions, so a row added here is relabelled both
// ways and recognised by is_content_type.
constexpr std::array<pair_row, 5> k_pairs = {{
    {NID_pkcs7_data, gm_object::sm2_data},
    {NID_pkcs7_signed, gm_object::sm2_signed_data},
    {NID_pkcs7_enveloped, gm_object::sm2_enveloped_data},
    {NID_pkcs7_signedAndEnveloped, gm_object::sm2_signed_and_enveloped_data},
    // The GM/T arc .5 is encryptedData, not digestedData (1.7.5).
    {NID_pkcs7_encrypted, gm_object::sm2_encrypted_data},
}};

// Gives the stock number for a GM/T label. Any other number, stock or unknown, comes back as it
// is. The NID_undef guard stops an input of NID_undef from matching a row whose GM/T object has no
// number.
int to_stock(int nid) {
    for (const pair_row& r : k_pairs)
        if (nid != NID_undef && gm_nid(r.gm) == nid) return r.stock;
    return nid;
}

// When the GM/T object has no number, the stock number is kept, so this never maps a known type to
// NID_undef.
int to_gm(int nid) {
    for (const pair_row& r : k_pairs)
        if (r.stock == nid) return gm_nid(r.gm) != NID_undef ? gm_nid(r.gm) : nid;
    return nid;
}

// Only a primitive, definite-length OID is accepted. The whole element, header included, goes to
// d2i_ASN1_OBJECT. An OID the library has no number for also gives NID_undef, and callers treat
// that as a failure.
int read_oid(byte_view data, const ber_element& e) {
    if (e.tag != k_oid || e.indefinite) return NID_undef;
    const byte_view whole = e.encoded(data);
    const unsigned char* p = whole.data;
    ossl_ptr<ASN1_OBJECT> obj(d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(whole.size)));
    return obj ? OBJ_obj2nid(obj.get()) : NID_undef;
}

// Writes the complete DER of the object's OID, header included. It fails when the number has no
// object.
bool write_oid(int nid, der_writer& out) {
    const ASN1_OBJECT* obj = OBJ_nid2obj(nid);
    bytes encoded;
    if (obj == nullptr || !encode_der(obj, i2d_ASN1_OBJECT, encoded)) return false;
    out.add_encoded(encoded);
    return true;
}

// Copies the element's whole encoding, header and content, byte for byte.
void copy(byte_view data, const ber_element& e, der_writer& out) {
    out.add_encoded(e.encoded(data));
}

using oid_map = std::function<int(int)>;

// Rewrites element `e` whose first child is an OID: the OID through `map` (its old
// number into *found), the other children as `rest` says (nullptr: verbatim).
using child_edit = std::function<bool(const ber_element&, size_t index, der_writer&)>;

// The element again, in its own length form (definite or indefinite), with its
// children as `edit` writes them.
bool rebuild(byte_view data, const ber_element& e, const child_edit& edit, der_writer& out) {
    // The tag and length form are kept, but the contents are whatever `edit` writes for each
    // child, in order with its index. The length comes from the writer and can differ from the
    // input's. Any child that cannot be rewritten fails the whole element.
    std::vector<ber_element> kids;
    if (ber_children(data, e, kids) != ber_status::ok) return false;
    out.begin(e.tag, e.indefinite);
    for (size_t i = 0; i < kids.size(); ++i)
        if (!edit(kids[i], i, out)) return false;
    out.end();
    return true;
}

// The first SEQUENCE inside a content body: SignedData's contentInfo, the
// encryptedContentInfo of the other bodies.
bool edit_body(byte_view data, const ber_element& body, const oid_map& inner_map, int* inner_found,
               der_writer& out) {
    // Only the first SEQUENCE child is rewritten. In SignedData it follows the version and the
    // digestAlgorithms SET, so it is the contentInfo. In EnvelopedData the recipientInfos are a
    // SET (0x31), so it is the encryptedContentInfo.
    bool done = false;
    return rebuild(
        data, body,
        [&](const ber_element& kid, size_t, der_writer& content) {
            if (done || kid.tag != k_sequence) {
                copy(data, kid, content);
                return true;
            }
            done = true;
            return rebuild(
                data, kid,
                [&](const ber_element& k, size_t i, der_writer& c) {
                    // Child 0 of that SEQUENCE is its content type. Everything after it, such as
                    // the algorithm and encrypted content, is copied verbatim.
                    if (i != 0) {
                        copy(data, k, c);
                        return true;
                    }
                    int nid = read_oid(data, k);
                    if (nid == NID_undef) return false;
                    *inner_found = nid;
                    return write_oid(inner_map(nid), c);
                },
                content);
        },
        out);
}

// Only these outer types carry an inner content type. A data ContentInfo, for example, keeps its
// [0] verbatim.
bool has_inner(int stock_nid) {
    return stock_nid == NID_pkcs7_signed || stock_nid == NID_pkcs7_enveloped ||
           stock_nid == NID_pkcs7_signedAndEnveloped || stock_nid == NID_pkcs7_encrypted;
}

// ContentInfo ::= SEQUENCE { contentType OID, content [0] EXPLICIT ANY OPTIONAL }
bool relabel_content_info(byte_view der, const oid_map& outer_map, const oid_map& inner_map,
                          bytes& out, content_labels& found) {
    // Reset first, so a failed call leaves no labels from an earlier input. inner_nid stays
    // NID_undef when no inner type is found.
    found = content_labels{};
    ber_element top;
    // The top element must be a SEQUENCE. Empty input is refused before any read.
    if (der.size == 0 || ber_read(der, 0, top) != ber_status::ok || top.tag != k_sequence)
        return false;
    int stock_outer = NID_undef;
    der_writer writer;
    bool ok = rebuild(
        der, top,
        [&](const ber_element& kid, size_t i, der_writer& content) {
            // The first child must be an OID the library knows, because its stock form decides
            // whether the body is entered.
            if (i == 0) {
                int nid = read_oid(der, kid);
                if (nid == NID_undef) return false;
                found.outer_nid = nid;
                stock_outer = to_stock(nid);
                return write_oid(outer_map(nid), content);
            }
            // Only a [0] at index 1 of a type with inner content is entered. Extra children, or a
            // [0] on data, are copied.
            if (i != 1 || kid.tag != k_explicit0 || !has_inner(stock_outer)) {
                copy(der, kid, content);
                return true;
            }
            return rebuild(
                der, kid,
                [&](const ber_element& body, size_t j, der_writer& c) {
                    // Inside [0], only a leading SEQUENCE is the body. Anything else is copied as
                    // found.
                    if (j != 0 || body.tag != k_sequence) {
                        copy(der, body, c);
                        return true;
                    }
                    return edit_body(der, body, inner_map, &found.inner_nid, c);
                },
                content);
        },
        writer);
    bytes rebuilt;
    if (!ok || writer.finish(rebuilt) != der_write_status::ok) return false;
    // The labels found are run through the maps again to see whether any byte would change. A
    // stock input relabelled to stock has the same labels before and after.
    bool changed = outer_map(found.outer_nid) != found.outer_nid ||
                   (found.inner_nid != NID_undef && inner_map(found.inner_nid) != found.inner_nid);
    if (!changed) {
        // Nothing to relabel: the encoding stays exactly as it came.
        out = der.to_bytes();
        return true;
    }
    // Bytes after the element are kept as they were.
    rebuilt.insert(rebuilt.end(), der.data + top.total_len(), der.data + der.size);
    out = std::move(rebuilt);
    return true;
}

int inner_to_stock(int nid) { return nid == gm_nid(gm_object::sm2_data) ? NID_pkcs7_data : nid; }

// PFX ::= SEQUENCE { version INTEGER, authSafe ContentInfo, macData OPTIONAL }
bool relabel_pfx(byte_view der, const oid_map& map, bytes& out, content_labels& found) {
    // Unlike relabel_content_info, there is no unchanged shortcut: the rebuilt encoding is always
    // returned, and inner_nid is never set.
    found = content_labels{};
    ber_element top;
    if (der.size == 0 || ber_read(der, 0, top) != ber_status::ok || top.tag != k_sequence)
        return false;
    der_writer writer;
    bool ok = rebuild(
        der, top,
        [&](const ber_element& kid, size_t i, der_writer& content) {
            // Only child 1, the authSafe ContentInfo, is entered. The version and macData are
            // copied. A non-SEQUENCE authSafe fails.
            if (i != 1) {
                copy(der, kid, content);
                return true;
            }
            if (kid.tag != k_sequence) return false;
            return rebuild(
                der, kid,
                [&](const ber_element& k, size_t j, der_writer& c) {
                    // Only the authSafe's content-type OID is mapped. Its [0] content is copied
                    // unchanged.
                    if (j != 0) {
                        copy(der, k, c);
                        return true;
                    }
                    int nid = read_oid(der, k);
                    if (nid == NID_undef) return false;
                    found.outer_nid = nid;
                    return write_oid(map(nid), c);
                },
                content);
        },
        writer);
    bytes rebuilt;
    if (!ok || writer.finish(rebuilt) != der_write_status::ok) return false;
    rebuilt.insert(rebuilt.end(), der.data + top.total_len(), der.data + der.size);
    out = std::move(rebuilt);
    return true;
}

// The labels of a ContentInfo as relabel_content_info finds them, without rebuilding
// it. False when the bytes are not laid out as a ContentInfo.
bool peek_labels(byte_view der, content_labels& found) {
    found = content_labels{};
    ber_element top;
    std::vector<ber_element> kids;
    if (der.size == 0 || ber_read(der, 0, top) != ber_status::ok || top.tag != k_sequence ||
        ber_children(der, top, kids) != ber_status::ok || kids.empty())
        return false;
    found.outer_nid = read_oid(der, kids[0]);
    if (found.outer_nid == NID_undef) return false;
    // An outer type with no inner content, or no [0], ends the walk successfully with inner_nid
    // still NID_undef.
    if (kids.size() < 2 || kids[1].tag != k_explicit0 || !has_inner(to_stock(found.outer_nid)))
        return true;
    std::vector<ber_element> explicit_kids;
    if (ber_children(der, kids[1], explicit_kids) != ber_status::ok) return false;
    if (explicit_kids.empty() || explicit_kids[0].tag != k_sequence) return true;
    std::vector<ber_element> body;
    if (ber_children(der, explicit_kids[0], body) != ber_status::ok) return false;
    // Like edit_body, only the first SEQUENCE in the body holds the inner type. Later ones are
    // never looked at.
    for (const ber_element& kid : body) {
        if (kid.tag != k_sequence) continue;
        std::vector<ber_element> info;
        if (ber_children(der, kid, info) != ber_status::ok || info.empty()) return false;
        found.inner_nid = read_oid(der, info[0]);
        return found.inner_nid != NID_undef;
    }
    return true;
}

// True when the stock decoder reads `der` as it is: its labels are the stock ones, so
// a large structure is decoded without a relabelled copy of it.
bool stock_as_it_is(byte_view der, content_labels& found) {
    // A stock envelopedData with a data inner type passes, so decode_cms reads the caller's bytes
    // directly. A pkcs7-sm2data inner type fails because inner_to_stock maps it.
    return peek_labels(der, found) && to_stock(found.outer_nid) == found.outer_nid &&
           (found.inner_nid == NID_undef || inner_to_stock(found.inner_nid) == found.inner_nid);
}

// Short form below 0x80, otherwise 0x80 plus the count of big-endian length octets. For example,
// 100 gives 0x64, 200 gives 0x81 0xC8, and 300 gives 0x82 0x01 0x2C.
void append_der_length(bytes& out, size_t length) {
    if (length < 0x80) {
        out.push_back(static_cast<uint8_t>(length));
        return;
    }
    int count = 0;
    for (size_t rest = length; rest != 0; rest >>= 8) ++count;
    out.push_back(static_cast<uint8_t>(0x80 | count));
    for (int i = count - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(length >> (8 * i)));
}

// Assumes a one-byte tag, which resize_last_leaf ensures. Content 300 gives 1 + 3 + 300 = 304.
size_t der_total(size_t content_length) {
    bytes header;
    append_der_length(header, content_length);
    return 1 + header.size() + content_length;
}

// An envelopedData under GM/T labels decoded without a relabelled copy of its
// encrypted content: the structure around it is relabelled and decoded with that
// content empty, and the content is set afterwards. Null when the envelope is not laid
// out as envelopes are written (the content the last element of each level).
ossl_ptr<CMS_ContentInfo> decode_cms_around_content(byte_view der, content_labels& found) {
    // The frame is the envelope up to the encrypted content's header, with that content resized to
    // zero bytes. Only this small frame is relabelled and decoded.
    bytes frame;
    ber_element leaf;
    size_t depth = 0;
    // ContentInfo, [0], EnvelopedData, EncryptedContentInfo, then [0] IMPLICIT OCTET STRING.
    if (!resize_last_leaf(der, 0, frame, leaf, depth) || depth != 4 || leaf.tag != 0x80 ||
        leaf.content_len > static_cast<size_t>(INT_MAX))
        return nullptr;
    bytes stock;
    if (!relabel_to_stock(frame, stock, found) ||
        !is_content_type(found.outer_nid, NID_pkcs7_enveloped))
        return nullptr;
    const unsigned char* p = stock.data();
    ossl_ptr<CMS_ContentInfo> cms(
        d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(stock.size())));
    ASN1_OCTET_STRING** content = cms ? CMS_get0_content(cms.get()) : nullptr;
    // The decoded content must exist and be empty, as the zero-length leaf gave it. Its bytes are
    // then set from `der` at the leaf's content offset, so the bulk never passes through the
    // relabelling. The INT_MAX check above keeps the length within the int that
    // ASN1_OCTET_STRING_set takes.
    if (content == nullptr || *content == nullptr || ASN1_STRING_length(*content) != 0 ||
        ASN1_OCTET_STRING_set(*content, der.data + leaf.content_offset(),
                              static_cast<int>(leaf.content_len)) != 1)
        return nullptr;
    return cms;
}

}  // namespace

bool resize_last_leaf(byte_view der, size_t leaf_length, bytes& head, ber_element& leaf,
                      size_t& depth) {
    std::vector<ber_element> path;
    ber_element e;
    if (der.size == 0 || ber_read(der, 0, e) != ber_status::ok) return false;
    // Each step records the element on the path and moves to its last child until a primitive leaf
    // is reached. For example, ContentInfo, [0], EnvelopedData and EncryptedContentInfo give depth
    // 4 in decode_cms_around_content.
    while (e.constructed) {
        std::vector<ber_element> kids;
        // Indefinite lengths, high-tag-number tags (low five bits all set) and empty constructed
        // elements are refused. The rewrite below assumes one tag octet and a definite length.
        if (e.indefinite || (e.tag & 0x1F) == 0x1F ||
            ber_children(der, e, kids) != ber_status::ok || kids.empty())
            return false;
        path.push_back(e);
        e = kids.back();
    }
    if ((e.tag & 0x1F) == 0x1F) return false;
    std::vector<size_t> lengths(path.size());
    size_t child_old = e.total_len();
    size_t child_new = der_total(leaf_length);
    // Lengths are worked out from the leaf outwards: each enclosing content length gives up the
    // child's old total and gains its new one. For example, a 304-byte leaf (300 bytes of content)
    // cut to 0 becomes 2 bytes. A parent whose content was 320 bytes then has 320 - 304 + 2 = 18,
    // and its own new total is der_total(18) = 20.
    for (size_t i = path.size(); i-- > 0;) {
        lengths[i] = path[i].content_len - child_old + child_new;
        child_old = path[i].total_len();
        child_new = der_total(lengths[i]);
    }
    head.clear();
    // Each enclosing element is written with its tag and new length, followed by its earlier
    // children copied from `der` up to where the next element on the path starts. Bytes after the
    // top element are not part of the head.
    for (size_t i = 0; i < path.size(); ++i) {
        const size_t next = i + 1 < path.size() ? path[i + 1].offset : e.offset;
        head.push_back(path[i].tag);
        append_der_length(head, lengths[i]);
        head.insert(head.end(), der.data + path[i].content_offset(), der.data + next);
    }
    head.push_back(e.tag);
    append_der_length(head, leaf_length);
    leaf = e;
    depth = path.size();
    return true;
}

bool relabel_to_stock(byte_view der, bytes& out, content_labels& found) {
    openssl_error_scope errors(__func__);
    return relabel_content_info(der, to_stock, inner_to_stock, out, found);
}

bool relabel_to_gm(byte_view der, bool inner, bytes& out) {
    openssl_error_scope errors(__func__);
    content_labels found;
    // Only the data label inside is changed, and only when `inner` is set. Other inner types pass
    // through.
    auto inner_map = [inner](int nid) {
        return inner && nid == NID_pkcs7_data ? to_gm(NID_pkcs7_data) : nid;
    };
    return relabel_content_info(der, to_gm, inner_map, out, found);
}

bool relabel_pfx_to_stock(byte_view der, bytes& out, content_labels& found) {
    openssl_error_scope errors(__func__);
    return relabel_pfx(der, inner_to_stock, out, found);
}

bool relabel_pfx_to_gm(byte_view der, bytes& out) {
    openssl_error_scope errors(__func__);
    content_labels found;
    return relabel_pfx(
        der, [](int nid) { return nid == NID_pkcs7_data ? to_gm(NID_pkcs7_data) : nid; }, out,
        found);
}

// NID_undef is never a content type, even if a GM/T object has no number.
bool is_content_type(int nid, int stock_nid) {
    return nid != NID_undef && to_stock(nid) == stock_nid;
}

ossl_ptr<PKCS7> decode_pkcs7(byte_view der, content_labels& found) {
    openssl_error_scope errors(__func__);
    bytes stock;
    if (!relabel_to_stock(der, stock, found)) return nullptr;
    const unsigned char* p = stock.data();
    return ossl_ptr<PKCS7>(d2i_PKCS7(nullptr, &p, static_cast<long>(stock.size())));
}

ossl_ptr<CMS_ContentInfo> decode_cms(byte_view der, content_labels& found) {
    openssl_error_scope errors(__func__);
    bytes stock;
    byte_view input = der;
    // Three paths are tried in turn. Stock-labelled input is decoded in place. A GM/T envelope
    // laid out as envelopes are written is decoded around its content. Anything else is decoded
    // from a fully relabelled copy. The last relabel_to_stock call resets `found` when the second
    // path has failed.
    if (!stock_as_it_is(der, found)) {
        if (ossl_ptr<CMS_ContentInfo> cms = decode_cms_around_content(der, found)) return cms;
        if (!relabel_to_stock(der, stock, found)) return nullptr;
        input = byte_view(stock);
    }
    const unsigned char* p = input.data;
    return ossl_ptr<CMS_ContentInfo>(
        d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(input.size)));
}

ossl_ptr<PKCS12> decode_pkcs12(byte_view der, content_labels& found) {
    openssl_error_scope errors(__func__);
    bytes stock;
    if (!relabel_pfx_to_stock(der, stock, found)) return nullptr;
    const unsigned char* p = stock.data();
    return ossl_ptr<PKCS12>(d2i_PKCS12(nullptr, &p, static_cast<long>(stock.size())));
}

bool encode_pkcs7_gm(PKCS7* p7, bool inner, bytes& out) {
    openssl_error_scope errors(__func__);
    bytes der;
    // A null object fails before encoding. The DER is always relabelled, so this returns a second
    // buffer rather than the encoder's output.
    return p7 && encode_der(p7, i2d_PKCS7, der) && relabel_to_gm(der, inner, out);
}

bool encode_cms_gm(CMS_ContentInfo* cms, bool inner, bytes& out) {
    openssl_error_scope errors(__func__);
    bytes der;
    return cms && encode_der(cms, i2d_CMS_ContentInfo, der) && relabel_to_gm(der, inner, out);
}

}  // namespace velmora::gmext
