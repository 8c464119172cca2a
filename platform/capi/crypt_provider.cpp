// Provider contexts, key pairs of a container and the provider enumeration; see
// crypt_provider.h.
#include "platform/capi/crypt_provider.h"
#include "base/codecs.h"

#include <openssl/err.h>
#include <openssl/rsa.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/capi/csp_objects.h"
#include "platform/win/last_error.h"
#include "base/winerror.h"
#include "gmext/openssl_errors.h"

namespace velmora::capi {

// Each call returns the counter's value before adding 0x10, so the first call gives 0x10000, the
// next 0x10010, and so on; fetch_add keeps concurrent callers from getting the same value.
uintptr_t next_handle_id() {
    static std::atomic<uintptr_t> counter{0x10000};
    return counter.fetch_add(0x10);
}

// A function-local static is initialized once, even when the first calls come from several threads
// at the same time, and it exists before any caller first uses it.
handle_table<provider_object>& provider_handles() {
    static auto* t = new handle_table<provider_object>;  // never destroyed: used until exit
    return *t;
}
// Allocated and kept alive the same way as the provider table.
handle_table<hash_object>& hash_handles() {
    static auto* t = new handle_table<hash_object>;
    return *t;
}
handle_table<key_object>& key_handles() {
    static auto* t = new handle_table<key_object>;
    return *t;
}

// Stores the code as the calling thread's last error and returns FALSE, so a failing branch can be
// a single return fail_with(code).
BOOL fail_with(DWORD code) {
    SetLastError(code);
    return FALSE;
}

// Converts between the big-endian byte strings OpenSSL produces and the little-endian order used
// for signatures and wrapped keys; n of 0 leaves the buffer untouched.
void reverse_bytes(uint8_t* p, size_t n) { std::reverse(p, p + n); }

// Implements the two-call size protocol. A null data only reports needed. A buffer smaller than
// needed gets needed back in *size and fails with ERROR_MORE_DATA. Otherwise the value is copied
// and *size is set to the bytes written. For needed 4 and *size 2, the call fails and *size
// becomes 4. size itself must not be null.
BOOL copy_out(const void* value, DWORD needed, BYTE* data, DWORD* size) {
    if (!data) {
        *size = needed;
        return TRUE;
    }
    if (*size < needed) {
        *size = needed;
        return fail_with(ERROR_MORE_DATA);
    }
    std::memcpy(data, value, needed);
    *size = needed;
    return TRUE;
}

namespace {

// Windows names the default container after the logged-on user.
std::string default_container_name() {
    // Tries the password entry of the real user id first, then the USER variable, and uses the
    // fixed name "default" when neither gives a name.
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_name) return pw->pw_name;
    if (const char* u = std::getenv("USER"); u && *u) return u;
    return "default";
}

// A new handle to the RSA key pair `spec` of `provider`'s container.
HCRYPTKEY add_key_pair(std::shared_ptr<provider_object> provider, DWORD spec,
                       ossl_ptr<EVP_PKEY> rsa) {
    // The algorithm id follows the spec: exchange keys get CALG_RSA_KEYX and any other spec gets
    // CALG_RSA_SIGN. The key holds its own shared reference to the provider object, so that object
    // lives as long as the key does.
    auto k = std::make_shared<key_object>();
    k->alg = spec == AT_KEYEXCHANGE ? CALG_RSA_KEYX : CALG_RSA_SIGN;
    k->key_spec = spec;
    k->rsa = std::move(rsa);
    k->provider = std::move(provider);
    return key_handles().add(std::move(k));
}

}  // namespace
}  // namespace velmora::capi

using namespace velmora::capi;

