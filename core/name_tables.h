// Constant name tables: the SM2 USB-key service providers and their SKF module
// names, the SGD hash names with their CryptoAPI algorithm identifiers, and the SGD
// symmetric algorithm names with their GM/T 0006 identifiers. Every lookup answers
// a fixed value (empty text or 0) for a name the table lacks, instead of failing;
// callers treat that value as a name the system does not support.
//
// Each table is built once, on its first use (thread-safe), and only read after.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace velmora {

/// Ordered maps keyed by exact bytes (case-sensitive, no trimming).
using name_map = std::map<std::string, std::string, std::less<>>;
using id_map = std::map<std::string, uint32_t, std::less<>>;

/// The mapped text of `key`, or the empty text; never inserts.
std::string lookup_or_empty(const name_map& map, std::string_view key);

/// The mapped number of `key`, or 0; never inserts.
uint32_t sgd_lookup(const id_map& map, std::string_view key);

/// SKF module name (file name without its extension) of a CSP display name, such
/// as "mtoken_gm3000" for "Longmai mToken GM3000 CSP V1.1"; empty when unknown.
std::string csp_to_module(std::string_view csp_name);

/// CSP display name of an SKF module name; empty when unknown.
std::string module_to_csp(std::string_view module_name);

/// CryptoAPI ALG_ID of an SGD hash name ("SGD_SHA256" -> 0x800C); 0 when unknown.
/// "SGD_SM3" maps to 0x8030, which is no CryptoAPI constant: the CryptoAPI signing
/// path refuses SM3 before it asks.
uint32_t hash_alg_id(std::string_view sgd_name);

/// GM/T 0006 identifier of an SGD symmetric algorithm name ("SGD_SM4_CBC" ->
/// 0x402): the algorithm's base plus the mode's bit; 0 when unknown.
uint32_t sgd_cipher_id(std::string_view sgd_name);

}  // namespace velmora
