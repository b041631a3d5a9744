// Text helpers of the developer benchmark reports.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qz7::bench_framing {

// The interpreter's repr() of a bytes object: b'...' with \\, the quote, \t, \n, \r
// and \xhh escapes; the double quote is used when the bytes hold an apostrophe and no
// double quote.
std::string bytes_repr(std::string_view bytes);

// The first position below the shorter length at which a and b differ, if any.
std::optional<size_t> first_difference(std::string_view a, std::string_view b);

// The window of s around position i: at most 40 bytes before it, the byte itself and
// at most 39 after it ([max(0, i - 40), i + 40) cut at the end of s).
std::string_view difference_window(std::string_view s, size_t i);

// The last component of a path: everything after its last "/".
std::string_view base_name(std::string_view path);

}  // namespace qz7::bench_framing
