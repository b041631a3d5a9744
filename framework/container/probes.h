// Looks at a file from outside, reading at most its first five bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qz7::container {

// The codec id byte (0..255, unchecked) of a file that begins with MAGIC or
// MAGIC_STREAM; nullopt for any other file, one shorter than five bytes, or one that
// cannot be opened or read (a missing file, a directory, no permission).
std::optional<int> file_codec_id(const std::string& path);

// True for the ids the queryable-file readers accept: qcolumnar (7) and qjson (8).
bool is_queryable_id(std::optional<int> id);

// True for the ids of the codecs of delimited tables, whose decoded bytes are a table:
// columnar (4) and qcolumnar (7).
bool is_table_id(std::optional<int> id);

// What a file that cannot be searched holds, as far as telling its user how to get a
// searchable one goes.
enum class StoredData {
  other,    // documents, logs, a bundle, anything unknown or unreadable
  table,    // a delimited table stored without the queryable layout
  records,  // JSON records, one a line, stored without the queryable layout
  lines,    // lines of text (a log, or a table of one column) stored without it
};

// What the file at path holds: by its codec id for the columnar (4), json (1), log (3)
// and ssh (0) codecs, plain or framed; for a RAW container by the structural detection of the
// first STORED_HEAD bytes its payload decodes to (reading at most STORED_HEAD_INPUT
// bytes of the file). Never throws for a file that is missing, unreadable or damaged:
// that is other.
inline constexpr size_t STORED_HEAD = 65536;
inline constexpr size_t STORED_HEAD_INPUT = size_t{1} << 20;
StoredData stored_data(const std::string& path);

// What the archive at path holds when it is no table, in a user's words ("lines of
// text (a log)", "JSON records, one a line (NDJSON)", "a JSON document", ...), for the
// refusal of work that makes a table of it; nullopt when it holds a table: a
// delimited table (the columnar and qcolumnar codecs, or a plain compressed copy of a
// file whose head reads as one: detected as a table, or of at most two lines that split
// into the same number of fields, two or more, at one delimiter), or NDJSON records
// kept queryable (qjson), whose fields are the columns. nullopt too for a file that is
// no archive or whose codec id no codec has: reading it says what is wrong.
std::optional<std::string> non_table_contents(const std::string& path);

// The message for a file that cannot be searched, after its base name; id is its codec
// id (file_codec_id), data what it holds (stored_data).
std::string not_queryable_message(std::string_view base_name, std::optional<int> id, StoredData data);

}  // namespace qz7::container
