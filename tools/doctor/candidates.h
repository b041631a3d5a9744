// The savings scan's walk: which files under a folder are sampled, in which order.
//
// No Python here: the walk runs with the interpreter's lock released.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qz7::doctor {

// The files to sample under root, as paths that begin with root unchanged (a name
// joined with "/" unless the folder's path already ends with one).
//
// The tree is walked top-down and depth first: a folder's own files before its
// sub-folders, sub-folders in the order the file system lists them, each sub-folder's
// whole subtree before the next. Links to folders are not entered; a folder that
// cannot be listed, or whose listing fails part way, contributes nothing; a root that
// is missing or no folder gives nothing. In each folder the names of the entries that
// are not folders (links followed) are taken in code-point order; a file is skipped
// when its lowered extension is one of skip (tested first, so such a file is never
// looked at on disk), when it is not a regular file (links followed), when it is
// empty, or when it is a file taken before (the same device and inode: a hard link, or
// a link to it, adds nothing). The walk stops as soon as max_files paths are taken; a
// cap below 1 still takes the first file.
std::vector<std::string> candidate_files(const std::string& root, int64_t max_files,
                                         const std::vector<std::string>& skip);

}  // namespace qz7::doctor
