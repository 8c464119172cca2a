// The programs and modules that hold PINs and private keys are linked as Debian links
// its packages: relocations read-only after start-up (GNU_RELRO with BIND_NOW), the
// stack protector in every function with a local array, and the fortified libc calls
// where the build is optimised; compiled with stack clash protection and the CET
// landing pads (-fcf-protection). readelf and objdump, the binutils' own readers, are
// the judges. The property note that would make the system enforce CET is not there
// (Debian 12's start files lack it, so the linker drops it) and is not asked for.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "testsupport/test_support.h"

namespace velmora::test {
namespace {

// The undefined symbols of the dynamic symbol table, without their version.
std::set<std::string> imported_symbols(const std::string& dyn_syms) {
    static const std::regex undefined(R"(\sUND\s+([A-Za-z0-9_.]+))");
    std::set<std::string> names;
    std::istringstream in(dyn_syms);
    std::string line;
    std::smatch m;
    while (std::getline(in, line))
        if (std::regex_search(line, m, undefined)) names.insert(m[1]);
    return names;
}

// The compiler's switches that each compiled unit records in its debug information
// (DW_AT_producer strings, kept in .debug_str): one line per distinct set.
std::set<std::string> producers(const std::string& path) {
    std::istringstream in(
        run_ok("readelf -p .debug_str " + path + " | grep -o 'GNU C.*' | sort -u || true"));
    std::set<std::string> found;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) found.insert(line);
    return found;
}

TEST(Hardening, ProgramsAndModulesAreLinkedAsDebianPackagesAre) {
    for (const char* file : {"velmora_host", "vaultlink", "mtoken_gm3000.so"}) {
        SCOPED_TRACE(file);
        std::string path = shell_quote((bin_dir() / file).string());

        std::string dynamic = run_ok("readelf -W -d " + path);
        EXPECT_TRUE(std::regex_search(dynamic, std::regex(R"(\(FLAGS\)\s+.*\bBIND_NOW\b)")))
            << dynamic;
        std::string segments = run_ok("readelf -W -l " + path);
        EXPECT_NE(segments.find("GNU_RELRO"), std::string::npos) << segments;

        std::set<std::string> imports = imported_symbols(run_ok("readelf -W --dyn-syms " + path));
        EXPECT_EQ(imports.count("__stack_chk_fail"), 1u);
        size_t fortified = 0;
        for (const std::string& name : imports)
            if (name != "__stack_chk_fail" && name.size() > 4 && name.starts_with("__") &&
                name.ends_with("_chk"))
                ++fortified;
        std::cout << file << ": " << fortified << " fortified libc calls\n";
#if VELMORA_FORTIFIED
        EXPECT_GT(fortified, 0u);
#endif
    }
}

TEST(Hardening, EveryUnitHasStackClashProtectionAndCetLandingPads) {
    const std::pair<const char*, const char*> files[] = {
        {"velmora_host", "main"}, {"vaultlink", "main"}, {"mtoken_gm3000.so", "SKF_EnumDev"}};
    for (const auto& [file, function] : files) {
        SCOPED_TRACE(file);
        std::string path = shell_quote((bin_dir() / file).string());
        // Every build that CI makes carries debug information.
        const std::set<std::string> units = producers(path);
        ASSERT_FALSE(units.empty());
        size_t judged = 0;
        for (const std::string& unit : units) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
            // The sanitizer runtime links a unit of the compiler's own (built without
            // RTTI, as C++14) into every program: not ours to judge.
            if (unit.find(" -std=c++20") == std::string::npos) continue;
#endif
            ++judged;
            EXPECT_NE(unit.find(" -fstack-clash-protection"), std::string::npos) << unit;
            EXPECT_NE(unit.find(" -fcf-protection"), std::string::npos) << unit;
            EXPECT_EQ(unit.find("-fcf-protection=none"), std::string::npos) << unit;
        }
        EXPECT_GT(judged, 0u);
        // An entry that indirect calls reach begins with the landing pad.
        const std::string code = run_ok(
            "objdump -d --no-show-raw-insn --disassemble=" + std::string(function) + " " + path);
        EXPECT_TRUE(std::regex_search(
            code, std::regex("<" + std::string(function) + R"(>:\s*\n\s*[0-9a-f]+:\s*endbr64)")))
            << code;
    }
}

}  // namespace
}  // namespace velmora::test
