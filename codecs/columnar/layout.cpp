/*
 * Writes and reads the head of "meta", and supplies the bounded reader and the Coverage writer
 * used around it. write_meta and read_meta are mirror images: a field added, moved or widened in
 * one must change in the other. The writer checks nothing, while the reader tests each code before
 * casting it to an enum or using it as an index. read_meta leaves the reader just past the last
 * descriptor, where the side information starts.
 */
#include "layout.h"

#include <string>

#include "framework/support/errors.h"
#include "framework/support/varint.h"

namespace qz7::columnar {

void corrupt(std::string_view what) {
  throw ValueError("corrupt columnar data: " + std::string(what));
}

void ByteReader::fail(const char* what) const {
  corrupt(std::string(what) + " in stream " + name_);
}

uint8_t ByteReader::byte() {
  if (pos_ >= data_.size()) fail("unexpected end");
  return static_cast<uint8_t>(data_[pos_++]);
}

// Decodes into 128 bits so that a value beyond 64 bits is seen and refused rather than cut.
uint64_t ByteReader::varint() {
  u128 v = 0;
  switch (get_varint(data_, pos_, v)) {
    case VarintStatus::ok:
      break;
    // No break is needed here or below, because fail never returns.
    case VarintStatus::truncated:
      fail("truncated varint");
    case VarintStatus::too_long:
      fail("varint too long");
  }
  if (v > UINT64_MAX) fail("value out of range");
  return static_cast<uint64_t>(v);
}

// The length is checked once, before any byte is consumed. Width 0 gives 0; above 8 the leading
// bytes would be shifted out, and read_meta refuses such widths.
uint64_t ByteReader::fixed(unsigned width) {
  if (remaining() < width) fail("unexpected end");
  uint64_t v = 0;
  for (unsigned i = 0; i < width; ++i) v = (v << 8) | static_cast<uint8_t>(data_[pos_++]);
  return v;
}

void ByteReader::expect_end() const {
  if (!done()) fail("trailing bytes");
}

namespace {

void put_byte(std::string& out, unsigned b) { out.push_back(static_cast<char>(b)); }

// Decides for both the writer and the reader whether a parent index is present. It looks at kind,
// coding and predictor, so the parent has to come after them in a descriptor.
bool has_parent(const ColumnDescriptor& s) {
  if (s.kind == Kind::vocab) return s.coding == VocabCoding::context;
  if (is_numeric(s.kind))
    return s.predictor == Predictor::same_row || s.predictor == Predictor::previous_row ||
           s.predictor == Predictor::context;
  return false;
}

}  // namespace

void write_meta(std::string& out, const Meta& meta) {
  put_byte(out, kVersion);
  put_byte(out, static_cast<uint8_t>(meta.delimiter));
  put_byte(out, meta.flags);
  put_varint(out, meta.size);
  // The checksum goes out least significant byte first, unlike the big-endian numeric codes:
  // 0x11223344 becomes 44 33 22 11.
  for (int i = 0; i < 4; ++i) put_byte(out, (meta.crc >> (8 * i)) & 0xFF);
  put_varint(out, meta.lines);
  put_varint(out, meta.usual_cells);
  put_varint(out, meta.columns);
  for (const auto& s : meta.descriptors) {
    put_varint(out, uint64_t{s.index});
    put_byte(out, static_cast<uint8_t>(s.kind));
    put_byte(out, static_cast<uint8_t>(s.quotes));
    if (s.kind == Kind::vocab) {
      put_varint(out, s.vocab_size);
      put_byte(out, static_cast<uint8_t>(s.coding));
    } else if (is_numeric(s.kind)) {
      put_byte(out, static_cast<uint8_t>(s.predictor));
      put_byte(out, s.width);
      put_byte(out, s.forms ? 1 : 0);
      put_byte(out, s.pow10);
      if (s.kind == Kind::decimal) {
        put_byte(out, s.decimal.scale);
        put_byte(out, s.decimal.trim);
        put_byte(out, s.decimal.width);
      } else if (s.kind == Kind::binary32) {
        put_byte(out, s.binary32.precision);
        put_byte(out, s.binary32.scale);
      } else {
        put_byte(out, s.date.time ? 1 : 0);
        put_byte(out, static_cast<uint8_t>(s.date.date_sep));
        put_byte(out, static_cast<uint8_t>(s.date.time_sep));
        put_byte(out, s.date.frac);
        put_byte(out, static_cast<uint8_t>(s.date.zone));
        put_varint(out, uint64_t{s.date.offset});
      }
      put_varint(out, uint64_t{s.prefix.size()});
      out += s.prefix;
      put_varint(out, uint64_t{s.suffix.size()});
      out += s.suffix;
    }
    if (has_parent(s)) put_varint(out, uint64_t{s.parent});
  }
}

Meta read_meta(ByteReader& r, uint64_t budget) {
  Meta m;
  if (r.byte() != kVersion) corrupt("unknown version");
  m.delimiter = static_cast<char>(r.byte());
  m.flags = r.byte();
  // Any bit outside the three known flags is refused, so a new flag must be added to this mask
  // too.
  if (m.flags & ~(kFlagQuoteAware | kFlagTrailingNl | kFlagCrDefault)) corrupt("unknown flags");
  m.size = r.varint();
  for (int i = 0; i < 4; ++i) m.crc |= uint32_t{r.byte()} << (8 * i);
  m.lines = r.varint();
  if (m.lines > budget) corrupt("line count out of range");
  m.usual_cells = r.varint();
  m.columns = r.varint();
  if (m.columns > kMaxCells || m.usual_cells == 0 || (m.columns && m.usual_cells > m.columns))
    corrupt("column count out of range");
  // Every descriptor takes at least three bytes.
  if (m.columns > r.remaining()) corrupt("column count out of range");
  // Both vectors are indexed by column index, not by place in the descriptor list. Their size is
  // already bounded by the checks above.
  std::vector<uint8_t> seen(m.columns, 0);
  std::vector<uint8_t> kind_of(m.columns, 0);
  m.descriptors.reserve(m.columns);
  for (uint64_t i = 0; i < m.columns; ++i) {
    ColumnDescriptor s;
    const uint64_t index = r.varint();
    // Since exactly m.columns descriptors are read and no index may repeat, every column ends up
    // described once.
    if (index >= m.columns || seen[index]) corrupt("bad column index");
    s.index = static_cast<uint32_t>(index);
    const uint8_t kind = r.byte();
    // The range check relies on datetime being the last enumerator; a kind added after it needs a
    // new bound. The same holds for the other enum checks below.
    if (kind > static_cast<uint8_t>(Kind::datetime)) corrupt("unknown column kind");
    s.kind = static_cast<Kind>(kind);
    const uint8_t quotes = r.byte();
    if (quotes > static_cast<uint8_t>(QuoteMode::all_but_listed)) corrupt("unknown quote mode");
    s.quotes = static_cast<QuoteMode>(quotes);
    if (s.kind == Kind::vocab) {
      s.vocab_size = r.varint();
      const uint8_t coding = r.byte();
      if (coding > static_cast<uint8_t>(VocabCoding::context)) corrupt("unknown vocabulary coding");
      s.coding = static_cast<VocabCoding>(coding);
    } else if (is_numeric(s.kind)) {
      const uint8_t pred = r.byte();
      if (pred > static_cast<uint8_t>(Predictor::context)) corrupt("unknown predictor");
      s.predictor = static_cast<Predictor>(pred);
      s.width = r.byte();
      const uint8_t forms = r.byte();
      s.pow10 = r.byte();
      if (s.width > 8 || forms > 1 || s.pow10 > kMaxScale) corrupt("bad numeric column");
      s.forms = forms == 1;
      if (s.kind == Kind::decimal) {
        s.decimal.scale = r.byte();
        s.decimal.trim = r.byte();
        s.decimal.width = r.byte();
        // Trim 2 keeps at least one digit after the point, which a scale of 0 cannot provide. The
        // padded width may reach 18 + 31 = 49.
        if (s.decimal.scale > kMaxScale || s.decimal.trim > 2 || (s.decimal.trim == 2 && s.decimal.scale == 0) ||
            s.decimal.width > kMaxScale + kMaxPad)
          corrupt("bad decimal column");
      } else if (s.kind == Kind::binary32) {
        s.binary32.precision = r.byte();
        s.binary32.scale = r.byte();
        if (s.binary32.precision > kMaxScale || s.binary32.scale > kMaxScale) corrupt("bad float column");
      } else {
        const uint8_t f = r.byte();
        s.date.date_sep = static_cast<char>(r.byte());
        s.date.time_sep = static_cast<char>(r.byte());
        s.date.frac = r.byte();
        const uint8_t zone = r.byte();
        const uint64_t offset = r.varint();
        s.date.time = f & 1;
        // Without a time part there can be no zone and no fraction digits. Offset codes stop at
        // 2879, one below kOffsetCodes.
        if (f > 1 || s.date.frac > 6 || zone > static_cast<uint8_t>(Zone::hh) || offset >= kOffsetCodes ||
            (!s.date.time && (zone || s.date.frac)))
          corrupt("bad date column");
        s.date.zone = static_cast<Zone>(zone);
        s.date.offset = static_cast<uint32_t>(offset);
      }
      for (std::string* affix : {&s.prefix, &s.suffix}) {
        const uint64_t n = r.varint();
        // Checked before the loop, so an affix never grows past 32 bytes.
        if (n > kMaxAffix) corrupt("bad affix");
        for (uint64_t k = 0; k < n; ++k) affix->push_back(static_cast<char>(r.byte()));
      }
    }
    if (has_parent(s)) {
      const uint64_t parent = r.varint();
      // The parent must already be decoded: it stands earlier in this list.
      if (parent >= m.columns || !seen[parent]) corrupt("bad parent column");
      s.parent = static_cast<uint32_t>(parent);
      const auto pk = static_cast<Kind>(kind_of[parent]);
      // Context coding and context prediction look up the parent's vocabulary item, so they need a
      // vocab parent; the row-based predictors need a numeric value to guess from.
      const bool wants_vocab = s.kind == Kind::vocab || s.predictor == Predictor::context;
      if (wants_vocab ? pk != Kind::vocab : !is_numeric(pk)) corrupt("bad parent column");
    }
    // Marked only after the parent check, so a column cannot name itself as parent.
    seen[index] = 1;
    kind_of[index] = static_cast<uint8_t>(s.kind);
    m.descriptors.push_back(s);
  }
  return m;
}

// Neither the number of codes nor byte_codes is stored, so the reader must know both. With
// byte_codes set, each code must fit in a byte. An empty vector is written as none.
void put_coverage(std::string& out, const std::vector<uint32_t>& codes, bool byte_codes) {
  size_t nonzero = 0;
  for (uint32_t c : codes) nonzero += c != 0;
  if (nonzero == 0) {
    put_byte(out, static_cast<uint8_t>(Coverage::none));
    return;
  }
  auto put_code = [&](uint32_t c) {
    if (byte_codes) {
      put_byte(out, c);
    } else {
      put_varint(out, uint64_t{c});
    }
  };
  // Listing is used up to a quarter of the entries: of 8 codes, 2 that are not 0 are listed, while
  // 3 make it write all 8.
  if (nonzero * 4 > codes.size()) {
    put_byte(out, static_cast<uint8_t>(Coverage::every));
    for (uint32_t c : codes) put_code(c);
    return;
  }
  put_byte(out, static_cast<uint8_t>(Coverage::listed));
  put_varint(out, uint64_t{nonzero});
  uint64_t next = 0;
  for (uint64_t i = 0; i < codes.size(); ++i) {
    if (!codes[i]) continue;
    // The gap counts the zeros skipped since the last listed entry. Codes 0, 0, 5, 0, 0, 0, 0, 0
    // give count 1, gap 2, code 5.
    put_varint(out, i - next);
    put_code(codes[i]);
    next = i + 1;
  }
}

}  // namespace qz7::columnar
