// The searchable page: one self-contained HTML text with eight placeholders that the
// page build replaces (the archive and the decoder in base64, the loader script, the
// names and texts as script literals).
#pragma once

#include <string_view>

namespace qz7::page {

// TEMPLATE: the page text, UTF-8, each placeholder exactly once: __NAME__,
// __TITLE__, __SUBTITLE__, __COLS__, __SITE__ (script literals), __DATA_B64__,
// __WASM_B64__ (inside string literals) and /*__GLUE__*/ (the loader script).
std::string_view page_template();

// SITE: the maker's web address, a bare host name without a scheme.
std::string_view site();

}  // namespace qz7::page
