/*
 * Quotes fields where needed and joins them into CR LF records. The record writer uses the comma
 * form of the field writer, but copies stored cells already validly quoted, whose quotes would
 * otherwise be doubled again.
 */
#include "csv_field.h"

namespace qz7 {

void append_csv_field(std::string& out, std::string_view field) { append_csv_field(out, field, ","); }

void append_csv_field(std::string& out, std::string_view field, std::string_view delim) {
  // A longer delimiter cannot be one entry here, so a quote fills its slot and the whole delimiter
  // is searched for below.
  const char specials[] = {delim.size() == 1 ? delim[0] : '"', '"', '\r', '\n'};
  const bool plain = field.find_first_of(std::string_view(specials, sizeof specials)) == std::string_view::npos &&
                     (delim.size() == 1 || field.find(delim) == std::string_view::npos);
  if (plain) {
    out.append(field);
    return;
  }
  out.push_back('"');
  for (size_t at = 0;;) {
    const size_t q = field.find('"', at);
    if (q == std::string_view::npos) {
      out.append(field.substr(at));
      break;
    }
    // Copies through the quote, then adds its twin: a"b becomes a""b.
    out.append(field.substr(at, q + 1 - at));
    out.push_back('"');
    at = q + 1;
  }
  out.push_back('"');
}

namespace {

// A field enclosed in double quotes with every quote inside doubled.
bool quoted_field(std::string_view f) {
  if (f.size() < 2 || f.front() != '"' || f.back() != '"') return false;
  const std::string_view inner = f.substr(1, f.size() - 2);
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] != '"') continue;
    if (i + 1 == inner.size() || inner[i + 1] != '"') return false;
    ++i;
  }
  return true;
}

}  // namespace

void append_csv_record(std::string& out, const std::vector<std::string_view>& fields, bool stored_fields) {
  const size_t n = fields.size();
  for (size_t i = 0; i < n; ++i) {
    std::string_view f = fields[i];
    // Dropped before the empty test, so a single field holding only CR is written as two quotes.
    if (i + 1 == n && f.ends_with('\r')) f.remove_suffix(1);
    if (n == 1 && f.empty()) {
      out.append("\"\"");
      break;
    }
    if (i) out.push_back(',');
    if (stored_fields && quoted_field(f)) {
      out.append(f);
    } else {
      append_csv_field(out, f);
    }
  }
  out.append("\r\n");
}

}  // namespace qz7
