// Name tables: rows as data, each map built on first use by a thread-safe static and
// never destroyed, since worker threads may still read them while the process ends.

#include "core/name_tables.h"

#include <utility>

namespace velmora {

namespace {

struct csp_row {
    const char* csp;
    const char* module;
};

constexpr csp_row k_sm2_csp_rows[] = {
    {"Longmai mToken GM3000 CSP V1.1", "mtoken_gm3000"},
    {"EnterSafe ePass3000GM CSP v1.0", "ShuttleCsp11_3000GM"},
    {"CFCA FOR UKEY CSP v1.1.0", "CFCA_UKEY_GMAPI"},
};

const name_map& csp_forward() {
    static const name_map* map = [] {
        auto* m = new name_map;
        for (const auto& r : k_sm2_csp_rows) m->emplace(r.csp, r.module);
        return m;
    }();
    return *map;
}

const name_map& csp_reverse() {
    static const name_map* map = [] {
        auto* m = new name_map;
        for (const auto& r : k_sm2_csp_rows) m->emplace(r.module, r.csp);
        return m;
    }();
    return *map;
}

const id_map& hash_algs() {
    static const id_map* map = new id_map{
        {"SGD_SM3", 0x8030},     // not a CryptoAPI constant (refused before lookup)
        {"SGD_SHA1", 0x8004},    // CALG_SHA1
        {"SGD_SHA256", 0x800C},  // CALG_SHA_256
        {"SGD_SHA384", 0x800D},  // CALG_SHA_384
        {"SGD_SHA512", 0x800E},  // CALG_SHA_512
    };
    return *map;
}

// GM/T 0006: algorithm base plus the mode bit.
const id_map& sgd_ciphers() {
    static const id_map* map = [] {
        const std::pair<const char*, uint32_t> algorithms[] = {
            {"SGD_SM1", 0x100}, {"SGD_SSF33", 0x200}, {"SGD_SM4", 0x400}};
        const std::pair<const char*, uint32_t> modes[] = {
            {"ECB", 0x01}, {"CBC", 0x02}, {"CFB", 0x04}, {"OFB", 0x08}, {"MAC", 0x10}};
        auto* m = new id_map;
        for (const auto& [alg, base] : algorithms) {
            for (const auto& [mode, bit] : modes)
                m->emplace(std::string(alg) + "_" + mode, base + bit);
        }
        return m;
    }();
    return *map;
}

}  // namespace

std::string lookup_or_empty(const name_map& map, std::string_view key) {
    auto it = map.find(key);
    return it == map.end() ? std::string() : it->second;
}

uint32_t sgd_lookup(const id_map& map, std::string_view key) {
    auto it = map.find(key);
    return it == map.end() ? 0 : it->second;
}

std::string csp_to_module(std::string_view csp_name) {
    return lookup_or_empty(csp_forward(), csp_name);
}

std::string module_to_csp(std::string_view module_name) {
    return lookup_or_empty(csp_reverse(), module_name);
}

uint32_t hash_alg_id(std::string_view sgd_name) { return sgd_lookup(hash_algs(), sgd_name); }

uint32_t sgd_cipher_id(std::string_view sgd_name) { return sgd_lookup(sgd_ciphers(), sgd_name); }

}  // namespace velmora
