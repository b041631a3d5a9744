// The first phase of both OSM encoders: lines into blocks, blocks checked against
// their canonical rendering, structured elements held as numbers.
//
// Grouping: a line whose text after leading white space begins with "<node", "<way"
// or "<relation" opens an element block; any other line is a verbatim block of its
// own. A head whose text without trailing white space ends with "/>" is a one-line
// block; otherwise the element name (the head text after "<", cut at the first space,
// then at the first ">") gives the closing text "</name>", and the block runs to the
// first later line that begins with it after leading white space, or to the end.
//
// An element block is stored structured only when its bytes are strict UTF-8,
// parse_block accepts it, its canonical rendering equals its lines exactly, every converted value renders back
// to its own text (id, version, timestamp, coordinates, references) with every
// number below 2^62 in magnitude, and no tag key or member role holds U+0000.
// Everything else is stored verbatim, bytes that are not UTF-8 included; no block
// is ever an error.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "codecs/osm/block_parser.h"

namespace qz7::osm {

// Texts counted in order of first appearance; a text's local id is its position.
class CountedTexts {
 public:
  uint32_t count(std::string_view text);
  const std::vector<std::string_view>& items() const { return items_; }
  const std::vector<uint64_t>& counts() const { return counts_; }

 private:
  std::vector<std::string_view> items_;
  std::vector<uint64_t> counts_;
  std::unordered_map<std::string_view, uint32_t> index_;
};

struct TagEntry {
  uint32_t key;  // local id in ElementScan::keys
  std::string_view value;
};

struct MemberEntry {
  uint8_t type;  // MEMBER_TYPE code
  uint32_t role; // local id in ElementScan::roles
  int64_t ref;
};

// One structured element; its references (nds of a way or members of a relation)
// and tags are ranges of the scan's flat lists.
struct ElementRow {
  int64_t id = 0;
  uint64_t version = 0;
  int64_t ts = 0;
  int64_t lat = 0, lon = 0;  // nodes only
  uint64_t first_ref = 0, ref_count = 0;
  uint64_t first_tag = 0, tag_count = 0;
};

struct Block {
  Opcode op;
  uint64_t index;  // into ElementScan::verbatim or ElementScan::elements
};

struct ElementScan {
  std::vector<Block> blocks;                // input order
  std::vector<std::string_view> verbatim;   // block text: its lines joined by "\n"
  std::vector<ElementRow> elements;
  std::vector<int64_t> nds;
  std::vector<MemberEntry> members;
  std::vector<TagEntry> tags;
  CountedTexts keys;   // tag keys of structured elements, counted per tag
  CountedTexts roles;  // member roles of structured relations, counted per member
};

// Scans the lines of a document. The lines must be views into one buffer, in order,
// each followed in it by "\n" except possibly the last (verbatim texts are views of
// that buffer spanning whole blocks); the buffer must outlive the result.
ElementScan scan_elements(const std::vector<std::string_view>& lines);

}  // namespace qz7::osm
