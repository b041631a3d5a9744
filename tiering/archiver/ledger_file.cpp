/*
 * Splits ledger text into line views without copying it, and computes the hash that ties each
 * record to the one before.
 */
#include "tiering/archiver/ledger_file.h"

#include "framework/support/sha256.h"

namespace qz7::archiver {

std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\n' && c != '\r') continue;
    lines.push_back(text.substr(start, i - start));
    // Skips the second half of "\r\n", so "a\r\nb" gives two lines with no empty one between.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::string chain_value(std::string_view previous, std::string_view body) {
  Sha256 h;
  h.update(previous);
  h.update(body);
  return digest_hex(h.digest());
}

}  // namespace qz7::archiver
