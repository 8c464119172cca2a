// Test seams of the software key.
//
// Call journal: when VELMORA_SOFTKEY_JOURNAL names a file, every entry-point call
// appends one line to it:
//     <entry point> <result 0x%08X> <field>=<value> ...
// Values: `0x%08X` for 32-bit scalars, `h:<hex>` for handles, lower-case hex of the
// bytes for texts (without their NUL), buffers and records (`null` for an absent
// pointer). Outputs are written after the call and prefixed `out.`. PINs and key
// bytes appear as `secret:<length>`, unless the module is the test module and
// VELMORA_SOFTKEY_JOURNAL_SECRETS=1.
// A call answered by the fault table carries the single field `fault=1`.
//
// Fault table: when VELMORA_SOFTKEY_FAULTS names a file, each line
//     <entry point> <code> [<count>]
// (code in hex with 0x or decimal; count default 1, `*` for every call) makes the next
// call(s) of that entry point answer the code without doing anything. Used entries
// are counted down and removed from the file. The name `store.save` stands for the
// store's write of a device file instead of an entry point: its code answers the write,
// as a full disk would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace softkey {

class call_journal {
  public:
    // `secrets_allowed` is true only in the test module: there
    // VELMORA_SOFTKEY_JOURNAL_SECRETS=1 writes PINs and key bytes in the clear.
    call_journal(const char* entry, bool secrets_allowed);

    void scalar(const char* key, uint32_t v);
    void handle(const char* key, const void* h);
    void data(const char* key, const void* p, size_t n);
    void text(const char* key, const char* s);
    void secret(const char* key, const void* p, size_t n);
    void secret_text(const char* key, const char* s);
    void fault();
    // Writes the line with the call's result.
    void finish(uint32_t rc);

  private:
    void field(const char* key, const std::string& value);

    bool enabled_;
    bool secrets_;
    std::string entry_;
    std::string fields_;
};

// True when the fault table holds an entry for this entry point; consumes one use
// and answers its code.
bool take_fault(const char* entry, uint32_t& code);

}  // namespace softkey
