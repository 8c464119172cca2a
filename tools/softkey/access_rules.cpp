// The access table of the software key, after the permission lines of GM/T 0016.
#include "tools/softkey/access_rules.h"

#include <cstring>

namespace softkey {
namespace {

enum class need { user, object_rights, device_auth_if_required };

struct access_rule {
    const char* entry;
    need what;
};

constexpr access_rule k_rules[] = {
    {"SKF_SetLabel", need::device_auth_if_required},
    {"SKF_CreateApplication", need::device_auth_if_required},
    {"SKF_DeleteApplication", need::device_auth_if_required},
    {"SKF_CreateFile", need::object_rights},
    {"SKF_DeleteFile", need::object_rights},
    {"SKF_ReadFile", need::object_rights},
    {"SKF_WriteFile", need::object_rights},
    {"SKF_CreateContainer", need::user},
    {"SKF_DeleteContainer", need::user},
    {"SKF_ImportCertificate", need::user},
    {"SKF_GenRSAKeyPair", need::user},
    {"SKF_GenECCKeyPair", need::user},
    {"SKF_ImportRSAKeyPair", need::user},
    {"SKF_ImportECCKeyPair", need::user},
    {"SKF_ImportExtRSAKeyPair", need::user},
    {"SKF_ImportExtECCKeyPair", need::user},
    {"SKF_RSASignData", need::user},
    {"SKF_ECCSignData", need::user},
    {"SKF_PrvRsaKeyDecrypt", need::user},
    {"SKF_PrvKeyDecrypt", need::user},
};

}  // namespace

bool rights_allow(uint32_t rights, login_state login) {
    if (rights == SECURE_ANYONE_ACCOUNT) return true;
    if (login == login_state::admin) return (rights & SECURE_ADM_ACCOUNT) != 0;
    if (login == login_state::user) return (rights & SECURE_USER_ACCOUNT) != 0;
    return false;
}

sar authorize(const char* entry, const handle_entry* app, const handle_entry* dev,
              const device_record& record, uint32_t rights) {
    const access_rule* rule = nullptr;
    for (const auto& r : k_rules)
        if (std::strcmp(r.entry, entry) == 0) rule = &r;
    if (!rule) return SAR_OK;
    login_state login = app ? app->login : login_state::none;
    switch (rule->what) {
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
