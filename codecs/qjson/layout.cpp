/*
 * Reads and writes the small header streams of the qjson layout: the meta record, lists of
 * length-prefixed texts and, through the columnar grid parser, the index. write_meta and
 * parse_meta mirror each other field by field, so a change to one needs the same change in the
 * other. Column names come from the path record inside the meta when it has one, else from the
 * separate paths stream. The last two functions bridge to the columnar code, one restating a meta
 * in another field order, the other renaming error messages.
 */
#include "codecs/qjson/layout.h"

#include <utility>

#include "codecs/json_common/canonical.h"
#include "framework/support/errors.h"

namespace qz7::qjson {

Meta parse_meta(std::string_view meta) {
  Meta m;
  size_t p = 0;
  if (!qcolumnar::read_meta_head(meta, p, m.nlines, m.trailing)) throw IndexError("index out of range");
  m.ncols = read_varint128(meta, p);
  m.rg = read_varint128(meta, p);
  m.n_struct = read_varint128(meta, p);
  m.nrg = read_varint128(meta, p);
  // As strict as the columnar meta: a type for every column, then nothing or the path
  // record,
  // so bytes that are no meta (a payload read under the wrong backend) are refused.
  if (m.ncols > meta.size() - p) throw ValueError("qjson meta: column-type table truncated");
  // The bound check above was made on the 128-bit count, so narrowing ncols to size_t here loses
  // nothing.
  const auto* types = reinterpret_cast<const uint8_t*>(meta.data()) + p;
  m.coltypes.assign(types, types + static_cast<size_t>(m.ncols));
  const std::string_view rest = meta.substr(p + static_cast<size_t>(m.ncols));
  // A meta that ends after its types is valid: paths stays unset, and column_names then turns to
  // the paths stream.
  if (rest.empty()) return m;
  if (rest.substr(0, PATHS_TAG.size()) != PATHS_TAG) throw ValueError("qjson meta: unknown record after the column types");
  // Every path takes at least its length byte: the count cannot outgrow the record.
  size_t q = PATHS_TAG.size();
  // The record has the form write_texts gives, but is read more strictly than by parse_texts: a
  // text cut short or bytes left over are refused. For two columns "a" and "bc" it must hold count
  // 2, length 1, "a", length 2, "bc" and then end.
  if (read_varint128(rest, q) != m.ncols) throw ValueError("qjson meta: damaged path record");
  std::vector<std::string> paths;
  for (u128 c = 0; c < m.ncols; ++c) {
    const u128 len = read_varint128(rest, q);
    if (len > rest.size() - q) throw ValueError("qjson meta: damaged path record");
    paths.emplace_back(rest.substr(q, static_cast<size_t>(len)));
    q += static_cast<size_t>(len);
  }
  if (q != rest.size()) throw ValueError("qjson meta: damaged path record");
  m.paths = std::move(paths);
  return m;
}

// coltypes must hold exactly ncols bytes, since the reader takes that many and treats whatever
// follows as the path record. With a null paths the meta ends at the types.
std::string write_meta(uint64_t nlines, bool trailing, uint64_t ncols, uint64_t rg, uint64_t n_struct, uint64_t nrg,
                       const std::vector<uint8_t>& coltypes, const std::vector<std::string>* paths) {
  std::string out;
  qcolumnar::write_meta_head(out, nlines, trailing);
  put_varint(out, ncols);
  put_varint(out, rg);
  put_varint(out, n_struct);
  put_varint(out, nrg);
  out.append(reinterpret_cast<const char*>(coltypes.data()), coltypes.size());
  if (paths) {
    out.append(PATHS_TAG);
    out.append(write_texts(*paths));
  }
  return out;
}

// Without a path record and with an empty stream the result is empty, not ncols long, so check its
// size before indexing by column. The empty case returns early because parse_texts needs at least
// a count.
std::vector<std::string> column_names(const Meta& meta, std::string_view paths_stream) {
  if (meta.paths) return *meta.paths;
  std::vector<std::string> names;
  if (paths_stream.empty()) return names;
  for (std::string_view n : parse_texts(paths_stream)) names.emplace_back(n);
  return names;
}

// Turns a key as spelled between its JSON quotes into the text it stands for: a\"b becomes a"b. A
// key with no backslash is returned as it is; the others are put back in quotes, which the literal
// reader expects. If that reader refuses the key, the written spelling is returned instead.
std::string key_text(std::string_view written) {
  if (written.find('\\') == std::string_view::npos) return std::string(written);
  std::string quoted, scratch;
  quoted.reserve(written.size() + 2);
  quoted.append(1, '"').append(written).append(1, '"');
  json::LiteralError err;
  if (!json::read_string_literal_utf8(quoted, scratch, err)) return std::string(written);
  return scratch;
}

std::vector<std::string> record_names(const Meta& meta, std::string_view paths_stream) {
  std::vector<std::string> names = column_names(meta, paths_stream);
  for (std::string& name : names) name = key_text(name);
  return names;
}

// The results are views into data, which must outlive them. Bytes after the last text are ignored.
std::vector<std::string_view> parse_texts(std::string_view data) {
  std::vector<std::string_view> out;
  size_t p = 0;
  const u128 count = read_varint128(data, p);
  // Every text but a last one cut short needs at least its length byte, so the count
  // runs into "truncated varint" long before it could exhaust memory.
  for (u128 i = 0; i < count; ++i) {
    const u128 len = read_varint128(data, p);
    const size_t room = data.size() - p;
    // A last text may be shorter than its stated length: count 1, length 5 and "abc" gives "abc".
    // With count 2 the same bytes throw.
    const size_t take = len < room ? static_cast<size_t>(len) : room;
    out.push_back(data.substr(p, take));
    p += take;
    if (take < len) {
      // The position moves past the end: any further text fails to read its length.
      if (i + 1 < count) throw ValueError("truncated varint");
      break;
    }
  }
  return out;
}

namespace {

template <typename Texts>
std::string write_texts_of(const Texts& texts) {
  std::string out;
  put_varint(out, static_cast<uint64_t>(texts.size()));
  for (const auto& t : texts) {
    put_varint(out, static_cast<uint64_t>(t.size()));
    out.append(t);
  }
  return out;
}

}  // namespace

std::string write_texts(const std::vector<std::string_view>& texts) { return write_texts_of(texts); }
std::string write_texts(const std::vector<std::string>& texts) { return write_texts_of(texts); }

std::vector<IndexEntry> parse_index(std::string_view index, u128 nrg, u128 ncols, const std::vector<uint8_t>& coltypes) {
  return qcolumnar::parse_index_grid(index, nrg, ncols, coltypes, "qjson");
}

// Expects a Meta from parse_meta, where coltypes has ncols entries, as the column count is taken
// from its size. The path record is left out.
std::string columnar_meta(const Meta& m) {
  std::string out;
  put_varint(out, m.nlines);
  out.push_back(static_cast<char>(m.trailing));
  put_varint(out, uint64_t{1});
  out.push_back(',');
  put_varint(out, static_cast<uint64_t>(m.coltypes.size()));
  put_varint(out, m.rg);
  put_varint(out, m.n_struct);
  put_varint(out, m.nrg);
  out.append(reinterpret_cast<const char*>(m.coltypes.data()), m.coltypes.size());
  return out;
}

// Only a prefix at the very start is replaced: "qcolumnar index: x" becomes "qjson index: x",
// while "truncated varint" passes unchanged. No message can match both prefixes, so their order is
// free.
std::string own_message(std::string_view msg) {
  constexpr std::pair<std::string_view, std::string_view> kPrefixes[] = {{"qcolumnar: ", "qjson: "},
                                                                        {"qcolumnar index: ", "qjson index: "}};
  for (const auto& [from, to] : kPrefixes) {
    if (msg.substr(0, from.size()) == from) return std::string(to) + std::string(msg.substr(from.size()));
  }
  return std::string(msg);
}

}  // namespace qz7::qjson
