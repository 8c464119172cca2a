// Name table tests: hits, and the fixed answer for every kind of miss.

#include "core/name_tables.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

// Each row is checked in both directions; keys are exact bytes, so a case change, a name of the
// other kind, an empty name or a trailing space all answer empty text.
TEST(NameTables, CspAndModuleNames) {
    struct {
        const char* csp;
        const char* module;
    } rows[] = {
        {"Longmai mToken GM3000 CSP V1.1", "mtoken_gm3000"},
        {"EnterSafe ePass3000GM CSP v1.0", "ShuttleCsp11_3000GM"},
        {"CFCA FOR UKEY CSP v1.1.0", "CFCA_UKEY_GMAPI"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.csp);
        EXPECT_EQ(csp_to_module(r.csp), r.module);
        EXPECT_EQ(module_to_csp(r.module), r.csp);
    }
    EXPECT_EQ(csp_to_module("longmai mtoken gm3000 csp v1.1"), "");
    EXPECT_EQ(csp_to_module("mtoken_gm3000"), "");  // a module name is not a display name
    EXPECT_EQ(module_to_csp("Longmai mToken GM3000 CSP V1.1"), "");
    EXPECT_EQ(csp_to_module(""), "");
    EXPECT_EQ(module_to_csp("CFCA_UKEY_GMAPI "), "");
}

// Every miss answers 0, the same value that marks an unsupported name.
TEST(NameTables, HashAlgorithms) {
    struct {
        const char* name;
        uint32_t id;
    } cases[] = {
        {"SGD_SM3", 0x8030},
        {"SGD_SHA1", 0x8004},
        {"SGD_SHA256", 0x800C},
        {"SGD_SHA384", 0x800D},
        {"SGD_SHA512", 0x800E},
        {"sgd_sha256", 0},
        {"", 0},
        {"SGD_MD5", 0},
        {"SGD_SHA256 ", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hash_alg_id(c.name), c.id);
    }
}

// The expectation ORs base and bit while the table adds them; this is the same because no mode bit
// overlaps an algorithm base.
TEST(NameTables, SgdCiphersAreBasePlusMode) {
    const std::pair<const char*, uint32_t> algorithms[] = {
        {"SGD_SM1", 0x100}, {"SGD_SSF33", 0x200}, {"SGD_SM4", 0x400}};
    const std::pair<const char*, uint32_t> modes[] = {
        {"ECB", 0x01}, {"CBC", 0x02}, {"CFB", 0x04}, {"OFB", 0x08}, {"MAC", 0x10}};
    for (const auto& [alg, base] : algorithms) {
        for (const auto& [mode, bit] : modes) {
            std::string name = std::string(alg) + "_" + mode;
            SCOPED_TRACE(name);
            EXPECT_EQ(sgd_cipher_id(name), base | bit);
        }
    }
    // 0x200 + 0x08 = 0x208.
    EXPECT_EQ(sgd_cipher_id("SGD_SSF33_OFB"), 0x208u);
    EXPECT_EQ(sgd_cipher_id("SGD_SM4_CBC "), 0u);
    EXPECT_EQ(sgd_cipher_id("SGD_SM4_XTS"), 0u);
    // SGD_SM2 is not among the ciphers, and a bare algorithm name without a mode is no key either.
    EXPECT_EQ(sgd_cipher_id("SGD_SM2_ECB"), 0u);
    EXPECT_EQ(sgd_cipher_id("sgd_sm4_cbc"), 0u);
    EXPECT_EQ(sgd_cipher_id("SGD_SM4"), 0u);
}

// Uses small maps of its own to show that a miss leaves the size unchanged, since lookups go
// through find rather than operator[].
TEST(NameTables, LookupsNeverInsert) {
    name_map names{{"a", "b"}};
    EXPECT_EQ(lookup_or_empty(names, "x"), "");
    EXPECT_EQ(names.size(), 1u);
    id_map ids{{"a", 5}};
    EXPECT_EQ(sgd_lookup(ids, "x"), 0u);
    EXPECT_EQ(sgd_lookup(ids, "a"), 5u);
    EXPECT_EQ(ids.size(), 1u);
}

}  // namespace
}  // namespace velmora
