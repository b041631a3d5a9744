/*
 * Builds the parts of a mismatch report: where two byte strings part, the bytes around that place
 * in printable form, and both lengths.
 */
#include "report_text.h"

namespace qz7 {

std::string bytes_repr(std::string_view bytes) {
  const bool has_apostrophe = bytes.find('\'') != std::string_view::npos;
  const bool has_quote = bytes.find('"') != std::string_view::npos;
  // With both quote marks present the apostrophe still delimits and the loop escapes it: it's
  // gives b"it's", while '" gives b'\'"'.
  const char quote = has_apostrophe && !has_quote ? '"' : '\'';
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "b";
  out.push_back(quote);
  for (const char ch : bytes) {
    // Unsigned, because a negative char would pass the c < 0x20 test and then index kHex below
    // zero.
    const auto c = static_cast<unsigned char>(ch);
    if (c == quote || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\t') {
      out.append("\\t");
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c < 0x20 || c >= 0x7F) {
      out.append("\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back(quote);
  return out;
}

std::optional<size_t> first_difference(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return i;
  // Also reached when one string is a prefix of the other, as "ab" and "abc"; only the lengths
  // tell those apart.
  return std::nullopt;
}

std::string_view difference_window(std::string_view s, size_t i, size_t before, size_t after) {
  // Clamped because size_t would wrap: i 3, before 10, after 5 give lo 0 and a count of 8.
  const size_t lo = i > before ? i - before : 0;
  if (lo >= s.size()) return {};
  return s.substr(lo, i + after - lo);
}

std::string length_comparison(size_t original, size_t decoded) {
  return "  len original=" + std::to_string(original) + " decoded=" + std::to_string(decoded);
}

}  // namespace qz7
