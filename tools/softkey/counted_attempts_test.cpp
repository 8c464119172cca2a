// PIN and device-authentication attempts on a disk that takes no more writes: each
// attempt is counted on the key before it is answered, so an attempt whose count cannot
// be saved is refused (never a success, never an uncounted failure). The disk is a
// small tmpfs filled to the last page where the machine lets this process mount one in
// a namespace of its own, and the store's write failed through the fault table in
// every case.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "tools/softkey/sar_codes.h"
#include "tools/softkey/softkey_fixture.h"

namespace softkey::test {
namespace {

namespace fs = std::filesystem;

enum class full_disk { small_fs, injected };

bool write_proc(const char* path, const std::string& text) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// Puts this process in a mount namespace of its own (inside a user namespace when it
// may not make one otherwise), once; its mounts are then invisible to the machine.
bool private_mounts() {
    static const bool entered = [] {
        uid_t uid = ::geteuid();
        gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWNS) != 0) {
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
            if (!write_proc("/proc/self/setgroups", "deny") ||
                !write_proc("/proc/self/uid_map",
                            std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
                !write_proc("/proc/self/gid_map",
                            std::to_string(gid) + " " + std::to_string(gid) + " 1"))
                return false;
        }
        return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }();
    return entered;
}

class SoftkeyFullDisk : public softkey_fixture, public ::testing::WithParamInterface<full_disk> {
  protected:
    void SetUp() override {
        softkey_fixture::SetUp();
        if (HasFatalFailure()) return;
        if (GetParam() == full_disk::small_fs) {
            // The key made by the fixture moves onto the small file system.
            velmora::test::temp_dir held;
            fs::copy(folder(), held.path(), fs::copy_options::recursive);
            if (!private_mounts() || ::mount("tmpfs", folder().c_str(), "tmpfs",
                                             MS_NOSUID | MS_NODEV, "size=512k,mode=0700") != 0)
                GTEST_SKIP() << "no tmpfs in a private mount namespace here; the injected "
                                "write failure covers the same cases";
            mounted_ = true;
            fs::copy(held.path(), folder(), fs::copy_options::recursive);
        }
    }
    void TearDown() override {
        if (mounted_) ::umount2(folder().c_str(), MNT_DETACH);
        softkey_fixture::TearDown();
    }

