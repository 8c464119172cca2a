// GM/T 0010 content types on the stock library. The stock decoders read an unknown
// outer type as "other" content, so GM/T labels are swapped for their PKCS#7
// counterparts in the encoding before decoding, and swapped back after encoding;
// the label found is kept beside the object for the type tests. The GM/T OIDs are one
// byte longer, so every enclosing length is recomputed (definite and indefinite
// forms; untouched parts are copied byte for byte).
//
//   pkcs7-sm2data             <-> data               1.2.840.113549.1.7.1
//   pkcs7-sm2signedData       <-> signedData         1.2.840.113549.1.7.2
//   pkcs7-sm2envelopedData    <-> envelopedData      1.2.840.113549.1.7.3
//   pkcs7-sm2signedAndEnvelopedData <-> signedAndEnvelopedData 1.2.840.113549.1.7.4
//   pkcs7-sm2encryptedData    <-> encryptedData      1.2.840.113549.1.7.6
//
// In a ContentInfo the outer type and the inner one (the content type of a
// SignedData's contentInfo, or of the encryptedContentInfo of an EnvelopedData,
// SignedAndEnvelopedData or EncryptedData) are relabelled; the inner one only between
// data and pkcs7-sm2data. In a PKCS#12 PFX only the outer authSafe label is.
#pragma once

#include <openssl/cms.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>

#include "gmext/ber_reader.h"
#include "gmext/bytes.h"
#include "gmext/ossl_ptr.h"

namespace velmora::gmext {

/// Content types as found in an encoding (library numbers; NID_undef when absent).
struct content_labels {
    int outer_nid = 0;  ///< the ContentInfo's contentType (PFX: the authSafe's)
    int inner_nid = 0;  ///< the inner content type, when the body has one
};

/// Rewrites the GM/T labels of a PKCS#7 or CMS ContentInfo to their PKCS#7
/// counterparts; `found` receives the labels as they were. A ContentInfo without GM/T
/// labels comes out unchanged. False when the bytes are not a ContentInfo.
bool relabel_to_stock(byte_view der, bytes& out, content_labels& found);

/// Rewrites a stock-labelled ContentInfo to GM/T labels: the outer type to its GM/T
/// counterpart, and the inner data label to pkcs7-sm2data when `inner` is true.
/// Types without a counterpart stay. False when the bytes are not a ContentInfo.
bool relabel_to_gm(byte_view der, bool inner, bytes& out);

/// PFX counterparts: only the authSafe label (pkcs7-sm2data <-> data).
bool relabel_pfx_to_stock(byte_view der, bytes& out, content_labels& found);
bool relabel_pfx_to_gm(byte_view der, bytes& out);

/// True when `nid` is the stock type or its GM/T counterpart (nid_signed etc.: the
/// stock numbers NID_pkcs7_data, _signed, _enveloped, _signedAndEnveloped, _encrypted).
bool is_content_type(int nid, int stock_nid);

/// The encoding of `der` (one element of definite length) with the content of its last
/// leaf changed to `leaf_length` bytes, up to and including that leaf's header: every
/// element that encloses the leaf gets the length that fits, and the leaf's content
/// would follow the head. The last leaf is found by going to the last element inside
/// each constructed one; `leaf` is where it is in `der` and `depth` the number of
/// elements around it. False when `der` is not laid out so (an indefinite length, a
/// tag of more than one byte on the way, an empty constructed element). So a large
/// structure whose bulk is its last leaf (an envelope's encrypted content) is written
/// or relabelled without a copy of that bulk.
bool resize_last_leaf(byte_view der, size_t leaf_length, bytes& head, ber_element& leaf,
                      size_t& depth);

/// Decoders that accept both labellings. Null when the bytes do not decode.
ossl_ptr<PKCS7> decode_pkcs7(byte_view der, content_labels& found);
ossl_ptr<CMS_ContentInfo> decode_cms(byte_view der, content_labels& found);
ossl_ptr<PKCS12> decode_pkcs12(byte_view der, content_labels& found);

/// Encoders: DER of the object, relabelled to GM/T types (outer, and inner data when
/// `inner`). False when encoding fails.
bool encode_pkcs7_gm(PKCS7* p7, bool inner, bytes& out);
bool encode_cms_gm(CMS_ContentInfo* cms, bool inner, bytes& out);

}  // namespace velmora::gmext