BOOL CryptAcquireContextW(HCRYPTPROV* out, LPCWSTR container, LPCWSTR provider, DWORD type,
                          DWORD flags) {
    return guarded([&]() -> BOOL {
        // *out is zeroed right after the null check, so every later failure, and also a successful
        // CRYPT_DELETEKEYSET, leaves the caller with handle 0.
        if (!out) return fail_with(ERROR_INVALID_PARAMETER);
        *out = 0;
        // Any flag outside these four, CRYPT_MACHINE_KEYSET among them, is refused before any
        // provider is looked up.
        constexpr DWORD known =
            CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET | CRYPT_SILENT;
        if (flags & ~known) return fail_with(NTE_BAD_FLAGS);
        // action keeps only the create and delete bits. Asking for both, or combining either one
        // with CRYPT_VERIFYCONTEXT, is contradictory and gets NTE_BAD_FLAGS.
        DWORD action = flags & (CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET);
        bool verify = (flags & CRYPT_VERIFYCONTEXT) == CRYPT_VERIFYCONTEXT;
        if (action == (CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET) || (verify && action))
            return fail_with(NTE_BAD_FLAGS);

        provider_info info;
        // A named provider must be installed and must have exactly the requested type. A null or
        // empty name takes the default provider of that type instead.
        if (provider && *provider) {
            std::string name = velmora::utf16_to_utf8(std::u16string(provider));
            if (DWORD code = find_provider(name, info)) return fail_with(code);
            if (info.type != type) return fail_with(NTE_PROV_TYPE_NO_MATCH);
        } else if (DWORD code = default_provider(type, info)) {
            return fail_with(code);
        }

        auto obj = std::make_shared<provider_object>();
        obj->provider = info;
        obj->verify_context = verify;
        // A verify context opens no container, so none of the container steps run and
        // obj->container stays empty.
        if (!verify) {
            std::string name = container && *container
                                   ? velmora::utf16_to_utf8(std::u16string(container))
                                   : default_container_name();
            // The 260 limit counts the UTF-8 bytes of the converted name, so a name made of
            // characters that take several bytes each can exceed it with fewer than 260
            // characters.
            if (name.empty() || name.size() > 260) return fail_with(NTE_BAD_KEYSET_PARAM);
            // Deleting returns TRUE without making a handle: obj is discarded and *out stays 0.
            if (action == CRYPT_DELETEKEYSET) {
                if (DWORD code = delete_container(info, name)) return fail_with(code);
                return TRUE;
            }
            if (action == CRYPT_NEWKEYSET) {
                if (DWORD code = create_container(info, name)) return fail_with(code);
            } else if (DWORD code = open_container(info, name)) {
                return fail_with(code);
            }
            obj->container = std::move(name);
        }
        *out = provider_handles().add(std::move(obj));
        return TRUE;
    });
}

BOOL CryptContextAddRef(HCRYPTPROV h, DWORD* reserved, DWORD flags) {
    auto p = provider_handles().find(h);
    if (!p) return fail_with(NTE_BAD_UID);
    // The handle is checked before the flags, and a call refused for its flags adds no reference.
    if (reserved || flags) return fail_with(NTE_BAD_FLAGS);
    p->refs.fetch_add(1);
    return TRUE;
}

BOOL CryptReleaseContext(HCRYPTPROV h, DWORD flags) {
    auto p = provider_handles().find(h);
    if (!p) return fail_with(NTE_BAD_UID);
    if (flags) return fail_with(NTE_BAD_FLAGS);
    // fetch_sub returns the count before the decrement, so the handle is removed only by the call
    // that takes it from 1 to 0. A call refused for its flags above drops nothing.
    if (p->refs.fetch_sub(1) == 1) provider_handles().remove(h);
    return TRUE;
}

