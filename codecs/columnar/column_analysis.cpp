#include "column_analysis.h"

#include <algorithm>
#include <map>
#include <string>

#include "codecs/columnar/cell_formats.h"
#include "codecs/columnar/text_index.h"
#include "codecs/columnar/value_format.h"
#include "framework/support/interrupt.h"

namespace qz7::columnar {

VocabCells analyze_vocab(const TableColumn& column) {
  VocabCells v;
  TextIndex index;
  v.ids.reserve(column.cells.size());
  StopCheck stop;
  for (std::string_view cell : column.cells) {
    stop();
    const uint32_t id = index.intern(cell);
    if (id == v.counts.size()) {
      v.counts.push_back(0);
      v.text_bytes += cell.size();
    }
    ++v.counts[id];
    v.ids.push_back(id);
  }
  v.distinct = index.items();
  return v;
}

namespace {

struct Parsed {
  DecimalText d;
  bool ok = false;
};

// Scale that lets the most cells be written as normalised values below 10^18
// (the smallest such scale on ties).
unsigned choose_scale(const std::vector<Parsed>& parsed) {
  size_t hist[kMaxScale + 1][kMaxScale + 2] = {};
  for (const auto& p : parsed)
    if (p.ok) ++hist[p.d.scale][decimal_digits(p.d.mantissa)];
  unsigned best = 0;
  size_t best_fit = 0;
  for (unsigned S = 0; S <= kMaxScale; ++S) {
    size_t fit = 0;
    for (unsigned s = 0; s <= S; ++s)
      for (unsigned d = 1; d + (S - s) <= kMaxScale; ++d) fit += hist[s][d];
    if (fit > best_fit) {
      best_fit = fit;
      best = S;
    }
  }
  return best;
}

// Fills forms and values of a decimal column whose scale is chosen.
void decimal_cells(const std::vector<std::string_view>& cells, const std::vector<Parsed>& parsed, NumericCells& out) {
  DecimalFormat& f = out.format.decimal;
  const unsigned S = f.scale;
  // Which trimming and which zero padding fit most cells.
  size_t trim_hits[3] = {};
  size_t pad_hist[kMaxScale + kMaxPad + 2] = {};
  auto fits = [&](const DecimalText& d) {
    return d.scale <= S && decimal_digits(d.mantissa) + (S - d.scale) <= kMaxScale;
  };
  StopCheck stop;
  for (const auto& p : parsed) {
    stop();
    if (!p.ok || !fits(p.d)) continue;
    const uint64_t a = p.d.mantissa * kPow10[S - p.d.scale];
    for (uint8_t t = 0; t < 3; ++t) {
      if (t == 2 && S == 0) continue;
      DecimalFormat g{static_cast<uint8_t>(S), t, 0};
      unsigned s, ip;
      predicted_decimal_form(g, a, s, ip);
      trim_hits[t] += s == p.d.scale;
    }
    if (p.d.int_digits > min_int_digits(p.d.mantissa, p.d.scale)) ++pad_hist[p.d.int_digits];
  }
  f.trim = 0;
  for (uint8_t t = 1; t < 3; ++t)
    if (trim_hits[t] > trim_hits[f.trim]) f.trim = t;
  const size_t* widest = std::max_element(std::begin(pad_hist), std::end(pad_hist));
  if (*widest) {
    const auto w = static_cast<uint8_t>(widest - std::begin(pad_hist));
    size_t with = 0, without = 0;
    for (const auto& p : parsed) {
      stop();
      if (!p.ok || !fits(p.d)) continue;
      const unsigned minimal = min_int_digits(p.d.mantissa, p.d.scale);
      with += p.d.int_digits == std::max<unsigned>(w, minimal);
      without += p.d.int_digits == minimal;
    }
    if (with > without) f.width = w;
  }
  size_t i = 0;
  for (const auto& p : parsed) {
    stop();
    std::string_view cell = cells[i++];
    if (cell.empty()) {
      out.forms.push_back(kFormEmpty);
    } else if (!p.ok || !fits(p.d)) {
      out.forms.push_back(kFormVerbatim);
      out.verbatim.push_back(cell);
    } else {
      const uint64_t a = p.d.mantissa * kPow10[S - p.d.scale];
      unsigned s, ip;
      predicted_decimal_form(f, a, s, ip);
      if (s == p.d.scale && ip == p.d.int_digits) {
        out.forms.push_back(kFormDefault);
      } else {
        const unsigned extra = p.d.int_digits - min_int_digits(p.d.mantissa, p.d.scale);
        out.forms.push_back(kFormExplicit + p.d.scale * 32 + extra);
      }
      out.values.push_back(p.d.neg ? -static_cast<int64_t>(a) : static_cast<int64_t>(a));
    }
  }
}

// True when the column's fixed-scale decimals look printed from single-precision
// floats with a shorter exact form; fills the cells then.
bool binary32_cells(const std::vector<std::string_view>& cells, const std::vector<std::string_view>& texts,
                    const std::vector<Parsed>& parsed, NumericCells& out) {
  const unsigned P = out.format.decimal.scale;
  if (out.format.decimal.trim != 0 || P < 3) return false;
  size_t tried = 0, hits = 0;
  unsigned widest = 0;
  DecimalText sh;
  for (size_t i = 0; i < parsed.size() && tried < 64; ++i) {
    if (!parsed[i].ok) continue;
    ++tried;
    if (binary32_shortest(texts[i], parsed[i].d, P, sh)) {
      ++hits;
      widest = std::max<unsigned>(widest, sh.scale);
    }
  }
  if (tried == 0 || hits * 10 < tried * 9 || widest + 2 > P) return false;
  std::vector<Parsed> shortest(parsed.size());
  unsigned S = 0;
  StopCheck stop;
  for (size_t i = 0; i < parsed.size(); ++i) {
    stop();
    if (!parsed[i].ok) continue;
    Parsed& q = shortest[i];
    q.ok = binary32_shortest(texts[i], parsed[i].d, P, q.d);
    if (q.ok) S = std::max<unsigned>(S, q.d.scale);
  }
  out.format.kind = Kind::binary32;
  out.format.binary32 = {static_cast<uint8_t>(P), static_cast<uint8_t>(S)};
  for (size_t i = 0; i < parsed.size(); ++i) {
    stop();
    const Parsed& q = shortest[i];
    if (cells[i].empty()) {
      out.forms.push_back(kFormEmpty);
    } else if (!q.ok || decimal_digits(q.d.mantissa) + (S - q.d.scale) > kMaxScale) {
      out.forms.push_back(kFormVerbatim);
      out.verbatim.push_back(cells[i]);
    } else {
      const uint64_t a = q.d.mantissa * kPow10[S - q.d.scale];
      out.forms.push_back(kFormDefault);
      out.values.push_back(q.d.neg ? -static_cast<int64_t>(a) : static_cast<int64_t>(a));
    }
  }
  return true;
}

void datetime_cells(const std::vector<std::string_view>& cells, const std::vector<std::string_view>& texts,
                    NumericCells& out) {
  StopCheck stop;
  for (size_t i = 0; i < cells.size(); ++i) {
    stop();
    const std::string_view cell = cells[i];
    int64_t v;
    uint32_t offset;
    if (cell.empty()) {
      out.forms.push_back(kFormEmpty);
    } else if (parse_datetime(texts[i], out.format.date, v, offset)) {
      out.forms.push_back(offset == out.format.date.offset ? kFormDefault : kFormExplicit + offset);
      out.values.push_back(v);
    } else {
      out.forms.push_back(kFormVerbatim);
      out.verbatim.push_back(cell);
    }
  }
}

// Divides the values by the largest power of ten they all share.
void factor_out_pow10(NumericCells& out) {
  unsigned common = kMaxScale;
  bool any = false;
  for (int64_t v : out.values) {
    if (v == 0) continue;
    any = true;
    const uint64_t a = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    while (common > 0 && a % kPow10[common] != 0) --common;
    if (common == 0) break;
  }
  if (!any || common == 0) return;
  out.format.pow10 = static_cast<uint8_t>(common);
  const auto unit = static_cast<int64_t>(kPow10[common]);
  for (int64_t& v : out.values) v /= unit;
}

// Turns every value cell whose rendering differs from its text into a verbatim cell,
// so that no choice above can cost a byte of the input. Single-precision cells were
// proven by binary32_shortest already (the decimal form only gained zeros since).
void keep_only_exact(const std::vector<std::string_view>& cells, NumericCells& out) {
  std::vector<int64_t> values;
  std::vector<std::string_view> verbatim;
  values.reserve(out.values.size());
  std::string text;
  size_t vi = 0, xi = 0;
  StopCheck stop;
  for (size_t i = 0; i < out.forms.size(); ++i) {
    stop();
    uint32_t& f = out.forms[i];
    if (f == kFormEmpty) continue;
    if (f == kFormVerbatim) {
      verbatim.push_back(out.verbatim[xi++]);
      continue;
    }
    const int64_t v = out.values[vi++];
    text.clear();
    if (out.format.kind == Kind::binary32 ||
        (render_value(text, out.format, v, f) && text == cells[i])) {
      values.push_back(v);
    } else {
      f = kFormVerbatim;
      verbatim.push_back(cells[i]);
    }
  }
  out.values = std::move(values);
  out.verbatim = std::move(verbatim);
}


// Analysis of cells whose parseable parts are texts (the cells without the
// column's affixes; a cell without them has a text that parses as nothing).
NumericCells analyze_texts(const std::vector<std::string_view>& cells, const std::vector<std::string_view>& texts,
                           const std::string& prefix, const std::string& suffix) {
  NumericCells out;
  std::vector<Parsed> parsed(cells.size());
  size_t nonempty = 0, decimals = 0, dates = 0;
  bool have_date = false;
  DateFormat df;
  StopCheck stop;
  for (size_t i = 0; i < cells.size(); ++i) {
    stop();
    if (cells[i].empty()) continue;
    ++nonempty;
    if (parse_decimal(texts[i], parsed[i].d)) {
      parsed[i].ok = true;
      ++decimals;
    } else if (!have_date && guess_date_format(texts[i], df)) {
      have_date = true;
    }
    // A column of words shows itself early; stop looking.
    if (nonempty == 256 && decimals * 4 < nonempty && !have_date) return out;
  }
  if (nonempty == 0) return out;
  if (have_date) {
    // The usual zone offset is the most common one.
    std::map<uint32_t, size_t> offsets;
    for (size_t i = 0; i < cells.size(); ++i) {
      stop();
      int64_t v;
      uint32_t offset;
      if (!cells[i].empty() && parse_datetime(texts[i], df, v, offset)) {
        ++dates;
        ++offsets[offset];
      }
    }
    for (const auto& [offset, count] : offsets)
      if (count > offsets[df.offset]) df.offset = offset;
  }
  out.format.prefix = prefix;
  out.format.suffix = suffix;
  if (have_date && dates >= decimals && dates * 2 >= nonempty) {
    out.format.kind = Kind::datetime;
    out.format.date = df;
    datetime_cells(cells, texts, out);
  } else if (decimals * 2 >= nonempty) {
    out.format.kind = Kind::decimal;
    out.format.decimal.scale = static_cast<uint8_t>(choose_scale(parsed));
    decimal_cells(cells, parsed, out);
    NumericCells as_float;
    as_float.format = out.format;
    if (binary32_cells(cells, texts, parsed, as_float) &&
        as_float.verbatim.size() <= out.verbatim.size() + cells.size() / 16)
      out = std::move(as_float);
  } else {
    out.format.kind = Kind::plain;
    return out;
  }
  factor_out_pow10(out);
  keep_only_exact(cells, out);
  for (uint32_t f : out.forms) {
    if (f != kFormDefault) {
      out.any_form = true;
      break;
    }
  }
  for (std::string_view v : out.verbatim) out.verbatim_bytes += v.size();
  return out;
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The text most of the leading non-empty cells begin with, up to their first digit,
// and the text most of them end with, from after their last digit: "$" of "$1.50",
// "%" of "12%", "+00:00" of timestamps with a fixed offset. Empty unless at least
// half of those cells agree (a header or a stray word does not spoil it).
void common_affixes(const std::vector<std::string_view>& cells, std::string& prefix, std::string& suffix) {
  std::map<std::string_view, size_t> heads, tails;
  size_t seen = 0;
  for (std::string_view cell : cells) {
    if (cell.empty()) continue;
    size_t p = 0;
    while (p < cell.size() && !is_digit(cell[p])) ++p;
    if (p == cell.size()) continue;  // no digit: no number either
    size_t q = cell.size();
    while (!is_digit(cell[q - 1])) --q;
    ++heads[cell.substr(0, p)];
    ++tails[cell.substr(q)];
    if (++seen == 256) break;
  }
  auto most = [seen](const std::map<std::string_view, size_t>& m, std::string& out) {
    for (const auto& [text, count] : m)
      if (count * 2 >= seen && text.size() <= kMaxAffix) out.assign(text);
  };
  most(heads, prefix);
  most(tails, suffix);
}

}  // namespace

NumericCells analyze_numeric(const TableColumn& col) {
  const auto& cells = col.cells;
  NumericCells out = analyze_texts(cells, cells, {}, {});
  if (out.format.kind != Kind::plain) return out;
  // Perhaps numbers behind a fixed prefix or before a fixed suffix.
  std::string prefix, suffix;
  common_affixes(cells, prefix, suffix);
  if (prefix.empty() && suffix.empty()) return out;
  static const std::string_view kNoMatch = "\x01";  // parses as nothing
  std::vector<std::string_view> texts(cells.size());
  for (size_t i = 0; i < cells.size(); ++i) {
    const std::string_view c = cells[i];
    const bool has = c.size() >= prefix.size() + suffix.size() && c.substr(0, prefix.size()) == prefix &&
                     c.substr(c.size() - suffix.size()) == suffix;
    texts[i] = has ? c.substr(prefix.size(), c.size() - prefix.size() - suffix.size()) : kNoMatch;
  }
  NumericCells with = analyze_texts(cells, texts, prefix, suffix);
  return with.format.kind != Kind::plain ? with : out;
}

}  // namespace qz7::columnar
