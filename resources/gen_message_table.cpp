// Build-time generator: reads result_codes.tsv and writes the result-code header
// and the two message tables, so the texts exist once, as data.
//
// usage: gen_message_table <result_codes.tsv> <out_header> <out_source>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct row {
    uint32_t code;
    std::string name;
    std::string english;
    std::string chinese;
};

std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, '\t')) fields.push_back(field);
    if (!line.empty() && line.back() == '\t') fields.emplace_back();
    return fields;
}

// A C++ u"" literal of UTF-8 text; the compiler converts it to UTF-16.
std::string literal(const std::string& text) {
    std::string out = "u\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += "\\r\\n\"";
    return out;
}

std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: gen_message_table <tsv> <header> <source>\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::cerr << "cannot read " << argv[1] << "\n";
        return 1;
    }
    std::vector<row> rows;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.empty() || line[0] == '#') continue;
        auto f = split_tabs(line);
        if (f.size() != 4 || f[0].size() != 10) {
            std::cerr << argv[1] << ":" << number << ": expected code, name and two texts\n";
            return 1;
        }
        rows.push_back({static_cast<uint32_t>(std::stoul(f[0], nullptr, 16)), f[1], f[2], f[3]});
    }

    std::ofstream h(argv[2]);
    h << "// Generated from resources/result_codes.tsv; do not edit.\n#pragma once\n\n"
         "#include <cstdint>\n\nnamespace velmora {\n\n";
    for (const auto& r : rows)
        h << "inline constexpr uint32_t " << r.name << " = " << hex(r.code) << "u;\n";
    h << "\n}  // namespace velmora\n";

    std::ofstream s(argv[3]);
    s << "// Generated from resources/result_codes.tsv; do not edit.\n"
         "#include \"resources/message_table.h\"\n\nnamespace velmora {\nnamespace {\n\n"
         "const message_entry service_entries[] = {\n";
    size_t service_count = 0, control_count = 0;
    for (const auto& r : rows) {
        bool skf = r.code < 0x80000000u;
        uint32_t id = skf ? (r.code << 4) : r.code;
        s << "    {" << hex(id) << "u, 2052, " << literal(r.chinese) << "},\n";
        ++service_count;
    }
    s << "};\n\nconst message_entry control_entries[] = {\n";
    for (const auto& r : rows) {
        if (r.code < 0x80000000u) continue;
        s << "    {" << hex(r.code) << "u, 1033, " << literal(r.english) << "},\n";
        s << "    {" << hex(r.code) << "u, 2052, " << literal(r.chinese) << "},\n";
        control_count += 2;
    }
    s << "};\n\n}  // namespace\n\n"
      << "const message_table service_message_table = {service_entries, " << service_count << "};\n"
      << "const message_table control_message_table = {control_entries, " << control_count << "};\n"
      << "\n}  // namespace velmora\n";
    return (h && s) ? 0 : 1;
}
