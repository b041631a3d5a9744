// Texts of the codecs' developer reports that compare a rebuild with its original.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qz7 {

// The interpreter's repr() of a bytes object: b'...' with \\, the quote, \t, \n, \r
// and \xhh escapes; the double quote is used when the bytes hold an apostrophe and no
// double quote.
std::string bytes_repr(std::string_view bytes);

// The first position below the shorter length at which a and b differ, if any.
std::optional<size_t> first_difference(std::string_view a, std::string_view b);

// The bytes of s around position i: [max(0, i - before), i + after), cut at the end
// of s (empty when that range starts past the end).
std::string_view difference_window(std::string_view s, size_t i, size_t before, size_t after);

// "  len original=N decoded=M": the closing line of a failed comparison.
std::string length_comparison(size_t original, size_t decoded);

}  // namespace qz7
