// The delimiter of a delimited text table, found from its first whole records.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace qz7::page {

// How many non-blank records the delimiter is found from.
inline constexpr size_t kDelimiterRecords = 200;

// The delimiter (',', TAB, ';' or '|') that parts the first kDelimiterRecords
// non-blank records of the file at path into fields most alike, or nullopt when the
// file is no delimited table: no candidate's modal count is above zero, no record is
// non-blank, or a NUL byte is among the bytes read (binary data).
//
// Each candidate reads the records whole, as RFC 4180 reads them with that delimiter,
// whatever their length: a field that opens with a quote runs to its closing quote,
// delimiters and line ends inside it included, a doubled quote inside it is one quote;
// outside quotes LF, CR LF and a lone CR end a record. A record of white space alone
// is blank. A candidate's score is its modal count of delimiters a record (between
// counts as frequent, the one seen first) times the share of records with that count;
// the highest score wins, a tie stays with the earlier candidate in the order above.
//
// Reads the file once, in slices, only as far as the last candidate needs: memory is
// bounded by a slice, not by the length of the records. Fails with SysError.
std::optional<char> find_delimiter(const std::string& path);

}  // namespace qz7::page
