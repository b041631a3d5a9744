/*
 * Turns the lines of one element block into a record of views: the head line decides the kind and
 * supplies the attributes, then each child line must match a pattern that kind allows. One
 * mismatch clears the record and rejects the whole block.
 */
#include "block_parser.h"

#include "unicode_classes.h"

namespace qz7::osm {

Opcode element_kind(std::string_view line) {
  const std::string_view s = line.substr(lstrip_offset(line));
  if (s.starts_with("<node")) return OP_NODE;
  if (s.starts_with("<way")) return OP_WAY;
  if (s.starts_with("<relation")) return OP_REL;
  return OP_VERBATIM;
}

namespace {

void read_head(std::string_view head, ParsedElement& out) {
  thread_local std::vector<Attribute> attrs;
  attrs.clear();
  find_attributes(head, attrs);
  for (const Attribute& a : attrs) {
    const std::string_view n = a.name;
    if (n == "id") out.id = a.value;
    else if (n == "version") out.version = a.value;
    else if (n == "timestamp") out.ts = a.value;
    else if (n == "lat") out.lat = a.value;
    else if (n == "lon") out.lon = a.value;
  }
}

}  // namespace

bool parse_block(const std::vector<std::string_view>& lines, ParsedElement& out) {
  out.clear();
  const Opcode kind = element_kind(lines.front());
  if (kind == OP_VERBATIM) return false;
  read_head(lines.front(), out);
  const size_t last = lines.size() < 2 ? 1 : lines.size() - 1;
  for (size_t i = 1; i < last; ++i) {
    const std::string_view child = lines[i];
    if (kind == OP_WAY) {
      std::string_view ref;
      if (match_nd_line(child, ref)) {
        out.nds.push_back(ref);
        continue;
      }
    } else if (kind == OP_REL) {
      MemberMatch m;
      if (match_member_line(child, m)) {
        out.members.push_back(m);
        continue;
      }
    }
    TagMatch t;
    if (!match_tag_line(child, t)) {
      out.clear();
      return false;
    }
    out.tags.push_back(t);
  }
  // Set only once every child has matched, so op tells a complete record from a rejected one.
  out.op = kind;
  return true;
}

}  // namespace qz7::osm
