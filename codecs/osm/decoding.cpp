/*
 * Rebuilds document text from decoded numbers and texts. The add functions format one element as
 * canonical lines and send them to a DecodeOutput, which checks its size ceiling before each
 * append. The other helpers guard the way in, covering byte slices, vocabulary ids, member codes
 * and UTF-8. Failures are thrown, and lines appended before one stay in the output.
 */
#include "decoding.h"

#include "block_parser.h"
#include "canonical_render.h"
#include "framework/support/errors.h"
#include "framework/support/utf8.h"
#include "osm_errors.h"

namespace qz7::osm {

void DecodeOutput::append(std::string_view s) {
  // Comparing with the room left avoids a sum that could wrap. With a ceiling of 10 and 8 bytes
  // held, 2 more fit and 3 throw.
  if (s.size() > max_ - text_.size()) throw OutputLimitError("decoded output exceeds the decode ceiling");
  text_.append(s);
}

// The newline goes before every block but the first, so none trails until finish adds it. A flag
// is used rather than a test for empty text, because an empty first block must still be followed
// by a separator.
void DecodeOutput::begin_block() {
  if (!first_) append("\n");
  first_ = false;
}

void DecodeOutput::finish(bool trailing_nl) {
  if (trailing_nl) append("\n");
}

std::string_view StreamCursor::bytes(u128 n) {
  const size_t avail = pos_ < data_.size() ? data_.size() - pos_ : 0;
  // A read past the end is cut short, not refused: with 10 bytes, pos_ 8 and n 5 it returns 2
  // bytes.
  const std::string_view out = data_.substr(pos_ < data_.size() ? pos_ : data_.size(), n < avail ? static_cast<size_t>(n) : avail);
  // The position still moves by the full n, to 13 in that case, so later reads come back empty. It
  // stops at SIZE_MAX instead of wrapping to the start.
  pos_ = n >= static_cast<u128>(SIZE_MAX - pos_) ? SIZE_MAX : pos_ + static_cast<size_t>(n);
  return out;
}

std::string_view vocab_entry(const std::vector<std::string_view>& vocab, u128 id) {
  // Compared at 128 bits before narrowing; otherwise an id of 2^64 would turn into 0 and pick the
  // first entry.
  if (id >= vocab.size()) throw IndexError("list index out of range");
  return vocab[static_cast<size_t>(id)];
}

uint8_t member_type(u128 code) {
  if (code > 2) throw MemberTypeError(code);
  return static_cast<uint8_t>(code);
}

std::string_view checked_text(std::string_view bytes) {
  if (!valid_utf8(bytes)) throw Utf8Error(std::string(bytes));
  return bytes;
}

namespace {

struct HeadTexts {
  // A 128-bit integer takes at most 39 digits and a sign, which 48 characters hold.
  char id[48], version[48], ts[24];
  size_t id_len, version_len, ts_len;
  HeadTexts(i128 id_v, u128 version_v, i128 ts_v) {
    if (ts_v < INT64_MIN || ts_v > INT64_MAX) throw ValueError("timestamp out of range");
    ts_len = format_timestamp(ts, ts_v);
    id_len = format_int(id, id_v);
    version_len = format_uint(version, version_v);
  }
  // The views point into this object's own buffers, so it must outlive their use.
  std::string_view id_text() const { return {id, id_len}; }
  std::string_view version_text() const { return {version, version_len}; }
  std::string_view ts_text() const { return {ts, ts_len}; }
};

// Appends one line (after its "\n") built by fill, so no element grows past the
// output limit before it is checked.
template <class Fill>
void add_line(DecodeOutput& out, Fill&& fill) {
  thread_local std::string line;
  line.clear();
  line.push_back('\n');
  fill(line);
  out.append(line);
}

void add_tags_and_close(DecodeOutput& out, std::span<const DecodedTag> tags, Opcode op) {
  for (const DecodedTag& t : tags) add_line(out, [&](std::string& l) { append_tag_line(l, t.key, t.value); });
  add_line(out, [&](std::string& l) { l.append(closing_line(op)); });
}

}  // namespace

void add_node(DecodeOutput& out, i128 id, u128 version, i128 ts, i128 lat, i128 lon, std::span<const DecodedTag> tags) {
  // Built before anything is appended, so a timestamp out of range throws with the output
  // unchanged.
  const HeadTexts head(id, version, ts);
  char lat_text[64], lon_text[64];
  const size_t lat_len = format_coordinate(lat_text, lat);
  const size_t lon_len = format_coordinate(lon_text, lon);
  thread_local std::string line;
  line.clear();
  append_node_head(line, head.id_text(), head.version_text(), head.ts_text(), {lat_text, lat_len}, {lon_text, lon_len});
  line.append(tags.empty() ? "/>" : ">");
  out.add_block(line);
  if (!tags.empty()) add_tags_and_close(out, tags, OP_NODE);
}

void add_way(DecodeOutput& out, i128 id, u128 version, i128 ts, std::span<const i128> nds,
             std::span<const DecodedTag> tags) {
  const HeadTexts head(id, version, ts);
  thread_local std::string line;
  line.clear();
  append_way_head(line, head.id_text(), head.version_text(), head.ts_text());
  const bool empty = nds.empty() && tags.empty();
  line.append(empty ? "/>" : ">");
  out.add_block(line);
  if (empty) return;
  char ref[48];
  // format_int fills ref and returns the length; the text is copied into the line before the next
  // pass overwrites ref.
  for (i128 r : nds) add_line(out, [&](std::string& l) { append_nd_line(l, {ref, format_int(ref, r)}); });
  add_tags_and_close(out, tags, OP_WAY);
}

void add_relation(DecodeOutput& out, i128 id, u128 version, i128 ts, std::span<const DecodedMember> members,
                  std::span<const DecodedTag> tags) {
  const HeadTexts head(id, version, ts);
  thread_local std::string line;
  line.clear();
  append_relation_head(line, head.id_text(), head.version_text(), head.ts_text());
  const bool empty = members.empty() && tags.empty();
  line.append(empty ? "/>" : ">");
  out.add_block(line);
  if (empty) return;
  char ref[48];
  for (const DecodedMember& m : members) {
    add_line(out, [&](std::string& l) {
      // m.type indexes three names without a check, so it must be 0 to 2, as member_type ensures
      // for the codes it returns.
      append_member_line(l, kMemberTypeNames[m.type], {ref, format_int(ref, m.ref)}, m.role);
    });
  }
  add_tags_and_close(out, tags, OP_REL);
}

}  // namespace qz7::osm
