// Test helpers of the CryptoAPI stand-in: a private VELMORA_HOME per test, and
// certificates and keys made by the openssl command line (an independent maker).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "testsupport/test_support.h"

namespace velmora::capi::test {

using velmora::test::bytes;

// Runs a shell command, failing the test when it exits non-zero.
inline std::string must_run(const std::string& cmd) {
    std::string out;
    int rc = velmora::test::run_command(cmd, out, true);
    EXPECT_EQ(rc, 0) << cmd << "\n" << out;
    return out;
}

// Makes a self-signed RSA certificate `name`.cer (DER) with key `name`.key (PEM
// PKCS#8) and `name`.pub (PEM public key) in `dir`.
inline void make_rsa_cert(const velmora::test::temp_dir& dir, const std::string& name,
                          const std::string& cn, int bits = 2048, const std::string& extra = "") {
    std::string base = velmora::test::shell_quote((dir / name).string());
    must_run("openssl req -x509 -newkey rsa:" + std::to_string(bits) + " -nodes -keyout " + base +
             ".key -out " + base + ".pem -subj " + velmora::test::shell_quote("/CN=" + cn) +
             " -days 30 " + extra + " 2>&1 && openssl x509 -in " + base +
             ".pem -outform DER -out " + base + ".cer && openssl pkey -in " + base +
             ".key -pubout -out " + base + ".pub");
}

// A fresh VELMORA_HOME for each test.
class capi_home_fixture : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* old = std::getenv("VELMORA_HOME");
        had_home_ = old != nullptr;
        if (old) old_home_ = old;
        setenv("VELMORA_HOME", (home_ / "home").c_str(), 1);
    }
    void TearDown() override {
        if (had_home_)
            setenv("VELMORA_HOME", old_home_.c_str(), 1);
        else
            unsetenv("VELMORA_HOME");
    }
    velmora::test::temp_dir home_;

  private:
    bool had_home_ = false;
    std::string old_home_;
};

}  // namespace velmora::capi::test
