// The installed-provider list and the key containers of each provider. The software
// RSA engine is always installed under the names of the Windows RSA providers
// (which share one set of containers, as they do on Windows); further providers
// (the vendor CSPs of the USB keys) are installed per user in
// VELMORA_HOME/csp/providers ("<type>\t<name>" lines) and each get their own set of
// containers. Containers are folders VELMORA_HOME/csp/<set>/<hex of the name>/
// holding "exchange.p8" and "signature.p8": unencrypted PKCS#8 DER, mode 0600,
// written atomically; the folders are 0700.
#pragma once

#include <openssl/evp.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/capi/capi_types.h"
#include "gmext/ossl_ptr.h"

namespace velmora::capi {

// The tree's owners, also for the exported calls that open the namespace.
using velmora::ossl_ptr;

inline constexpr const char k_default_rsa_provider[] =
    "Microsoft Enhanced Cryptographic Provider v1.0";

struct provider_info {
    std::string name;
    DWORD type = PROV_RSA_FULL;
    std::string container_set;  // folder name of its containers under csp/
    bool builtin = false;
};

// Every installed provider, ordered by name without regard to ASCII case.
std::vector<provider_info> installed_providers();

// Finds a provider by name (ASCII case ignored). 0 or NTE_KEYSET_NOT_DEF.
DWORD find_provider(std::string_view name, provider_info& out);

// The provider that serves type `type` when no name is given. 0 or NTE_PROV_TYPE_NOT_DEF.
DWORD default_provider(DWORD type, provider_info& out);

// Installs a provider name for the current user. 0; NTE_EXISTS when a provider of
// that name is installed; NTE_BAD_PROVIDER for an empty name, a name longer than
// 255 bytes or holding a control character; Win32 codes of the list file.
DWORD install_provider(std::string_view name, DWORD type);
// Removes a provider installed with install_provider. 0; NTE_KEYSET_NOT_DEF when
// not installed; NTE_PERM for a built-in one; Win32 codes of the list file.
DWORD uninstall_provider(std::string_view name);

// The folder of a container (not created).
std::filesystem::path container_path(const provider_info& p, std::string_view container);
// 0 when the container exists, else NTE_BAD_KEYSET.
DWORD open_container(const provider_info& p, std::string_view container);
// Creates an empty container. 0, NTE_EXISTS, NTE_FAIL.
DWORD create_container(const provider_info& p, std::string_view container);
// Deletes a container with its keys. 0, NTE_BAD_KEYSET, NTE_FAIL.
DWORD delete_container(const provider_info& p, std::string_view container);
// Names of the provider's containers, sorted.
std::vector<std::string> list_containers(const provider_info& p);

// Writes a key of the container (creating the container when needed).
// 0, NTE_BAD_KEY (not an RSA private key), NTE_FAIL.
DWORD save_container_key(const provider_info& p, std::string_view container, DWORD key_spec,
                         EVP_PKEY* key);
// Reads a key of the container. 0, NTE_BAD_KEYSET, NTE_NO_KEY, NTE_BAD_KEYSET_PARAM (a
// file that is not a PKCS#8 RSA key).
DWORD load_container_key(const provider_info& p, std::string_view container, DWORD key_spec,
                         ossl_ptr<EVP_PKEY>& key);

}  // namespace velmora::capi
