// The four line patterns of OSM XML element blocks, as linear hand-written scanners.
//
// Each scanner gives exactly what the interpreter's regular expression of the same
// pattern gives on the same text (a str pattern without flags):
//   ATTR_RE    (\w+)="([^"]*)"                          all matches, left to right
//   TAG_RE     ^    <tag k="([^"]*)" v="([^"]*)"/>$
//   ND_RE      ^    <nd ref="(\d+)"/>$
//   MEMBER_RE  ^    <member type="(node|way|relation)" ref="(\d+)" role="([^"]*)"/>$
// \w and \d are Unicode classes (unicode_classes.h); "$" matches at the end of the
// text or before one "\n" that ends it. Texts are UTF-8 (encoded surrogates allowed);
// every result is a view into the line. No scanner backtracks: each reads the line once.
#pragma once

#include <string_view>
#include <vector>

namespace qz7::osm {

// One match of ATTR_RE: the name run and the quoted value.
struct Attribute {
  std::string_view name;
  std::string_view value;
};

// Appends every non-overlapping match of ATTR_RE in line, left to right.
void find_attributes(std::string_view line, std::vector<Attribute>& out);

// The groups of a TAG_RE match.
struct TagMatch {
  std::string_view key;
  std::string_view value;
};
bool match_tag_line(std::string_view line, TagMatch& out);

// The digit run (group 1) of an ND_RE match.
bool match_nd_line(std::string_view line, std::string_view& ref_digits);

// The groups of a MEMBER_RE match.
struct MemberMatch {
  std::string_view type;
  std::string_view ref;  // digits of any script, as written
  std::string_view role;
};
bool match_member_line(std::string_view line, MemberMatch& out);

}  // namespace qz7::osm
