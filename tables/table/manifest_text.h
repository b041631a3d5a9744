// Checks on the text of a table manifest before it is parsed.
#pragma once

#include <cstddef>
#include <string_view>

namespace qz7::table {

// The deepest nesting of a manifest: a table writes four levels (the manifest, its
// lists, their records, a record's list of ids). A deeper text is refused before it
// is parsed, so no manifest can exhaust the parser's stack.
inline constexpr size_t kManifestMaxDepth = 64;

// The deepest nesting of arrays and objects in a JSON text: brackets and braces
// outside strings (escapes inside strings skipped). Iterative; any text is scanned,
// whether it is valid JSON or not.
size_t json_nesting_depth(std::string_view text);

}  // namespace qz7::table
