// GM/T content-type relabelling at the encoding level; see gm_content_types.h.
#include "gmext/gm_content_types.h"

#include <openssl/obj_mac.h>
#include <openssl/objects.h>

#include <array>
#include <functional>

#include "gmext/ber_reader.h"
#include "gmext/der_writer.h"
#include "gmext/gm_objects.h"
#include "gmext/openssl_errors.h"
#include "gmext/ossl_ptr.h"

namespace velmora::gmext {
namespace {

constexpr uint8_t k_sequence = 0x30;
constexpr uint8_t k_oid = 0x06;
constexpr uint8_t k_explicit0 = 0xA0;

struct pair_row {
    int stock;
    gm_object gm;
};
constexpr std::array<pair_row, 5> k_pairs = {{
    {NID_pkcs7_data, gm_object::sm2_data},
    {NID_pkcs7_signed, gm_object::sm2_signed_data},
    {NID_pkcs7_enveloped, gm_object::sm2_enveloped_data},
    {NID_pkcs7_signedAndEnveloped, gm_object::sm2_signed_and_enveloped_data},
    // The GM/T arc .5 is encryptedData, not digestedData (1.7.5).
    {NID_pkcs7_encrypted, gm_object::sm2_encrypted_data},
}};

int to_stock(int nid) {
    for (const pair_row& r : k_pairs)
        if (nid != NID_undef && gm_nid(r.gm) == nid) return r.stock;
    return nid;
}

int to_gm(int nid) {
    for (const pair_row& r : k_pairs)
        if (r.stock == nid) return gm_nid(r.gm) != NID_undef ? gm_nid(r.gm) : nid;
    return nid;
}

int read_oid(byte_view data, const ber_element& e) {
    if (e.tag != k_oid || e.indefinite) return NID_undef;
    const byte_view whole = e.encoded(data);
    const unsigned char* p = whole.data;
    ossl_ptr<ASN1_OBJECT> obj(d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(whole.size)));
    return obj ? OBJ_obj2nid(obj.get()) : NID_undef;
}

bool write_oid(int nid, der_writer& out) {
    const ASN1_OBJECT* obj = OBJ_nid2obj(nid);
    bytes encoded;
    if (obj == nullptr || !encode_der(obj, i2d_ASN1_OBJECT, encoded)) return false;
    out.add_encoded(encoded);
    return true;
}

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

bool has_inner(int stock_nid) {
    return stock_nid == NID_pkcs7_signed || stock_nid == NID_pkcs7_enveloped ||
           stock_nid == NID_pkcs7_signedAndEnveloped || stock_nid == NID_pkcs7_encrypted;
}

// ContentInfo ::= SEQUENCE { contentType OID, content [0] EXPLICIT ANY OPTIONAL }
bool relabel_content_info(byte_view der, const oid_map& outer_map, const oid_map& inner_map,
                          bytes& out, content_labels& found) {
    found = content_labels{};
    ber_element top;
    if (der.size == 0 || ber_read(der, 0, top) != ber_status::ok || top.tag != k_sequence)
        return false;
    int stock_outer = NID_undef;
    der_writer writer;
    bool ok = rebuild(
        der, top,
        [&](const ber_element& kid, size_t i, der_writer& content) {
            if (i == 0) {
                int nid = read_oid(der, kid);
                if (nid == NID_undef) return false;
                found.outer_nid = nid;
                stock_outer = to_stock(nid);
                return write_oid(outer_map(nid), content);
            }
            if (i != 1 || kid.tag != k_explicit0 || !has_inner(stock_outer)) {
                copy(der, kid, content);
                return true;
            }
            return rebuild(
                der, kid,
                [&](const ber_element& body, size_t j, der_writer& c) {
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
    found = content_labels{};
    ber_element top;
    if (der.size == 0 || ber_read(der, 0, top) != ber_status::ok || top.tag != k_sequence)
        return false;
    der_writer writer;
    bool ok = rebuild(
        der, top,
        [&](const ber_element& kid, size_t i, der_writer& content) {
            if (i != 1) {
                copy(der, kid, content);
                return true;
            }
            if (kid.tag != k_sequence) return false;
            return rebuild(
                der, kid,
                [&](const ber_element& k, size_t j, der_writer& c) {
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

}  // namespace

bool relabel_to_stock(byte_view der, bytes& out, content_labels& found) {
    openssl_error_scope errors(__func__);
    return relabel_content_info(der, to_stock, inner_to_stock, out, found);
}

bool relabel_to_gm(byte_view der, bool inner, bytes& out) {
    openssl_error_scope errors(__func__);
    content_labels found;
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
    if (!relabel_to_stock(der, stock, found)) return nullptr;
    const unsigned char* p = stock.data();
    return ossl_ptr<CMS_ContentInfo>(
        d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(stock.size())));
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
    return p7 && encode_der(p7, i2d_PKCS7, der) && relabel_to_gm(der, inner, out);
}

bool encode_cms_gm(CMS_ContentInfo* cms, bool inner, bytes& out) {
    openssl_error_scope errors(__func__);
    bytes der;
    return cms && encode_der(cms, i2d_CMS_ContentInfo, der) && relabel_to_gm(der, inner, out);
}

}  // namespace velmora::gmext
