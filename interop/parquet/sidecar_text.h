// The schema sidecar beside an archive made from a table: its name, and its text read
// as text-mode reading gives it, up to a fixed number of characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "framework/support/errors.h"
#include "framework/support/schema_sidecar.h"

namespace qz7::parquet {

inline constexpr std::string_view kSidecarSuffix = kSchemaSidecarSuffix;

// The most characters of a sidecar that are ever read; a longer document is cut there
// and so fails to parse.
inline constexpr size_t kSidecarMaxChars = 1048576;

// Bytes that strict UTF-8 refuses, within the part of a file that is read. raw holds
// the file's bytes from its start through the refused sequence (as far as the file
// goes), offset is where that sequence starts: decoding raw strictly fails at offset
// with the reason a strict decoder gives.
struct Utf8DecodeError : ValueError {
  Utf8DecodeError(std::string raw_bytes, size_t at)
      : ValueError("invalid UTF-8"), raw(std::move(raw_bytes)), offset(at) {}
  std::string raw;
  size_t offset;
};

// At most max_chars characters of a UTF-8 text file, after newline translation (CR LF
// and a lone CR each become one LF), returned as UTF-8. A byte-order mark is an
// ordinary character. Bytes beyond the cap are never examined, and no more than
// 4 * max_chars + 1 bytes are read, whatever the file's size.
// Only a regular file is read, opened without blocking (a FIFO cannot hang it).
// Throws SysError when the file cannot be opened or read (EISDIR for a directory,
// EINVAL for any other file that is not regular),
// Utf8DecodeError for invalid UTF-8 before the cap.
std::string read_text_capped(const std::string& path, size_t max_chars);

}  // namespace qz7::parquet
