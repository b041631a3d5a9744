// The watcher's own scratch work in a watched tree, told by its name from every other
// program's work there (a table's segment files, an atomic writer's temporary files, a
// user's files): a pass removes only its own, and only what no watcher holds locked.
#pragma once

#include <string>
#include <string_view>

namespace qz7::watch {

// The mark of the watcher's scratch folders (ScratchFolder in scratch_files.h).
inline constexpr std::string_view kScratchMark = "watch-";

// Whether name is the watcher's own scratch work: a scratch folder
// (".qz7tmp.<pid>.watch-XXXXXX", or ".qz7tmp.<pid>.XXXXXX" as earlier versions named
// it), the ledger's new copy or a partial archive of an earlier version
// (".qz7tmp.<pid>.XXXXXX.<name>.qz7"), or an atomic writer's temporary file named after
// one of those; XXXXXX being six letters or digits.
bool own_scratch(std::string_view name);

// Removes name in dir when it is the watcher's own scratch work that no process holds
// locked (remove_if_unlocked in scratch_files.h); true when it was removed.
bool remove_own_scratch(const std::string& dir, std::string_view name);

}  // namespace qz7::watch
