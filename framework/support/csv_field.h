// One field of comma-separated text as RFC 4180 writes it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qz7 {

// Appends field to out: enclosed in double quotes, every inner double quote doubled,
// when it holds a comma, a double quote, a CR or an LF; otherwise as it is.
void append_csv_field(std::string& out, std::string_view field);

// The same for a table whose fields are separated by delim (not empty): a field that
// holds delim, a double quote, a CR or an LF is quoted.
void append_csv_field(std::string& out, std::string_view field, std::string_view delim);

// Appends one record to out: the fields separated by ",", then CR LF. A field that
// holds a comma, a double quote, a CR or an LF is enclosed in double quotes with each
// inner quote doubled; every other field is written bare. A record of one empty field
// is written as two double quotes, so it does not read back as an empty line; a
// record without fields is CR LF alone.
//
// One CR that ends the last field belongs to the line end, not to the field: rows of
// a CR LF source (whose last cell keeps the CR) so come back as the source lines.
//
// With stored_fields the fields are cells as a table stores them, CSV fields already:
// one enclosed in double quotes with every inner quote doubled is written as it is,
// any other as above.
void append_csv_record(std::string& out, const std::vector<std::string_view>& fields, bool stored_fields = false);

}  // namespace qz7
