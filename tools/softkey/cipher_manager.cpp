// Session keys, MACs and verification of the software key.
#include "tools/softkey/cipher_manager.h"

#include <cstring>

#include "tools/softkey/crypto_backend.h"

namespace softkey::cipher_manager {
namespace {

// Maps the four SM4 cipher ids to a backend mode. It returns false for any other id, SGD_SM4_MAC
// included, and then leaves mode unset, so callers must check the result before reading mode.
bool mode_of(uint32_t alg, crypto::sm4_mode& mode) {
    switch (alg) {
        case SGD_SM4_ECB:
            mode = crypto::sm4_mode::ecb;
            return true;
        case SGD_SM4_CBC:
            mode = crypto::sm4_mode::cbc;
            return true;
        case SGD_SM4_CFB:
            mode = crypto::sm4_mode::cfb;
            return true;
        case SGD_SM4_OFB:
            mode = crypto::sm4_mode::ofb;
            return true;
        default:
            return false;
    }
}

// Refuses an IV length larger than the IV array and any padding type other than 0 (none) or 1
// (padded). A chaining mode also needs exactly 16 IV bytes, so CBC with IVLen 8 fails here.
sar check_param(const BLOCKCIPHERPARAM& p, bool needs_iv) {
    if (p.IVLen > sizeof p.IV || p.PaddingType > 1) return SAR_INVALIDPARAMERR;
    if (needs_iv && p.IVLen != 16) return SAR_INVALIDPARAMERR;
    return SAR_OK;
}

}  // namespace

sar set_symm_key(token& t, void* dev, const uint8_t* key, uint32_t alg, void*& handle) {
    handle_entry* d = nullptr;
    device_record rec;
    if (sar rc = t.resolve_device(dev, d, rec)) return rc;
    // Keeping bits 8 to 15 gives every mode id of one family the same value, so all SM1 and SSF33
    // ids are refused before the mode lookup.
    uint32_t family = alg & 0xFF00;
    if (family == 0x100 || family == 0x200) return SAR_NOTSUPPORTYETERR;  // SM1, SSF33
    crypto::sm4_mode mode;
    // A MAC key is accepted although it has no cipher mode; encrypt_init later refuses it, so only
    // mac_init can use it.
    if (!mode_of(alg, mode) && alg != SGD_SM4_MAC) return SAR_NOTSUPPORTYETERR;
    // The key entry records dev as its parent, which mac_init reuses so that a MAC hangs off the
    // device connection.
    auto e = new_entry_from(handle_kind::session_key, dev, *d);
    e->alg = alg;
    // Exactly 16 bytes are read whatever alg is, so the caller must supply at least that many.
    e->key.assign(key, key + 16);
    handle = t.handles().add(std::move(e));
    return SAR_OK;
}

sar encrypt_init(token& t, void* key, const BLOCKCIPHERPARAM& param, bool encrypt) {
    handle_entry* k = nullptr;
    if (sar rc = t.resolve_key(key, handle_kind::session_key, k)) return rc;
    crypto::sm4_mode mode;
    if (!mode_of(k->alg, mode)) return SAR_INVALIDPARAMERR;  // a MAC key
    // ECB runs without an IV; CBC, CFB and OFB need one.
    if (sar rc = check_param(param, mode != crypto::sm4_mode::ecb)) return rc;
    // Only full-block feedback is handled; FeedBitLen 0 is taken to mean the same as 128.
    if (mode == crypto::sm4_mode::cfb && param.FeedBitLen != 0 && param.FeedBitLen != 128)
        return SAR_NOTSUPPORTYETERR;
    // A repeated init simply overwrites the stored parameters and direction; crypt reads the IV
    // and padding from here on every call.
    k->param = param;
    k->encrypting = encrypt;
    k->ready = true;
    return SAR_OK;
}

sar crypt(token& t, void* key, bool encrypt, const uint8_t* in, size_t len, secure_bytes& out) {
    handle_entry* k = nullptr;
    if (sar rc = t.resolve_key(key, handle_kind::session_key, k)) return rc;
    // The operation must have been set up for the same direction: after encrypt_init(..., true),
    // crypt(..., false) gives SAR_NOTINITIALIZEERR.
    if (!k->ready || k->encrypting != encrypt) return SAR_NOTINITIALIZEERR;
    crypto::sm4_mode mode;
    if (!mode_of(k->alg, mode)) return SAR_INVALIDPARAMERR;
    return crypto::sm4_crypt(mode, encrypt, k->key.data(), k->param.IV, k->param.PaddingType == 1,
                             in, len, out);
}

// Clears ready so a further crypt or mac fails until re-initialised. A handle that is unknown or
// of another kind is silently ignored.
void finish(token& t, void* handle, handle_kind kind) {
    if (handle_entry* k = t.handles().peek(handle, kind)) k->ready = false;
}

sar mac_init(token& t, void* key, const BLOCKCIPHERPARAM& param, void*& mac) {
    handle_entry* k = nullptr;
    if (sar rc = t.resolve_key(key, handle_kind::session_key, k)) return rc;
    // Unlike check_param with needs_iv false, a MAC takes either no IV or a full 16-byte one.
    if (param.IVLen != 0 && param.IVLen != 16) return SAR_INVALIDPARAMERR;
    if (sar rc = check_param(param, false)) return rc;
    // Made from the device connection: the MAC outlives its key handle.
    auto e = new_entry_from(handle_kind::mac, k->parent, *k);
    // Algorithm and key bytes are copied, so closing the key handle later leaves the MAC usable.
    // The key's alg is not checked, so a cipher key can back a MAC.
    e->alg = k->alg;
    e->key = k->key;
    e->param = param;
    e->ready = true;
    mac = t.handles().add(std::move(e));
    return SAR_OK;
}

sar mac(token& t, void* mac, const uint8_t* in, size_t len, bytes& out) {
    handle_entry* m = nullptr;
    if (sar rc = t.resolve_key(mac, handle_kind::mac, m)) return rc;
    // A MAC entry is created ready, and nothing in this file sets ready again after finish, so a
    // finished MAC handle answers SAR_NOTINITIALIZEERR.
    if (!m->ready) return SAR_NOTINITIALIZEERR;
    return crypto::sm4_cbc_mac(m->key.data(), m->param.IV, m->param.PaddingType == 1, in, len, out);
}

sar close_handle(token& t, void* handle) {
    // Only session-key and MAC handles close here; a container or device handle gives
    // SAR_INVALIDHANDLEERR.
    if (!t.handles().peek(handle, handle_kind::session_key) &&
        !t.handles().peek(handle, handle_kind::mac))
        return SAR_INVALIDHANDLEERR;
    t.handles().remove(handle);
    return SAR_OK;
}

sar rsa_verify(token& t, void* dev, const RSAPUBLICKEYBLOB& pub, const uint8_t* data, size_t len,
               const uint8_t* sig, size_t sig_len) {
    handle_entry* d = nullptr;
    device_record rec;
    // The device is resolved only to validate the handle; the record itself is not used.
    if (sar rc = t.resolve_device(dev, d, rec)) return rc;
    if (pub.AlgID != SGD_RSA) return SAR_INVALIDPARAMERR;
    ossl_ptr<EVP_PKEY> key;
    if (sar rc = crypto::rsa_from_public_blob(pub, key)) return rc;
    // The signature must be exactly the modulus length in bytes: a 2048-bit key needs 256 bytes,
    // and any other length reports a mismatch rather than a bad parameter.
    if (sig_len != pub.BitLen / 8) return SAR_HASHNOTEQUALERR;
    return crypto::rsa_verify_raw(key.get(), data, len, sig, sig_len);
}

sar ecc_verify(token& t, void* dev, const ECCPUBLICKEYBLOB& pub, const uint8_t* digest, size_t len,
               const ECCSIGNATUREBLOB& sig) {
    handle_entry* d = nullptr;
    device_record rec;
    if (sar rc = t.resolve_device(dev, d, rec)) return rc;
    ossl_ptr<EVP_PKEY> key;
    if (sar rc = crypto::sm2_from_public_blob(pub, key)) return rc;
    // The digest is verified as given; nothing is hashed here.
    return crypto::sm2_verify_digest(key.get(), digest, len, sig);
}

}  // namespace softkey::cipher_manager
