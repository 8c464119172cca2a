// The framework's four configuration tables. A program declares arrays of rows, each
// array ending with an all-zero row, and hands them to the server before it runs; the
// server writes each row's default into the row's target variable (strings are copied
// into storage that lives until the process ends). Rows whose min and max are both 0
// are not range-checked; otherwise the value is clamped into [min, max].
#pragma once

#include <cstdint>

namespace velmora::server {

struct int_config_row {
    const char* name;
    int default_value;
    int* target;
    int min;
    int max;
};

struct int64_config_row {
    const char* name;
    int64_t default_value;
    int64_t* target;
    int64_t min;
    int64_t max;
};

struct str_config_row {
    const char* name;
    const char* default_value;
    char** target;
};

struct bool_config_row {
    const char* name;
    int default_value;
    int* target;
};

// Writes the defaults of each table into its targets; a null table does nothing.
void apply_config(const int_config_row* table);
void apply_config(const int64_config_row* table);
void apply_config(const str_config_row* table);
void apply_config(const bool_config_row* table);

// The value a table gives for `name` (after apply_config), or `fallback` when the table
// has no such row. Used by the server for its own settings (ioctl_*).
int config_int(const int_config_row* table, const char* name, int fallback);

}  // namespace velmora::server
