// The file-backed registry with its HKEY_CLASSES_ROOT view, and the registrar's
// script rules.
#include "platform/com/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/com/registrar.h"
#include "testsupport/test_support.h"

namespace {

using velmora::com::dump_hive;
using velmora::com::hive;

class Registry : public velmora::test::hives_fixture {
  protected:
    // Writes a REG_SZ with its terminator, (size+1)*2 bytes, so "user" takes 10 bytes.
    static LONG set(HKEY root, const char16_t* path, const char16_t* name, std::u16string value) {
        HKEY k = nullptr;
        LONG r = RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr);
        if (r != 0) return r;
        r = RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * 2));
        RegCloseKey(k);
        return r;
    }
    // Reads at most 127 characters plus the terminator; "<no key>" and "<no value>" mark the two
    // failures.
    static std::u16string get(HKEY root, const char16_t* path, const char16_t* name = nullptr) {
        HKEY k = nullptr;
        if (RegOpenKeyExW(root, path, 0, KEY_READ, &k) != 0) return u"<no key>";
        char16_t buf[128] = {};
        DWORD size = sizeof buf;
        LONG r = RegQueryValueExW(k, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size);
        RegCloseKey(k);
        return r == 0 ? std::u16string(buf) : u"<no value>";
    }
};

TEST_F(Registry, ClassesRootIsTheUserOverTheMachine) {
    ASSERT_EQ(set(HKEY_LOCAL_MACHINE, u"Software\\Classes\\A", nullptr, u"machine"), 0);
    ASSERT_EQ(set(HKEY_LOCAL_MACHINE, u"Software\\Classes\\B", nullptr, u"machine"), 0);
    // The lower-case b in the user hive matches the machine's B through the view.
    ASSERT_EQ(set(HKEY_CURRENT_USER, u"Software\\Classes\\b", nullptr, u"user"), 0);
    EXPECT_EQ(get(HKEY_CLASSES_ROOT, u"A"), u"machine");
    EXPECT_EQ(get(HKEY_CLASSES_ROOT, u"B"), u"user") << "the user's key wins; names ignore case";
    // Writes to a key the user holds stay per user; new keys go where the parent is.
    ASSERT_EQ(set(HKEY_CLASSES_ROOT, u"B\\Sub", nullptr, u"x"), 0);
    // Neither hive holds C or any ancestor of it, so C goes to the machine's classes.
    ASSERT_EQ(set(HKEY_CLASSES_ROOT, u"C", nullptr, u"new"), 0);
    EXPECT_EQ(dump_hive(hive::user, u"Software\\Classes"),
              (std::vector<std::string>{"b", "b | @ = \"user\"", "b\\Sub", "b\\Sub | @ = \"x\""}));
    EXPECT_EQ(dump_hive(hive::machine, u"Software\\Classes"),
              (std::vector<std::string>{"A", "A | @ = \"machine\"", "B", "B | @ = \"machine\"", "C",
                                        "C | @ = \"new\""}));
    // Enumeration of the view lists each name once.
    HKEY root = HKEY_CLASSES_ROOT;
    std::vector<std::u16string> names;
    for (DWORD i = 0;; ++i) {
        char16_t name[64];
        DWORD len = 64;
        // Reads until ERROR_NO_MORE_ITEMS (259).
        LONG r = RegEnumKeyExW(root, i, name, &len, nullptr, nullptr, nullptr, nullptr);
        if (r == 259) break;
        ASSERT_EQ(r, 0);
        names.emplace_back(name, len);
    }
    // A, B and C: the user's b and the machine's B count as one name.
    EXPECT_EQ(names.size(), 3u);
    // A key with subkeys is not deleted alone; the tree call takes it.
    EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, u"B"), 5);
    // Removes only the user's b along with Sub; the machine's B stays.
    EXPECT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, u"B"), 0);
    EXPECT_EQ(get(HKEY_CLASSES_ROOT, u"B"), u"machine") << "the machine's key shows again";
    EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, u"Missing"), 2);
    // Size query and a buffer one short.
    HKEY a = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"A", 0, KEY_READ, &a), 0);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(a, nullptr, nullptr, nullptr, nullptr, &size), 0);
    // "machine" is 7 characters plus the terminator, 16 bytes.
    EXPECT_EQ(size, 16u);
    BYTE small[15];
    size = sizeof small;
    // A buffer one byte short gives ERROR_MORE_DATA and still reports 16.
    EXPECT_EQ(RegQueryValueExW(a, nullptr, nullptr, nullptr, small, &size), 234);
    EXPECT_EQ(size, 16u);
    RegCloseKey(a);
}

