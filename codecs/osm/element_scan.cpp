/*
 * Walks the lines once, cuts them into blocks and records each block either as a row of numbers or
 * as a view of its raw text. For an element block the UTF-8 check, the parse, the rendering
 * comparison and the conversion run in that order, and the first refusal sends the whole block to
 * the verbatim list. The conversion comes last because it alone appends to the shared tag,
 * reference and vocabulary lists, and it does so only after every check has passed.
 */
#include "element_scan.h"

#include <cstring>
#include <span>

#include "canonical_render.h"
#include "framework/support/utf8.h"
#include "unicode_classes.h"
#include "value_forms.h"

namespace qz7::osm {

uint32_t CountedTexts::count(std::string_view text) {
  // The size of items_ before the push becomes the new id, so the third distinct text gets id 2. A
  // text seen before keeps its id and only its count grows.
  auto [it, fresh] = index_.try_emplace(text, static_cast<uint32_t>(items_.size()));
  if (fresh) {
    items_.push_back(text);
    counts_.push_back(0);
  }
  ++counts_[it->second];
  return it->second;
}

namespace {

bool holds_nul(std::string_view s) { return std::memchr(s.data(), '\0', s.size()) != nullptr; }

// The closing text of a multi-line element opened by the stripped head s.
std::string closing_text(std::string_view s) {
  std::string_view name = s.substr(1);
  // With no space in the head, find gives npos and the whole text stays, so both "<way id=..." and
  // "<way>" end as "</way>".
  name = name.substr(0, name.find(' '));
  name = name.substr(0, name.find('>'));
  std::string close = "</";
  close.append(name).push_back('>');
  return close;
}

// The value policy: converts a rendered-equal element or refuses it.
bool convert(const ParsedElement& e, ElementScan& scan, ElementRow& row) {
  if (!e.id || !e.version || !e.ts || (e.op == OP_NODE && (!e.lat || !e.lon))) return false;
  if (!canonical_int(*e.id, row.id) || !canonical_uint(*e.version, row.version) || !canonical_timestamp(*e.ts, row.ts))
    return false;
  if (e.op == OP_NODE && (!canonical_coordinate(*e.lat, row.lat) || !canonical_coordinate(*e.lon, row.lon)))
    return false;
  for (const TagMatch& t : e.tags)
    if (holds_nul(t.key)) return false;
  // This pass only tests the references; they are converted again below, since one pushed here
  // would stay in the scan if a later one were refused.
  int64_t ref;
  for (std::string_view r : e.nds)
    if (!canonical_int(r, ref)) return false;
  for (const MemberMatch& m : e.members)
    if (!canonical_int(m.ref, ref) || holds_nul(m.role)) return false;

  // Accepted: count and store.
  row.first_tag = scan.tags.size();
  // The range start is taken before the tags are pushed: with 5 tags stored and 2 new ones, the
  // row covers entries 5 and 6.
  row.tag_count = e.tags.size();
  if (e.op == OP_WAY) {
    row.first_ref = scan.nds.size();
    row.ref_count = e.nds.size();
    for (std::string_view r : e.nds) {
      canonical_int(r, ref);
      scan.nds.push_back(ref);
    }
  } else if (e.op == OP_REL) {
    row.first_ref = scan.members.size();
    row.ref_count = e.members.size();
  }
  for (const TagMatch& t : e.tags) scan.tags.push_back({scan.keys.count(t.key), t.value});
  if (e.op == OP_REL) {
    for (const MemberMatch& m : e.members) {
      canonical_int(m.ref, ref);
      const uint8_t type = m.type == "node" ? 0 : m.type == "way" ? 1 : 2;
      scan.members.push_back({type, scan.roles.count(m.role), ref});
    }
  }
  return true;
}

}  // namespace

ElementScan scan_elements(const std::vector<std::string_view>& lines) {
  ElementScan scan;
  ParsedElement parsed;
  std::vector<std::string_view> block;
  const size_t n = lines.size();
  size_t i = 0;
  while (i < n) {
    const std::string_view line = lines[i];
    const size_t first = i;
    const std::string_view s = line.substr(lstrip_offset(line));
    if (!(s.starts_with("<node") || s.starts_with("<way") || s.starts_with("<relation"))) {
      scan.blocks.push_back({OP_VERBATIM, scan.verbatim.size()});
      scan.verbatim.push_back(line);
      ++i;
      continue;
    }
    ++i;
    if (!s.substr(0, rstrip_length(s)).ends_with("/>")) {
      const std::string close = closing_text(s);
      while (i < n) {
        // The index moves on before the test, so the closing line belongs to this block.
        const std::string_view next = lines[i++];
        if (next.substr(lstrip_offset(next)).starts_with(close)) break;
      }
    }
    block.assign(lines.begin() + static_cast<std::ptrdiff_t>(first), lines.begin() + static_cast<std::ptrdiff_t>(i));
    const std::string_view last = block.back();
    const std::string_view text(block.front().data(), static_cast<size_t>(last.data() + last.size() - block.front().data()));
    ElementRow row;
    if (valid_utf8(text) && parse_block(block, parsed) && renders_to(parsed, std::span(block)) &&
        convert(parsed, scan, row)) {
      scan.blocks.push_back({parsed.op, scan.elements.size()});
      scan.elements.push_back(row);
      continue;
    }
    scan.blocks.push_back({OP_VERBATIM, scan.verbatim.size()});
    scan.verbatim.push_back(text);
  }
  return scan;
}

}  // namespace qz7::osm
