// The files of a zone-map catalogue given as a file-name pattern.
#pragma once

#include <string>
#include <vector>

namespace qz7::readers {

// The paths matching a shell-style pattern (file-system bytes), as glob(3) finds them
// without sorting: "*", "?" and "[...]" match within one path component, a name that
// starts with "." only where the pattern spells the dot, a backslash is an ordinary
// character, and a pattern without wildcards matches itself when it exists. Folders
// that cannot be read are passed over. std::bad_alloc when memory runs out.
std::vector<std::string> glob_paths(const std::string& pattern);

}  // namespace qz7::readers
