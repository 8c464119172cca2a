// Test fixture for the software key: loads a built module by absolute path, as the
// device layer does, resolves its entry points by name, points the key at a fresh
// folder, and sets the key up through the `softkey` command line.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "testsupport/soft_key.h"
#include "testsupport/test_support.h"
#include "tools/softkey/access_rules.h"
#include "tools/softkey/skf_api.h"

namespace softkey::test {

using velmora::test::bytes;

#define SOFTKEY_ALL_ENTRIES(X) SOFTKEY_ENTRY_POINTS(X)

// Entry points of one module, looked up with dlsym.
struct skf_module {
    void* so = nullptr;
#define SOFTKEY_DECLARE(name) decltype(&::SKF_##name) name = nullptr;
    SOFTKEY_ALL_ENTRIES(SOFTKEY_DECLARE)
#undef SOFTKEY_DECLARE
    int missing = 0;

    // Loads <bin>/<name>.so; entry points it lacks stay null and are counted.
    // Modules are never unloaded, as the device layer never unloads them.
    explicit skf_module(const std::string& name) {
        std::string path = (velmora::test::bin_dir() / (name + ".so")).string();
        so = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!so) return;
#define SOFTKEY_LOOKUP(fn)                                      \
    fn = reinterpret_cast<decltype(fn)>(dlsym(so, "SKF_" #fn)); \
    if (!fn) ++missing;
        SOFTKEY_ALL_ENTRIES(SOFTKEY_LOOKUP)
#undef SOFTKEY_LOOKUP
    }
};

// The test module, loaded once per process.
inline skf_module& test_module() {
    static skf_module m("softkey_test_module");
    return m;
}

inline constexpr const char* k_admin_pin = "11112222";
inline constexpr const char* k_user_pin = "33334444";
inline constexpr const char* k_auth_key = "00112233445566778899aabbccddeeff";

// A fresh key folder with one device "DEV1" holding application "APP" (PINs above,
// 8 retries) and container "C1" without keys.
class softkey_fixture : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(skf().so, nullptr) << dlerror();
        ASSERT_EQ(skf().missing, 0);
        setenv("VELMORA_SOFTKEY_DIR", dir_.path().c_str(), 1);
        unsetenv("VELMORA_SOFTKEY_JOURNAL");
        unsetenv("VELMORA_SOFTKEY_FAULTS");
        // A test key: application management without device authentication, which
        // SoftkeyDevice.device_authentication_over_the_last_random covers.
        velmora::test::make_soft_device(dir_.path(), "",
                                        {.serial = "5A3C0001F00D",
                                         .auth_key_hex = k_auth_key,
                                         .admin_pin = k_admin_pin,
                                         .user_pin = k_user_pin,
                                         .options = "--no-dev-auth"});
    }
    void TearDown() override {
        unsetenv("VELMORA_SOFTKEY_JOURNAL");
        unsetenv("VELMORA_SOFTKEY_FAULTS");
    }

    skf_module& skf() { return test_module(); }

    // Runs `softkey --dir <folder> <args>`; the test fails when it does.
    // With `expect_ok` false, a failing run is what the test wants and does not fail it.
    std::string cli(const std::string& args, bool expect_ok = true) {
        if (expect_ok) return velmora::test::run_softkey(dir_.path(), "", args);
        std::string out;
        velmora::test::run_command(velmora::test::softkey_command(dir_.path()) + " " + args, out,
                                   true);
        return out;
    }

    DEVHANDLE connect(const char* name = "DEV1") {
        DEVHANDLE h = nullptr;
        EXPECT_EQ(skf().ConnectDev(const_cast<char*>(name), &h), 0u);
        return h;
    }
    HAPPLICATION open_app(DEVHANDLE dev, const char* name = "APP") {
        HAPPLICATION h = nullptr;
        EXPECT_EQ(skf().OpenApplication(dev, const_cast<char*>(name), &h), 0u);
        return h;
    }
    void login(HAPPLICATION app, const char* pin = k_user_pin) {
        ULONG retry = 0;
        ASSERT_EQ(skf().VerifyPIN(app, 1, const_cast<char*>(pin), &retry), 0u);
    }
    HCONTAINER open_container(HAPPLICATION app, const char* name = "C1") {
        HCONTAINER h = nullptr;
        EXPECT_EQ(skf().OpenContainer(app, const_cast<char*>(name), &h), 0u);
        return h;
    }
    // Device, application (with the user logged in) and container C1.
    struct opened {
        DEVHANDLE dev;
        HAPPLICATION app;
        HCONTAINER cont;
    };
    opened open_all(bool with_login = true) {
        opened o{};
        o.dev = connect();
        o.app = open_app(o.dev);
        if (with_login) login(o.app);
        o.cont = open_container(o.app);
        return o;
    }

    std::filesystem::path path(const std::string& name) const { return dir_ / name; }
    const std::filesystem::path& folder() const { return dir_.path(); }

  private:
    velmora::test::temp_dir dir_;
};

// Splits a name list the way the interface fills it.
inline std::vector<std::string> split_names(const char* buf, ULONG size) {
    std::vector<std::string> out;
    size_t off = 0;
    while (off < size) {
        size_t len = strnlen(buf + off, size - off);
        if (len) out.emplace_back(buf + off, len);
        off += len + 1;
    }
    return out;
}

inline char* s(const char* text) { return const_cast<char*>(text); }

// The device layer's authentication: 8 random bytes, then 8 zero bytes, encrypted
// with SM4-ECB under the authentication key.
inline bytes dev_auth_response(const bytes& random, const bytes& key) {
    uint8_t block[16] = {};
    std::memcpy(block, random.data(), std::min<size_t>(16, random.size()));
    bytes out(32);
    int n = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, block, 16);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(16);
    return out;
}

}  // namespace softkey::test
