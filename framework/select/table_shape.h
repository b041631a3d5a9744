// What a file is as a table: the shape of a delimited text table, found from its first
// whole records, and the queryable codec that takes a file as a table. This is the one
// rule by which every front end that makes a queryable archive or a searchable page
// (compress auto --optimize query, the migration, the desktop's upload, the page)
// tells a table, so that what one takes as a table every other takes too.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qz7::select {

// How many non-blank records a table's shape is found from.
inline constexpr size_t kDelimiterRecords = 200;

// The longest first record that can name a table's one column, in bytes.
inline constexpr size_t kColumnNameBytes = 128;

// A text file read as a table: the delimiter that parts its records into fields, or,
// for a table of one column, none that does (',' then stands for the delimiter, which
// no record holds outside quotes).
struct TableShape {
  char delimiter;
  bool one_column;
};

// Whether record, a file's first record (its bytes up to its first line end), names
// a column as a table's header does: its value (a UTF-8 byte-order mark, the spaces and
// TABs around it and, when it is a quoted field, its quotes dropped) is a word or a
// few: at most kColumnNameBytes bytes that begin with a letter or "_" and hold only
// letters, digits, spaces and "_", "-", ".", "#", "(" and ")" (a byte of a character
// beyond ASCII counts as a letter). A log line (a time, a path, brackets, a colon), a
// passwd entry, a number or a blank line names nothing.
bool names_a_column(std::string_view record);

// The table that the first kDelimiterRecords non-blank records of the file at path
// make, or nullopt when the file is no table: a NUL byte among the bytes read (binary
// data), no non-blank record, or no delimiter (',', TAB, ';' or '|') that parts every
// record into the same number of fields while some record holds one. A file whose
// records are not all rows of one table (a few ragged rows, a line before the header, a
// delimiter unquoted inside a field, a log whose messages hold the delimiter, source
// code, prose) is none: no query could answer the records that are not rows.
//
// The records follow a UTF-8 byte-order mark that begins the file, if one does. Each
// candidate reads the records whole, as RFC 4180 reads them with that delimiter,
// whatever their length: a field that opens with a quote runs to its closing quote,
// delimiters and line ends inside it included, a doubled quote inside it is one quote;
// outside quotes LF, CR LF and a lone CR end a record. A record of white space alone
// is blank. Of the candidates that part every record into the same number of fields,
// the one that parts them into the most wins; a tie stays with the earlier candidate in
// the order above.
//
// When no record holds any of the delimiters outside quotes, the file is a table of
// one column when it has at least two non-blank records and its first record names
// the column (names_a_column); otherwise it is a log or a document of lines.
//
// Reads the file once, in slices, only as far as the last candidate needs: memory is
// bounded by a slice, not by the length of the records. Checks for a stop
// (check_interrupt) between slices. Fails with SysError.
std::optional<TableShape> find_table(const std::string& path);

// The queryable codec that takes a file as a table, and the table's shape.
struct QueryableTable {
  std::string_view domain;  // "qjson" or "qcolumnar"
  TableShape shape;         // for "qjson", {',', false}
};

// The queryable codec that takes the file at path, whose family (detect.h) is given,
// as a table, or nullopt when the file is none:
//  - NDJSON (family "ndjson", whatever the length of its first records and whether a
//    byte-order mark begins it) whose first kDelimiterRecords non-blank lines are each
//    one JSON object: "qjson" (a JSON document of an object a line, whose lines end in
//    commas and whose first line opens an array, is none);
//  - a JSON document ("jsondoc"), VCF records, a DICOM file or a NumPy array (families
//    whose codecs know their structure, which no delimiter parts alike): none;
//  - any other file: "qcolumnar" with the shape find_table finds (a table of one named
//    column, a table whose records span many lines included), or none.
// Fails as find_table does.
std::optional<QueryableTable> queryable_table(const std::string& path, std::string_view family);

}  // namespace qz7::select
