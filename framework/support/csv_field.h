// One field of comma-separated text as RFC 4180 writes it.
#pragma once

#include <string>
#include <string_view>

namespace qz7 {

// Appends field to out: enclosed in double quotes, every inner double quote doubled,
// when it holds a comma, a double quote, a CR or an LF; otherwise as it is.
void append_csv_field(std::string& out, std::string_view field);

// The same for a table whose fields are separated by delim (not empty): a field that
// holds delim, a double quote, a CR or an LF is quoted.
void append_csv_field(std::string& out, std::string_view field, std::string_view delim);

}  // namespace qz7
