#include "line_matchers.h"

#include <cstring>

#include "framework/support/utf8.h"
#include "unicode_classes.h"

namespace qz7::osm {
namespace {

constexpr size_t npos = std::string_view::npos;

// "$": the end of the text, or a final "\n" just before it.
bool at_end(std::string_view s, size_t pos) {
  return pos == s.size() || (pos + 1 == s.size() && s[pos] == '\n');
}

bool take(std::string_view s, size_t& pos, std::string_view literal) {
  if (s.compare(pos, literal.size(), literal) != 0) return false;
  pos += literal.size();
  return true;
}

// [^"]* followed by a quote: the run up to the next quote, pos moved past the quote.
bool take_quoted(std::string_view s, size_t& pos, std::string_view& value) {
  const size_t q = s.find('"', pos);
  if (q == npos) return false;
  value = s.substr(pos, q - pos);
  pos = q + 1;
  return true;
}

// \d+: one or more decimal digits of any script.
bool take_digits(std::string_view s, size_t& pos, std::string_view& digits) {
  const size_t start = pos;
  while (pos < s.size()) {
    const auto b = static_cast<uint8_t>(s[pos]);
    if (b < 0x80) {
      if (b < '0' || b > '9') break;
      ++pos;
      continue;
    }
    size_t next = pos;
    if (digit_value(next_code_point(s, next)) < 0) break;
    pos = next;
  }
  digits = s.substr(start, pos - start);
  return pos > start;
}

}  // namespace

void find_attributes(std::string_view line, std::vector<Attribute>& out) {
  // A match starts at the first word character of the run that ends just before a
  // '="' (never before the end of the previous match) and needs a closing quote.
  // When no quote follows a '="', no later match can exist either: stop there.
  const size_t n = line.size();
  size_t pos = 0;
  size_t run = npos;  // start of the current run of word characters
  while (pos < n) {
    const auto b = static_cast<uint8_t>(line[pos]);
    if (b == '=') {
      if (run != npos && pos + 1 < n && line[pos + 1] == '"') {
        const size_t value_start = pos + 2;
        const size_t q = line.find('"', value_start);
        if (q == npos) return;
        out.push_back({line.substr(run, pos - run), line.substr(value_start, q - value_start)});
        pos = q + 1;
      } else {
        ++pos;
      }
      run = npos;
      continue;
    }
    if (b < 0x80) {
      if (is_word(b)) {
        if (run == npos) run = pos;
      } else {
        run = npos;
      }
      ++pos;
      continue;
    }
    const size_t start = pos;
    if (is_word(next_code_point(line, pos))) {
      if (run == npos) run = start;
    } else {
      run = npos;
    }
  }
}

bool match_tag_line(std::string_view line, TagMatch& out) {
  size_t pos = 0;
  return take(line, pos, "    <tag k=\"") && take_quoted(line, pos, out.key) && take(line, pos, " v=\"") &&
         take_quoted(line, pos, out.value) && take(line, pos, "/>") && at_end(line, pos);
}

bool match_nd_line(std::string_view line, std::string_view& ref_digits) {
  size_t pos = 0;
  return take(line, pos, "    <nd ref=\"") && take_digits(line, pos, ref_digits) && take(line, pos, "\"/>") &&
         at_end(line, pos);
}

bool match_member_line(std::string_view line, MemberMatch& out) {
  size_t pos = 0;
  if (!take(line, pos, "    <member type=\"")) return false;
  // (node|way|relation): the alternatives share no prefix, so at most one fits.
  const size_t type_start = pos;
  if (!take(line, pos, "node") && !take(line, pos, "way") && !take(line, pos, "relation")) return false;
  out.type = line.substr(type_start, pos - type_start);
  return take(line, pos, "\" ref=\"") && take_digits(line, pos, out.ref) && take(line, pos, "\" role=\"") &&
         take_quoted(line, pos, out.role) && take(line, pos, "/>") && at_end(line, pos);
}

}  // namespace qz7::osm
