// The canonical rendering of OSM elements: the exact lines the builders write.
//
//   node head      '  <node id="{id}" version="{version}" timestamp="{ts}" lat="{lat}" lon="{lon}"'
//   way head       '  <way id="{id}" version="{version}" timestamp="{ts}"'
//   relation head  '  <relation id="{id}" version="{version}" timestamp="{ts}"'
//   tag line       '    <tag k="{key}" v="{value}"/>'
//   nd line        '    <nd ref="{ref}"/>'
//   member line    '    <member type="{type}" ref="{ref}" role="{role}"/>'
//   closing line   '  </node>', '  </way>', '  </relation>'
//
// An element without child lines is its head followed by "/>"; otherwise the head is
// followed by ">", then the nd or member lines, then the tag lines, then the closing
// line. Field texts are placed unchanged: nothing is escaped. Every function appends
// to out and never reads past the views it is given.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/osm/block_parser.h"

namespace qz7::osm {

// The text of an absent head field, as the builders write it.
inline constexpr std::string_view kNoneText = "None";

void append_node_head(std::string& out, std::string_view id, std::string_view version, std::string_view ts,
                      std::string_view lat, std::string_view lon);
void append_way_head(std::string& out, std::string_view id, std::string_view version, std::string_view ts);
void append_relation_head(std::string& out, std::string_view id, std::string_view version, std::string_view ts);
void append_tag_line(std::string& out, std::string_view key, std::string_view value);
void append_nd_line(std::string& out, std::string_view ref);
void append_member_line(std::string& out, std::string_view type, std::string_view ref, std::string_view role);
std::string_view closing_line(Opcode op);

// The decimal text of a reference as the builders write its integer: digits of any
// script by value, without leading zeros. Returns digits itself when it already is
// that text, else writes the text into scratch and returns a view of it.
std::string_view canonical_decimal(std::string_view digits, std::string& scratch);

// True when the canonical rendering of a parsed element equals block, line for line
// and byte for byte (what the encoders' re-render check asks).
bool renders_to(const ParsedElement& e, std::span<const std::string_view> block);

}  // namespace qz7::osm
