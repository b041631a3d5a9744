// The files of a directory tree, found the way a top-down walk that does not follow
// links to directories finds them.
#pragma once

#include <string>
#include <vector>

namespace qz7::migrate {

// One non-directory entry below the walked root.
struct TreeFile {
  std::string rel;  // path below the root, components joined with "/" ("logs/a.log")
  size_t name_pos;  // where the entry's own name starts in rel
};

// Every non-directory entry of root and of the directories reachable from it, in no
// particular order. What counts as a directory follows links (a link to a directory
// is a directory, so it is neither listed nor entered; a link to a file, a dangling
// link, a pipe or a device is listed). root itself is opened through any link.
//
// Never fails: a root that is missing or not a directory gives nothing, and a
// directory that cannot be opened or read to its end is skipped whole (its entries
// and everything below it), as the walk skips a directory whose listing fails.
// Names are bytes as the file system holds them. Touches no Python state, so it runs
// without the GIL.
std::vector<TreeFile> walk_tree(const std::string& root);

// The entries of one directory, in the order the platform lists them ("." and ".."
// left out). A directory once links are followed counts as one: subdirs holds those
// that are not links themselves (the ones a walk enters); links to directories are in
// neither list. Everything else (a file, a link to one, a dangling link, a pipe) is in
// files. Names are bytes as the file system holds them.
struct DirListing {
  std::vector<std::string> files;
  std::vector<std::string> subdirs;
};

// Lists the directory at path into out; false (out then undefined) when it cannot be
// opened or read to its end. Touches no Python state.
bool list_directory(const std::string& path, DirListing& out);

// root joined with rel the way a path join does: "/" between them unless root is
// empty or already ends with "/".
std::string join_path(const std::string& root, const std::string& rel);

}  // namespace qz7::migrate
