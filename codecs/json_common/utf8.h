// Strict UTF-8 validation, as the interpreter's "strict" decoder judges: no overlong
// forms, no surrogates (U+D800..U+DFFF), nothing above U+10FFFF, no cut sequence.
#pragma once

#include <string_view>

namespace qz7::json {

bool valid_utf8(std::string_view data);

}  // namespace qz7::json
