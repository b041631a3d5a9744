// What the attestation reads of a segment file. No Python here: these run with the
// interpreter's lock released. Failed reads throw SysError with errno and the path.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qz7::attest {

// The lower-case hex SHA-256 of the file's bytes, read in blocks; nullopt, with
// nothing opened, when nothing is found at path (stat fails, links followed) or what is
// there is neither a regular file nor a folder (a pipe would block the read). A folder
// throws SysError(EISDIR).
std::optional<std::string> present_file_sha256(const std::string& path);

// The names of the entries of folder dir that are segment file names
// (seg_<digits>.qz7), in code-point order; empty when dir cannot be listed.
std::vector<std::string> segment_files_in(const std::string& dir);

// True when path is a regular file that ends with an integrity trailer (at least as
// long as one, its last bytes the trailer's magic).
bool has_integrity_trailer(const std::string& path);

}  // namespace qz7::attest
