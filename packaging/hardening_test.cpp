// The programs and modules that hold PINs and private keys are linked as Debian links
// its packages: relocations read-only after start-up (GNU_RELRO with BIND_NOW), the
// stack protector in every function with a local array, and the fortified libc calls
// where the build is optimised. readelf, the binutils' own reader, is the judge.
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

}  // namespace
}  // namespace velmora::test
