// Message tables of the two deliverables, generated at build time from
// result_codes.tsv. Entries are looked up by message number and language, as
// FormatMessageW does over a module's RT_MESSAGETABLE resource.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmora {

// One entry: message number, language identifier (1033, 2052) and the text,
// UTF-16, ending in CR LF as in a compiled message table.
struct message_entry {
    uint32_t id;
    uint16_t language;
    const char16_t* text;
};

struct message_table {
    const message_entry* entries;
    size_t count;
};

// velmora_host: language 2052; own codes under their value, SKF codes under code << 4.
extern const message_table service_message_table;
// Velmora: languages 1033 and 2052; own codes only.
extern const message_table control_message_table;

}  // namespace velmora