TEST_F(Registry, RegistrarRules) {
    velmora::com::registrar r;
    // The replacement holds a doubled quote; the dump below expects a single one in the stored
    // value.
    ASSERT_EQ(r.AddReplacement(u"Module", u"/opt/it''s/lib.so"), 0);
    const char16_t* script =
        u"HKCR\n{\n NoRemove Top\n {\n  ForceRemove Owned = s '%MODULE%'\n  {\n   val Named = s "
        u"'v'\n"
        u"   Child\n  }\n  Plain = s 'p'\n  {\n   val Extra = d '7'\n  }\n  Delete Old\n }\n}\n";
    // Made before registration: Old for the Delete rule, and Foreign under Owned for ForceRemove.
    ASSERT_EQ(set(HKEY_CLASSES_ROOT, u"Top\\Old", nullptr, u"gone"), 0);
    ASSERT_EQ(set(HKEY_CLASSES_ROOT, u"Top\\Owned\\Foreign", nullptr, u"f"), 0);
    ASSERT_EQ(r.StringRegister(script), 0);
    EXPECT_EQ(
        dump_hive(hive::machine, u"Software\\Classes"),
        (std::vector<std::string>{"Top", "Top\\Owned", "Top\\Owned | @ = \"/opt/it's/lib.so\"",
                                  "Top\\Owned | Named = \"v\"", "Top\\Owned\\Child", "Top\\Plain",
                                  "Top\\Plain | @ = \"p\"", "Top\\Plain | Extra = 4:07000000"}))
        << "ForceRemove rewrote Owned without Foreign; Delete took Old";
    // A foreign subkey of a plain key keeps it at removal; ForceRemove takes all.
    ASSERT_EQ(set(HKEY_CLASSES_ROOT, u"Top\\Plain\\Foreign", nullptr, u"f"), 0);
    // Made after registration: under Plain, Foreign keeps Plain at unregistration; under Owned, it
    // goes with Owned.
    ASSERT_EQ(set(HKEY_CLASSES_ROOT, u"Top\\Owned\\Foreign", nullptr, u"f"), 0);
    ASSERT_EQ(r.StringUnregister(script), 0);
    EXPECT_EQ(dump_hive(hive::machine, u"Software\\Classes"),
              (std::vector<std::string>{"Top", "Top\\Plain", "Top\\Plain | @ = \"p\"",
                                        "Top\\Plain\\Foreign", "Top\\Plain\\Foreign | @ = \"f\""}));

    // Per user, HKCR is the user's classes.
    velmora::com::registrar user;
    user.set_per_user(true);
    // With per-user set, HKCR writes land in the user hive, as the dump below expects.
    ASSERT_EQ(user.StringRegister(u"HKCR { K = s 'u' }"), 0);
    EXPECT_EQ(dump_hive(hive::user, u"Software\\Classes"),
              (std::vector<std::string>{"K", "K | @ = \"u\""}));

    // Bad scripts and unknown replacements are refused before anything is written.
    for (const char16_t* bad :
         {u"HKCR { K = s 'open }", u"HKXX { }", u"HKCR { K = s '%NOPE%' }", u"HKCR { K {"}) {
        EXPECT_EQ(static_cast<uint32_t>(r.StringRegister(bad)), DISP_E_EXCEPTION);
    }
    // A failing write leaves none of the keys the run created.
    velmora::com::fail_registry_write(3, 5);
    EXPECT_EQ(static_cast<uint32_t>(r.StringRegister(u"HKCR { New { A { B } } }")), 0x80070005u);
    // Turns the seam off again.
    velmora::com::fail_registry_write(0, 0);
    EXPECT_EQ(get(HKEY_CLASSES_ROOT, u"New"), u"<no key>");
}

// A hive line whose data or escapes are not hexadecimal is damage: it is refused, not
// read as zero bytes, and the file is not rewritten over it.
TEST_F(Registry, ADamagedHiveIsRefusedAndKept) {
    // The user hive's file under the fixture's folder.
    const auto file = dir_ / "home" / "registry" / "user.reg";
    std::filesystem::create_directories(file.parent_path());
    std::filesystem::permissions(file.parent_path(), std::filesystem::perms::owner_all);
    struct {
        const char* label;
        std::string line;
    } cases[] = {
        {"data zz", "V\tSoftware\\Classes\\Bad\t\t1\tzz\n"},
        {"odd digits", "V\tSoftware\\Classes\\Bad\t\t1\t410\n"},
        {"escape %z1 in a key", "K\tSoftware\\Classes\\B%z1d\n"},
        {"escape cut short", "K\tSoftware\\Classes\\Bad%4\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case is a hive made of one bad line.
        velmora::test::write_file(file, c.line);
        HKEY k = nullptr;
        // The whole hive is refused, so even opening a key the bad line does not touch fails.
        EXPECT_EQ(static_cast<uint32_t>(
                      RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Classes", 0, KEY_READ, &k)),
                  ERROR_REGISTRY_CORRUPT);
        // The create inside set() fails at the load, before any write is attempted.
        EXPECT_EQ(static_cast<uint32_t>(
                      set(HKEY_CURRENT_USER, u"Software\\Classes\\Other", nullptr, u"v")),
                  ERROR_REGISTRY_CORRUPT);
        // The damaged file is left unchanged, byte for byte.
        EXPECT_EQ(velmora::test::read_file(file), c.line);
    }
}

}  // namespace
