// Windows command lines: a program on Windows receives one command-line text, and
// its arguments are what the Windows command-line parser splits from it. The service
// builds the import helper's command line from quoted values, and the process
// stand-in (process_api.h) splits it back into the argument vector it starts the
// program with, so each quoted value arrives as one argument, unchanged.
#pragma once

#include <string>
#include <vector>

namespace velmora::win {

// Encloses `value` in quotation marks so that the Windows command-line parser gives
// it back as one argument, unchanged (backslashes doubled before a quotation mark,
// quotation marks escaped).
std::string quote_command_line_argument(const std::string& value);

// Splits a command line by the rules of the Windows command-line parser (the program
// name first: up to the next quotation mark when it starts with one, else up to the
// first blank). False for an empty command line or one whose program name holds no
// character.
bool split_command_line(const std::string& command_line, std::vector<std::string>& args);

}  // namespace velmora::win
