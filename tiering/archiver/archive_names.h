// Names in an archive directory: the stamp that tells archived ranges apart, the
// archive file names, and the table names that may enter a file name.
#pragma once

#include <string>
#include <string_view>

namespace qz7::archiver {

// The 12-hex-digit tag of an archived range: the first 12 lower-case hexadecimal
// digits of the SHA-1 of table + ":" + low + ":" + high (UTF-8 texts; low and high
// the text forms of the least and greatest watermark archived).
std::string range_stamp(std::string_view table, std::string_view low, std::string_view high);

// The tag of an archive whose range's name another archive holds (a range archived again
// with other rows): the same digits of the SHA-1 of table + ":" + low + ":" + high + ":"
// + the lower-case hexadecimal SHA-256 of the export.
std::string content_stamp(std::string_view table, std::string_view low, std::string_view high,
                          std::string_view sha256_hex);

// True when name is exactly table + "__" + 12 lower-case hexadecimal digits + ".qz7":
// the name an archive run gives the archive of one of that table's ranges. Nothing
// else matches, so the archives of a table named table + "__x" never do.
bool is_archive_name(std::string_view name, std::string_view table);

// True when a table name may enter a file name in the archive directory: it must hold
// no "/", "\" or NUL and must not be "." or "..", so the names built from it
// (table + "__" + stamp + ...) stay inside the directory.
bool table_name_allowed(std::string_view table);

}  // namespace qz7::archiver
