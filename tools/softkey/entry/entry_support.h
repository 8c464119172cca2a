// Shared machinery of the C entry layer: the module's token, the call wrapper that
// checks the fault table, takes the locks, catches everything and writes the journal
// line, and the helpers that hand results out under the size-query convention.
// These files are compiled into each module, with SOFTKEY_MODULE_NAME set per module.
#pragma once

#include <cstring>
#include <new>
#include <string>

#include "tools/softkey/access_rules.h"
#include "tools/softkey/journal.h"
#include "tools/softkey/skf_api.h"
#include "tools/softkey/token.h"

namespace softkey::entry {

// Only the test module may journal secrets in the clear; the provider modules
// never do, whatever the environment says.
#ifdef SOFTKEY_JOURNAL_SECRETS
inline constexpr bool k_journal_secrets_allowed = true;
#else
inline constexpr bool k_journal_secrets_allowed = false;
#endif

// The token of this module, made on first use.
token& the_token();

// Runs one entry point: `body(journal)` answers the code. An entry point without a
// row in the access table is refused before its body runs.
template <typename F>
ULONG run(entry_point entry, F&& body) {
    ULONG rc = SAR_UNKNOWNERR;
    try {
        const char* name = entry_name(entry);
        call_journal j(name, k_journal_secrets_allowed);
        uint32_t fault = 0;
        if (!has_rule(entry)) {
            rc = SAR_SECURITY_STATE_UNSATISFIED;
        } else if (take_fault(name, fault)) {
            j.fault();
            rc = fault;
        } else {
            try {
                token::call_guard guard(the_token());
                rc = body(j);
            } catch (const std::bad_alloc&) {
                rc = SAR_MEMORYERR;
            } catch (...) {
                rc = SAR_UNKNOWNERR;
            }
        }
        j.finish(rc);
    } catch (...) {
    }
    return rc;
}

// Hands out bytes: null buffer → size only; short buffer → SAR_BUFFER_TOO_SMALL.
template <typename V>
sar put_bytes(const V& data, BYTE* out, ULONG* len, call_journal& j, const char* key,
              bool secret = false) {
    if (!len) return SAR_INVALIDPARAMERR;
    ULONG need = static_cast<ULONG>(data.size());
    if (!out) {
        *len = need;
        j.scalar("out.len", need);
        return SAR_OK;
    }
    if (*len < need) {
        *len = need;
        j.scalar("out.len", need);
        return SAR_BUFFER_TOO_SMALL;
    }
    if (need) std::memcpy(out, data.data(), need);
    *len = need;
    if (secret)
        j.secret(key, out, need);
    else
        j.data(key, out, need);
    return SAR_OK;
}

// A name list, under the same convention.
inline sar put_list(const std::string& list, LPSTR out, ULONG* size, call_journal& j) {
    return put_bytes(list, reinterpret_cast<BYTE*>(out), size, j, "out.list");
}

}  // namespace softkey::entry