    // From now on no device file can be written.
    void fill() {
        if (GetParam() == full_disk::injected) {
            velmora::test::write_file(faults_ / "faults", "store.save 0x0A000008 *\n");
            setenv("VELMORA_SOFTKEY_FAULTS", (faults_ / "faults").c_str(), 1);
            return;
        }
        int fd = ::open(path("filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        char block[4096] = {};
        while (::write(fd, block, sizeof block) > 0) {
        }
        int err = errno;
        ::close(fd);
        ASSERT_EQ(err, ENOSPC);
    }
    // Room again.
    void make_room() {
        if (GetParam() == full_disk::injected) {
            unsetenv("VELMORA_SOFTKEY_FAULTS");
            return;
        }
        fs::remove(path("filler"));
    }

  private:
    velmora::test::temp_dir faults_;
    bool mounted_ = false;
};

INSTANTIATE_TEST_SUITE_P(Disks, SoftkeyFullDisk,
                         ::testing::Values(full_disk::small_fs, full_disk::injected),
                         [](const auto& disk) {
                             return disk.param == full_disk::small_fs ? "small_fs" : "injected";
                         });

TEST_P(SoftkeyFullDisk, PinAttemptsWhoseCountCannotBeSavedAreRefused) {
    DEVHANDLE dev = connect();
    HAPPLICATION app = open_app(dev);
    struct attempt {
        const char* name;
        ULONG type;  // the PIN that counts the attempt
        std::function<ULONG(const char* pin, ULONG& retry)> run;
    } attempts[] = {
        {"VerifyPIN user", 1,
         [&](const char* pin, ULONG& retry) { return skf().VerifyPIN(app, 1, s(pin), &retry); }},
        {"VerifyPIN admin", 0,
         [&](const char* pin, ULONG& retry) { return skf().VerifyPIN(app, 0, s(pin), &retry); }},
        {"ChangePIN", 1,
         [&](const char* pin, ULONG& retry) {
             return skf().ChangePIN(app, 1, s(pin), s("12121212"), &retry);
         }},
        {"UnblockPIN", 0,
         [&](const char* pin, ULONG& retry) {
             return skf().UnblockPIN(app, s(pin), s("12121212"), &retry);
         }},
    };
    fill();
    for (const auto& a : attempts) {
        SCOPED_TRACE(a.name);
        const char* right = a.type == 1 ? k_user_pin : k_admin_pin;
        for (int i = 0; i < 10; ++i) {
            ULONG retry = 99;
            EXPECT_EQ(a.run("00000000", retry), SAR_WRITEFILEERR);
            EXPECT_EQ(retry, 8u);  // the count as it stands on the key
        }
        ULONG retry = 99;
        EXPECT_EQ(a.run(right, retry), SAR_WRITEFILEERR);
        EXPECT_EQ(retry, 8u);
        ULONG max = 0, remaining = 0;
        BOOL is_default = 0;
        ASSERT_EQ(skf().GetPINInfo(app, a.type, &max, &remaining, &is_default), SAR_OK);
        EXPECT_EQ(remaining, 8u);
    }
    // The refused right PINs logged nobody in.
    HCONTAINER created = nullptr;
    EXPECT_EQ(skf().CreateContainer(app, s("C2"), &created), SAR_USER_NOT_LOGGED_IN);

    make_room();
    ULONG retry = 0;
    EXPECT_EQ(skf().VerifyPIN(app, 1, s("00000000"), &retry), SAR_PIN_INCORRECT);
    EXPECT_EQ(retry, 7u);
    ASSERT_EQ(skf().VerifyPIN(app, 1, s(k_user_pin), &retry), SAR_OK);
    EXPECT_EQ(retry, 8u);  // restored by the right PIN
    EXPECT_NE(cli("show DEV1").find("user=8/8"), std::string::npos);
}

TEST_P(SoftkeyFullDisk, DeviceAuthenticationWhoseCountCannotBeSavedIsRefused) {
    // A key that needs device authentication before it takes a label.
    cli(std::string("create-device AUTH --auth-key ") + k_auth_key);
    bytes key = velmora::test::from_hex(k_auth_key);
    DEVHANDLE dev = connect("AUTH");
    auto answer = [&](const bytes& with) {
        bytes random(8);
        EXPECT_EQ(skf().GenRandom(dev, random.data(), static_cast<ULONG>(random.size())), SAR_OK);
        bytes response = dev_auth_response(random, with);
        return skf().DevAuth(dev, response.data(), 16);
    };
    fill();
    for (int i = 0; i < 12; ++i) EXPECT_EQ(answer(bytes(16, 0x55)), SAR_WRITEFILEERR) << i;
    EXPECT_EQ(answer(key), SAR_WRITEFILEERR);
    // The refused right answer authenticated nothing.
    EXPECT_EQ(skf().SetLabel(dev, s("L")), SAR_SECURITY_STATE_UNSATISFIED);
    make_room();
    EXPECT_NE(cli("show AUTH").find("auth=10/10"), std::string::npos);
    EXPECT_EQ(answer(bytes(16, 0x55)), SAR_FAIL);
    EXPECT_NE(cli("show AUTH").find("auth=9/10"), std::string::npos);
    EXPECT_EQ(answer(key), SAR_OK);
    EXPECT_NE(cli("show AUTH").find("auth=10/10"), std::string::npos);
    EXPECT_EQ(skf().SetLabel(dev, s("L")), SAR_OK);
}

}  // namespace
}  // namespace softkey::test