BOOL CryptGenKey(HCRYPTPROV h, ALG_ID alg, DWORD flags, HCRYPTKEY* out) {
    return guarded([&]() -> BOOL {
        auto p = provider_handles().find(h);
        if (!p) return fail_with(NTE_BAD_UID);
        if (!out) return fail_with(ERROR_INVALID_PARAMETER);
        *out = 0;
        DWORD spec = 0;
        // Both the key-spec constants and the RSA algorithm ids are accepted and mapped to a spec;
        // any other id leaves spec at 0.
        if (alg == AT_KEYEXCHANGE || alg == CALG_RSA_KEYX) spec = AT_KEYEXCHANGE;
        if (alg == AT_SIGNATURE || alg == CALG_RSA_SIGN) spec = AT_SIGNATURE;
        if (!spec) return fail_with(NTE_BAD_ALGID);
        // The low 16 bits may carry only CRYPT_EXPORTABLE, while the high 16 bits hold the modulus
        // length. For dwFlags 1024 << 16, bits is 1024; a high half of 0 selects 2048.
        if (flags & 0xFFFF & ~CRYPT_EXPORTABLE) return fail_with(NTE_BAD_FLAGS);
        DWORD bits = flags >> 16;
        if (bits == 0) bits = 2048;
        if (bits < 512 || bits > 16384 || bits % 8) return fail_with(NTE_BAD_FLAGS);
        // This check comes after the parameter checks, so a verify context given bad flags reports
        // NTE_BAD_FLAGS rather than NTE_BAD_KEYSET.
        if (p->verify_context) return fail_with(NTE_BAD_KEYSET);
        ossl_ptr<EVP_PKEY> key(
            EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
        if (!key) {
            VELMORA_DRAIN_OPENSSL_ERRORS();
            return fail_with(NTE_FAIL);
        }
        // The key is written to the container before any handle is made. If the save fails, no
        // handle is returned and `key` frees the generated pair.
        if (DWORD code = save_container_key(p->provider, p->container, spec, key.get()))
            return fail_with(code);
        *out = add_key_pair(std::move(p), spec, std::move(key));
        return TRUE;
    });
}

BOOL CryptGetUserKey(HCRYPTPROV h, DWORD spec, HCRYPTKEY* out) {
    return guarded([&]() -> BOOL {
        auto p = provider_handles().find(h);
        if (!p) return fail_with(NTE_BAD_UID);
        if (!out) return fail_with(ERROR_INVALID_PARAMETER);
        *out = 0;
        if (spec != AT_KEYEXCHANGE && spec != AT_SIGNATURE) return fail_with(NTE_BAD_KEY);
        // The spec is checked first, so an unknown spec gets NTE_BAD_KEY even on a verify context.
        if (p->verify_context) return fail_with(NTE_NO_KEY);
        ossl_ptr<EVP_PKEY> key;
        // Each call loads the key again and returns a new handle, so two calls give two handles
        // that are destroyed separately.
        if (DWORD code = load_container_key(p->provider, p->container, spec, key))
            return fail_with(code);
        *out = add_key_pair(std::move(p), spec, std::move(key));
        return TRUE;
    });
}

BOOL CryptEnumProvidersA(DWORD index, DWORD* reserved, DWORD flags, DWORD* type, LPSTR name,
                         DWORD* size) {
    return guarded([&]() -> BOOL {
        if (reserved || !size) return fail_with(ERROR_INVALID_PARAMETER);
        if (flags) return fail_with(NTE_BAD_FLAGS);
        // The list is fetched again on every call, so an enumeration loop sees any install or
        // uninstall that happens between its calls.
        std::vector<provider_info> list = installed_providers();
        if (index >= list.size()) return fail_with(ERROR_NO_MORE_ITEMS);
        const provider_info& p = list[index];
        // needed counts the terminating NUL, so a 24-character name needs 25 bytes.
        DWORD needed = static_cast<DWORD>(p.name.size() + 1);
        // The type is written even for size queries and short buffers.
        if (type) *type = p.type;
        if (!name) {
            *size = needed;
            return TRUE;
        }
        if (*size < needed) {
            *size = needed;
            return fail_with(ERROR_MORE_DATA);
        }
        // Copying needed bytes also copies the NUL that c_str() provides.
        std::memcpy(name, p.name.c_str(), needed);
        *size = needed;
        return TRUE;
    });
}
