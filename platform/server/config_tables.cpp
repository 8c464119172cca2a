// Applying the configuration tables: defaults into targets, clamping where a row gives
// a range.
#include "platform/server/config_tables.h"

#include <cstring>

namespace velmora::server {
namespace {

template <typename T>
T clamp_row(T value, T min, T max) {
    if (min == 0 && max == 0) return value;
    if (value < min) return min;
    if (value > max) return max;
    return value;
}

}  // namespace

void apply_config(const int_config_row* table) {
    for (; table && table->name; ++table)
        if (table->target) *table->target = clamp_row(table->default_value, table->min, table->max);
}

void apply_config(const int64_config_row* table) {
    for (; table && table->name; ++table)
        if (table->target) *table->target = clamp_row(table->default_value, table->min, table->max);
}

void apply_config(const str_config_row* table) {
    for (; table && table->name; ++table) {
        if (!table->target) continue;
        // Targets keep pointing at their value for the whole process, like the
        // framework's own copies; the copy is deliberately never freed.
        const char* value = table->default_value ? table->default_value : "";
        *table->target = ::strdup(value);
    }
}

void apply_config(const bool_config_row* table) {
    for (; table && table->name; ++table)
        if (table->target) *table->target = table->default_value ? 1 : 0;
}

int config_int(const int_config_row* table, const char* name, int fallback) {
    for (; table && table->name; ++table)
        if (std::strcmp(table->name, name) == 0 && table->target) return *table->target;
    return fallback;
}

}  // namespace velmora::server
