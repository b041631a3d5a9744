// The template catalogue file: a CSV of message templates.
//
// Rows are read as the interpreter's csv reader reads a file opened in text mode
// (excel dialect, universal newlines): LF, CR LF and CR each end a line, also inside
// a quoted cell, where they become one "\n"; cells are separated by commas; a cell
// beginning with a double quote runs to the closing one, a doubled quote inside it
// stands for one, and text after the closing quote is appended to the cell; a quote
// inside an unquoted cell is an ordinary character; a blank line is a row without
// cells; at the end of the text an open quoted cell ends its row.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qz7::ssh {

using CsvRow = std::vector<std::string>;

// The rows of a CSV text. REQUIRES: text is valid UTF-8 (cells are UTF-8 too).
std::vector<CsvRow> read_csv_rows(std::string_view text);

// Strips, from both ends of a UTF-8 text, every character the interpreter's
// str.strip() removes (the 29 white-space code points of Unicode).
std::string_view strip_unicode_space(std::string_view utf8);

// The template texts of a catalogue CSV, in file order, as Latin-1 bytes.
//
// A row is taken when it has at least two cells and its first cell begins with "E";
// its template is the second cell, stripped. Rows whose template holds a "\n" or a
// character above U+00FF are left out: such a template can never match a Latin-1
// message and could not travel in the catalogue stream. Ids are positions among the
// rows kept. REQUIRES: text is valid UTF-8.
std::vector<std::string> template_texts_from_csv(std::string_view text);

}  // namespace qz7::ssh
