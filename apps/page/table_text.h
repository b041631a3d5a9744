// Text tables of the page build: the first line of a delimited table, the table
// without it, and the extracted tables that documents become (UTF-8, one TAB between
// cells, one LF after every line).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace qz7::page {

// The first line of a file as a text reader that keeps line ends sees it: the bytes
// up to and including the first LF, CR LF or lone CR (all of the file when it has
// none), and whether anything follows that line.
struct FirstLine {
  std::string text;
  bool more = false;
};

// Reads in slices only as far as the end of the first line and one byte after it.
// Fails with SysError.
FirstLine read_first_line(const std::string& path);

// Writes dest (created or emptied) with the bytes of src after its first line, byte
// for byte: undecodable bytes and line ends are copied as they are. Fails with
// SysError.
void copy_without_first_line(const std::string& src, const std::string& dest);

// Appends the UTF-8 text with its white space normalised as str.split() and " ".join
// do it: every run of white space (U+0009..000D, U+001C..001F, U+0020, U+0085, U+00A0,
// U+1680, U+2000..200A, U+2028, U+2029, U+202F, U+205F, U+3000) between two pieces
// becomes one space; leading and trailing runs are dropped. REQUIRES: valid UTF-8.
void append_normalised(std::string& out, std::string_view utf8);

// Appends a cell with every TAB, CR and LF turned into one space each, nothing else
// changed.
void append_clean(std::string& out, std::string_view cell);

// An extracted table being written: a header line, then one line per row; every
// cell cleaned (append_clean), cells joined by TAB, each line ended by LF.
class TableText {
 public:
  void add_line(std::initializer_list<std::string_view> cells);
  const std::string& text() const { return text_; }
  bool has_rows() const { return lines_ > 1; }

 private:
  std::string text_;
  uint64_t lines_ = 0;
};

}  // namespace qz7::page
