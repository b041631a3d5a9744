// Percent-escapes of URLs and URIs.
//
// Plain C++. Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace qz7 {

// s with each "%XX" (two hex digits, either case) replaced by the byte it names; any
// other "%" and every other byte stay as they are. Decodes once ("%2541" -> "%41").
std::string percent_decode(std::string_view s);

}  // namespace qz7
