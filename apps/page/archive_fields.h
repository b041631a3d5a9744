// The field names an NDJSON archive gives its columns, for the page's headings, and
// the records its verbatim lines hold, for the page's rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz7::page {

// The names of the columns of a queryable NDJSON container (codec 8), one per column
// in column order, as stored (the keys' bytes between their quotes): the columns of
// its records when it reads them (readers::Footer::names), else qjson::column_names
// (their paths, o.code, or, in a container written before paths were recorded, their
// keys); empty for any other container. Errors of reading the container pass through.
std::vector<std::string> ndjson_field_names(std::string_view archive);

// The records a queryable container (codec 7 or 8) keeps verbatim, read as the file's
// reader reads them (readers/common/verbatim_records.h): per record its cells' values
// in the page's columns (a CSV value's bytes; an NDJSON string's characters as UTF-8,
// null empty; an object of a key that holds other values in other records, its JSON
// text as DuckDB's JSON type writes it, and so every value of a column of JSON texts,
// json_text_columns), and the records that could not be read as rows. nullopt for a
// container whose verbatim lines are not read as records. Errors of reading the
// container pass through; ValueError naming the column when a key holds an object in
// the table's shape and another value in some records, or an object that is always
// empty (VerbatimRecords::objects), which the page's decoder cannot show.
struct PageRecords {
  std::vector<std::vector<std::string>> rows;
  uint64_t unread = 0;
  // Per column of the page, the column of the blocks it is, -1 for one that only the
  // records hold; empty when the page's columns are the blocks' own (NDJSON records'
  // keys placed as a SQL engine places them, readers::Footer::names).
  std::vector<int64_t> stored;
  // The data rows of the groups (numbered from 0 after the header row), ascending, that
  // are lines of these records (a line break in a record's first or last field), and
  // the page shows as no rows of their own.
  std::vector<uint64_t> absorbed;
  // Per record, the rows of the groups the page shows before it: where it stands among
  // them in the file.
  std::vector<uint64_t> places;
};
std::optional<PageRecords> verbatim_records(std::string_view archive);

// Per column of the page of a queryable NDJSON container (the columns ndjson_field_names
// names), whether its values are JSON texts (readers::json_text_column: they mix kinds,
// a number and a text, or hold arrays), which the page shows as DuckDB's JSON type
// writes them (the records above already are); empty for any other container. Reads
// the blocks of its text columns. Errors of reading the container pass through.
std::vector<char> json_text_columns(std::string_view archive);

// Whether archive is a queryable NDJSON container (codec 8).
bool ndjson_archive(std::string_view archive);

// What of a container the page's block decoder (demo/wasm/qz7_block.c) cannot read: it
// opens a queryable container (codec 7 or 8) whose streams are zstd or stored, whose
// column blocks are zstd, and whose table cells are CSV fields when they are read as
// values (not cut at every delimiter). nullopt when it reads all of it. Errors of
// reading the container (a damaged one) pass through.
enum class PageGap { not_queryable, xz_streams, xz_blocks, plain_split };
std::optional<PageGap> page_gap(std::string_view archive);

}  // namespace qz7::page
