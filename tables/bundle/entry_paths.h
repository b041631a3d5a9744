// Where an entry of a bundle may be written: entry names come from the file, so they
// are never trusted as paths.
#pragma once

#include <string>
#include <string_view>

#include "framework/support/errors.h"

namespace qz7::bundle {

// An entry name that does not name a place strictly inside the output folder.
struct UnsafeEntry : Error {
  UnsafeEntry() : Error("unsafe entry path") {}
};

// True for a relative name of "/"-separated components, none of them empty, "." or
// "..", and no NUL: the only names an entry may carry.
bool is_safe_name(std::string_view name);

// The folder (resolved, links followed) that receives an entry, and the entry's own
// file name in it.
struct EntryPlace {
  std::string folder;
  std::string base;
  std::string path() const { return folder + "/" + base; }
};

// Places the entry name (its file-system bytes) under root, the resolved output folder
// (realpath), creating the missing folders of its parent. Throws UnsafeEntry when the
// name is not safe or when an existing component of its parent resolves outside root
// (a link pointing out, a dangling link); in that case nothing is created. SysError
// when a component of the parent is a file, or for the system.
EntryPlace place_entry(const std::string& root, std::string_view name);

// True when path (resolved) is root or lies under it.
bool is_within(const std::string& root, const std::string& path);

}  // namespace qz7::bundle
