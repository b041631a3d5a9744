// Structural detection: a file's family, and a table's delimiter, from its head.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "framework/select/text.h"

namespace qz7::select {

inline constexpr size_t HEAD_SIZE = 65536;
inline constexpr size_t KEY_WINDOW = 8192;    // characters searched for a quoted key
inline constexpr size_t KEY_MAX_LEN = 60;     // characters of a quoted key
inline constexpr size_t NDJSON_LINES = 5;
inline constexpr size_t DELIM_LINES = 200;

struct Family {
  std::string family;              // dicom, embed, vcf, ndjson, jsondoc, table, log
  std::optional<char32_t> delim;   // ',', '\t', ';' or '|' for a table
};

// True when the text parses as one JSON document, or when its first 8192 characters
// hold a quoted key (1 to 60 characters, no quote or LF) followed by white space and
// a colon, wholly inside that window.
bool looks_like_json(TextView stripped);

// The delimiter whose modal per-line count, weighted by the share of lines that
// agree on it, scores highest over the first 200 non-blank lines (at least 3 needed);
// ties stay with the earlier of , TAB ; |.
std::optional<char32_t> detect_delim(TextView sample);

// The family of a file whose first bytes are head (at most HEAD_SIZE of them), told
// by the text after a UTF-8 byte-order mark that begins it, if one does.
Family detect_family(std::string_view head);

// The family of the file at path, told by its first HEAD_SIZE bytes as detect_family
// tells it, and by its records where they are longer than those bytes: when the head
// looks like JSON but holds fewer than NDJSON_LINES non-blank lines, each beginning
// with "{", the lines that follow are read on, a slice at a time, until NDJSON_LINES
// non-blank lines have begun or the file ends, and the NDJSON test takes all of them.
// So NDJSON whose first records are long is "ndjson", and a JSON document, whatever
// its length, stays "jsondoc". Memory is bounded by a slice; the file is read only as
// far as the first NDJSON_LINES lines begin. Fails with SysError.
Family detect_file_family(const std::string& path);

// The head slice that automatic selection trials: head is at most cap + 1 MiB of the
// file; a longer head is cut just before its last newline below cap (the whole first
// cap bytes when that newline is missing or at index 0).
std::string_view newline_slice(std::string_view head, size_t cap);

}  // namespace qz7::select
