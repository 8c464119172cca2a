// The access table of the software key, after the permission lines of GM/T 0016.
#include "tools/softkey/access_rules.h"

namespace softkey {
namespace {

enum class need {
    nothing,                  // argument and handle checks only
    user,                     // user PIN verified on the application
    object_rights,            // the file's or application's rights value
    device_auth_if_required,  // device authenticated, unless the key was made without
};

struct access_rule {
    entry_point entry;
    need what;
};

using e = entry_point;

// One row per entry point; the test walks the enumeration against it.
constexpr access_rule k_rules[] = {
    {e::EnumDev, need::nothing},
    {e::ConnectDev, need::nothing},
    {e::DisConnectDev, need::nothing},
    {e::GetDevState, need::nothing},
    {e::SetLabel, need::device_auth_if_required},
    {e::GetDevInfo, need::nothing},
    {e::DevAuth, need::nothing},
    {e::ChangePIN, need::nothing},  // the old PIN is the proof
    {e::GetPINInfo, need::nothing},
    {e::VerifyPIN, need::nothing},
    {e::UnblockPIN, need::nothing},  // the administrator PIN is the proof
    {e::ClearSecureState, need::nothing},
    {e::CreateApplication, need::device_auth_if_required},
    {e::EnumApplication, need::nothing},
    {e::DeleteApplication, need::device_auth_if_required},
    {e::OpenApplication, need::nothing},
    {e::CloseApplication, need::nothing},
    {e::CreateFile, need::object_rights},
    {e::DeleteFile, need::object_rights},
    {e::EnumFiles, need::nothing},
    {e::GetFileInfo, need::nothing},
    {e::ReadFile, need::object_rights},
    {e::WriteFile, need::object_rights},
    {e::CreateContainer, need::user},
    {e::DeleteContainer, need::user},
    {e::OpenContainer, need::nothing},
    {e::CloseContainer, need::nothing},
    {e::EnumContainer, need::nothing},
    {e::GetContainerType, need::nothing},
    {e::ImportCertificate, need::user},
    {e::ExportCertificate, need::nothing},
    {e::GenRandom, need::nothing},
    {e::GenRSAKeyPair, need::user},
    {e::ImportRSAKeyPair, need::user},
    {e::ImportExtRSAKeyPair, need::user},
    {e::RSASignData, need::user},
    {e::RSAVerify, need::nothing},
    {e::PrvRsaKeyDecrypt, need::user},
    {e::GenECCKeyPair, need::user},
    {e::ImportECCKeyPair, need::user},
    {e::ImportExtECCKeyPair, need::user},
    {e::ECCSignData, need::user},
    {e::ECCVerify, need::nothing},
    {e::PrvKeyDecrypt, need::user},
    {e::ExportPublicKey, need::nothing},
    {e::SetSymmKey, need::nothing},
    {e::EncryptInit, need::nothing},
    {e::Encrypt, need::nothing},
    {e::DecryptInit, need::nothing},
    {e::Decrypt, need::nothing},
    {e::MacInit, need::nothing},
    {e::Mac, need::nothing},
    {e::CloseHandle, need::nothing},
};

constexpr const char* k_names[] = {
#define SOFTKEY_NAME(name) "SKF_" #name,
    SOFTKEY_ENTRY_POINTS(SOFTKEY_NAME)
#undef SOFTKEY_NAME
};
static_assert(sizeof k_names / sizeof k_names[0] == k_entry_point_count);

const access_rule* rule_of(entry_point entry) {
    for (const auto& r : k_rules)
        if (r.entry == entry) return &r;
    return nullptr;
}

}  // namespace

const char* entry_name(entry_point entry) {
    auto i = static_cast<size_t>(entry);
    return i < k_entry_point_count ? k_names[i] : "SKF_?";
}

bool has_rule(entry_point entry) { return rule_of(entry) != nullptr; }

bool rights_allow(uint32_t rights, login_state login) {
    if (rights == SECURE_ANYONE_ACCOUNT) return true;
    if (login == login_state::admin) return (rights & SECURE_ADM_ACCOUNT) != 0;
    if (login == login_state::user) return (rights & SECURE_USER_ACCOUNT) != 0;
    return false;
}

sar authorize(entry_point entry, const handle_entry* app, const handle_entry* dev,
              const device_record& record, uint32_t rights) {
    const access_rule* rule = rule_of(entry);
    if (!rule) return SAR_SECURITY_STATE_UNSATISFIED;
    login_state login = app ? app->login : login_state::none;
    switch (rule->what) {
        case need::nothing:
            return SAR_OK;
        case need::user:
            if (login == login_state::user) return SAR_OK;
            return login == login_state::none ? SAR_USER_NOT_LOGGED_IN
                                              : SAR_SECURITY_STATE_UNSATISFIED;
        case need::object_rights:
            if (rights_allow(rights, login)) return SAR_OK;
            return login == login_state::none && rights != SECURE_NEVER_ACCOUNT
                       ? SAR_USER_NOT_LOGGED_IN
                       : SAR_SECURITY_STATE_UNSATISFIED;
        case need::device_auth_if_required:
            if (!record.require_dev_auth || (dev && dev->authenticated)) return SAR_OK;
            return SAR_SECURITY_STATE_UNSATISFIED;
    }
    return SAR_SECURITY_STATE_UNSATISFIED;
}

}  // namespace softkey
