// Element blocks of OSM XML and their parsing.
//
// An element block is the head line of a node, way or relation, its child lines and
// its closing line (a one-line block is a self-closing element). The parser accepts
// only the child shapes of the canonical rendering and keeps every value as the text
// written between its quotes; nothing is unescaped or converted.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "codecs/osm/line_matchers.h"

namespace qz7::osm {

// Block opcodes, one byte per block in the "opcodes" stream.
enum Opcode : uint8_t { OP_VERBATIM = 0, OP_NODE = 1, OP_WAY = 2, OP_REL = 3 };

// Member type codes, in the order of MEMBER_TYPE.
inline constexpr std::string_view kMemberTypeNames[3] = {"node", "way", "relation"};

// The record of one parsed element. Views point into the block's lines.
struct ParsedElement {
  Opcode op = OP_VERBATIM;
  // Head attributes id, version, timestamp, lat, lon; nullopt when absent.
  std::optional<std::string_view> id, version, ts, lat, lon;
  std::vector<TagMatch> tags;
  std::vector<std::string_view> nds;   // way: reference digits as written
  std::vector<MemberMatch> members;    // relation

  void clear() {
    op = OP_VERBATIM;
    id = version = ts = lat = lon = std::nullopt;
    tags.clear();
    nds.clear();
    members.clear();
  }
};

// The kind of element a line opens: its text after leading white space begins with
// "<node", "<way" or "<relation" (a prefix test, so "<nodes" opens a node too);
// OP_VERBATIM for any other line.
Opcode element_kind(std::string_view line);

// Parses one element block into out. Returns false (out.op = OP_VERBATIM) when the
// head opens no element or a child line fits none of its kind's patterns (node: tag;
// way: nd, tag; relation: member, tag). The last line of a longer block is never
// examined. Attributes are all ATTR_RE matches of the head, the later of two equal
// names winning. REQUIRES: lines is not empty.
bool parse_block(const std::vector<std::string_view>& lines, ParsedElement& out);

}  // namespace qz7::osm
