/*
 * Reads a chunk's size by cutting the line at the first semicolon, trimming blanks and tabs and
 * accumulating hex digits.
 */
#include "framework/support/chunk_size.h"

namespace qz7 {

std::optional<uint64_t> chunk_size_line(std::string_view line) {
  std::string_view digits = line.substr(0, line.find(';'));
  while (!digits.empty() && (digits.front() == ' ' || digits.front() == '\t')) digits.remove_prefix(1);
  while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t')) digits.remove_suffix(1);
  // Leading zeros count towards the fifteen digits, which keep n below 2^60, so the multiplication
  // by 16 cannot overflow.
  if (digits.empty() || digits.size() > 15) return std::nullopt;
  uint64_t n = 0;
  for (const char c : digits) {
    const bool digit = c >= '0' && c <= '9', letter = (c | 0x20) >= 'a' && (c | 0x20) <= 'f';
    if (!digit && !letter) return std::nullopt;
    n = n * 16 + static_cast<uint64_t>(digit ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return n;
}

}  // namespace qz7
