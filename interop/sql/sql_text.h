// Texts of the SQL front-end's command line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qz7::sql {

// The module's description, which the command line prints as its usage text: it
// begins and ends with a line break.
extern const std::string_view kUsage;

// Rows the command line prints at most; the rest is counted in the overflow line.
inline constexpr uint64_t kPrintLimit = 50;

// "... (1,234 rows total; showing 50)", for a result of more than kPrintLimit rows.
std::string overflow_line(uint64_t total_rows);

// The scan statistics of one statement:
// "# matched 1,204 | groups 3/40 | read 123,456/1,048,576 B (8x less I/O)". The
// ratio is file_size / max(file_bytes_read, 1) with no decimals, ties to even.
std::string stats_line(uint64_t matched, uint64_t groups_scanned, uint64_t total_groups, uint64_t file_bytes_read,
                       uint64_t file_size);

}  // namespace qz7::sql
