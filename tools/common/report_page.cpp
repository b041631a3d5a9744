/*
 * Escapes text for HTML and writes finished pages atomically, repairing invalid UTF-8 first. Valid
 * text is written directly, without a copy.
 */
#include "report_page.h"

#include "framework/support/file_io.h"
#include "framework/support/utf8.h"

namespace qz7::tools {

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

void write_page(const std::string& path, std::string_view text) {
  if (valid_utf8(text)) {
    write_file_atomic(path, text);
    return;
  }
  // The first call, given no buffer, only returns the repaired length; the second fills the string
  // sized from it.
  std::string clean(utf8_replace_invalid(text, nullptr), '\0');
  utf8_replace_invalid(text, clean.data());
  write_file_atomic(path, clean);
}

}  // namespace qz7::tools
