// Texts of the Parquet bridge's command line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qz7::parquet {

// The module's description, which the command line prints as its usage text: it
// begins and ends with a line break.
extern const std::string_view kUsage;

// The line after a conversion to an archive:
// "t.parquet -> t.qz7: 1,234,567 rows x 12 cols  parquet 1,048,576 -> qz7 262,144  (4.00x)".
// source and archive are printed as given; ratio with two decimals, ties to even.
std::string to_summary(std::string_view source, std::string_view archive, int64_t rows, int64_t cols,
                       int64_t source_bytes, int64_t archive_bytes, double ratio);

// The line after an archive was turned back into CSV:
// "t.qz7 -> t.qz7.csv (value-exact table CSV)".
std::string from_summary(std::string_view archive, std::string_view csv);

}  // namespace qz7::parquet
