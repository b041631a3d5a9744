/*
 * Writes OSM elements as canonical lines and checks whether a parsed element would come out as the
 * very lines it was read from. The append functions each add one piece of text without a newline,
 * and the check builds one line at a time with them, stopping at the first difference. References
 * pass through their decimal form first, so the check also catches numbers whose spelling would be
 * lost.
 */
#include "canonical_render.h"

#include "framework/support/utf8.h"
#include "unicode_classes.h"

namespace qz7::osm {

void append_node_head(std::string& out, std::string_view id, std::string_view version, std::string_view ts,
                      std::string_view lat, std::string_view lon) {
  out.append("  <node id=\"").append(id).append("\" version=\"").append(version).append("\" timestamp=\"");
  out.append(ts).append("\" lat=\"").append(lat).append("\" lon=\"").append(lon).push_back('"');
}

void append_way_head(std::string& out, std::string_view id, std::string_view version, std::string_view ts) {
  out.append("  <way id=\"").append(id).append("\" version=\"").append(version).append("\" timestamp=\"");
  out.append(ts).push_back('"');
}

void append_relation_head(std::string& out, std::string_view id, std::string_view version, std::string_view ts) {
  out.append("  <relation id=\"").append(id).append("\" version=\"").append(version).append("\" timestamp=\"");
  out.append(ts).push_back('"');
}

void append_tag_line(std::string& out, std::string_view key, std::string_view value) {
  out.append("    <tag k=\"").append(key).append("\" v=\"").append(value).append("\"/>");
}

void append_nd_line(std::string& out, std::string_view ref) { out.append("    <nd ref=\"").append(ref).append("\"/>"); }

void append_member_line(std::string& out, std::string_view type, std::string_view ref, std::string_view role) {
  out.append("    <member type=\"").append(type).append("\" ref=\"").append(ref).append("\" role=\"");
  out.append(role).append("\"/>");
}

// Every opcode but node and way gets the relation's closing line, OP_VERBATIM included, so callers
// must pass the opcode of a real element.
std::string_view closing_line(Opcode op) {
  switch (op) {
    case OP_NODE:
      return "  </node>";
    case OP_WAY:
      return "  </way>";
    default:
      return "  </relation>";
  }
}

std::string_view canonical_decimal(std::string_view digits, std::string& scratch) {
  // A lone "0" is already canonical, while "007", an empty text or any byte outside '0' to '9'
  // takes the slower path below.
  bool plain = !digits.empty() && (digits.size() == 1 || digits[0] != '0');
  for (char c : digits) plain = plain && c >= '0' && c <= '9';
  if (plain) return digits;
  scratch.clear();
  // The loop has no step of its own: next_code_point moves pos past the character it reads, which
  // may be several bytes long.
  for (size_t pos = 0; pos < digits.size();) {
    const int v = digit_value(next_code_point(digits, pos));
    // Zeros are dropped only while nothing has been written, so "0070" becomes "70". For "00"
    // scratch stays empty, and the fallback after the loop supplies the single "0".
    if (scratch.empty() && v == 0) continue;
    scratch.push_back(static_cast<char>('0' + v));
  }
  if (scratch.empty()) scratch.push_back('0');
  return scratch;
}

namespace {

std::string_view field(const std::optional<std::string_view>& v) { return v ? *v : kNoneText; }

}  // namespace

bool renders_to(const ParsedElement& e, std::span<const std::string_view> block) {
  // Kept per thread to reuse their capacity. They must be two buffers, because canonical_decimal
  // may return a view of digits while line is being appended to.
  thread_local std::string line;
  thread_local std::string digits;
  const size_t children = e.tags.size() + (e.op == OP_WAY ? e.nds.size() : 0) + (e.op == OP_REL ? e.members.size() : 0);
  // Head and closing line add two: three children need five lines. The size test that follows also
  // keeps every block[i] below in range, as none of them is checked again.
  const size_t expected_lines = children == 0 ? 1 : children + 2;
  if (block.size() != expected_lines) return false;

  line.clear();
  switch (e.op) {
    case OP_NODE:
      append_node_head(line, field(e.id), field(e.version), field(e.ts), field(e.lat), field(e.lon));
      break;
    case OP_WAY:
      append_way_head(line, field(e.id), field(e.version), field(e.ts));
      break;
    case OP_REL:
      append_relation_head(line, field(e.id), field(e.version), field(e.ts));
      break;
    default:
      return false;
  }
  line.append(children == 0 ? "/>" : ">");
  if (block[0] != line) return false;
  if (children == 0) return true;

  size_t i = 1;
  if (e.op == OP_WAY) {
    for (std::string_view ref : e.nds) {
      line.clear();
      // A reference written as "007" is rendered as "7", so its line differs and the block is
      // refused.
      append_nd_line(line, canonical_decimal(ref, digits));
      if (block[i++] != line) return false;
    }
  } else if (e.op == OP_REL) {
    for (const MemberMatch& m : e.members) {
      line.clear();
      append_member_line(line, m.type, canonical_decimal(m.ref, digits), m.role);
      if (block[i++] != line) return false;
    }
  }
  // The record keeps tags apart from references and members, so their relative order is lost in
  // parsing. A way with a tag before an nd line parses, but fails here.
  for (const TagMatch& t : e.tags) {
    line.clear();
    append_tag_line(line, t.key, t.value);
    if (block[i++] != line) return false;
  }
  // By now i is children + 1, the last line, which parse_block accepted unseen.
  return block[i] == closing_line(e.op);
}

}  // namespace qz7::osm
