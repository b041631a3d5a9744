#include "codecs/qcolumnar/cells.h"

#include <cmath>

#include "framework/support/errors.h"

namespace qz7::qcolumnar {

void split_cells(std::string_view line, std::string_view delim, bool quote_aware, std::vector<std::string_view>& out) {
  out.clear();
  for_each_cell(line, delim, quote_aware, [&](std::string_view cell) { out.push_back(cell); });
}

void payload_cells(std::string_view payload, std::vector<std::string_view>& out, bool records) {
  out.clear();
  const char* p = payload.data();
  const char* end = p + payload.size();
  CellEnds scan(p, end, records);
  while (true) {
    const char* nl = scan.next();
    out.emplace_back(p, static_cast<size_t>(nl - p));
    if (nl == end) return;
    p = nl + 1;
  }
}

size_t count_cells_of_payload(std::string_view payload, bool records) {
  if (records) {
    CellEnds scan(payload.data(), payload.data() + payload.size(), true);
    size_t n = 1;
    while (scan.next() != payload.data() + payload.size()) ++n;
    return n;
  }
  size_t n = 1;
  for (char c : payload) n += c == '\n';  // vectorised by the compiler
  return n;
}

bool quote_open_after(std::string_view line, std::string_view delim, bool open, size_t* delims) {
  const size_t n = line.size();
  size_t found = 0;  // delimiters outside quoted fields
  auto done = [&](bool still_open) {
    if (delims) *delims = found;
    return still_open;
  };
  // The place after the quote that closes a field whose text starts at from, or npos.
  auto close_from = [&](size_t from) {
    while (from < n) {
      const void* q = std::memchr(line.data() + from, '"', n - from);
      if (!q) break;
      const size_t at = static_cast<size_t>(static_cast<const char*>(q) - line.data());
      if (at + 1 < n && line[at + 1] == '"') {
        from = at + 2;
        continue;
      }
      return at + 1;
    }
    return std::string_view::npos;
  };
  size_t i = 0;
  if (open) {
    i = close_from(0);
    if (i == std::string_view::npos) return done(true);
  } else if (!delims && std::memchr(line.data(), '"', n) == nullptr) {
    return false;
  }
  bool field_start = !open;
  while (true) {
    if (field_start && i < n && line[i] == '"') {
      i = close_from(i + 1);
      if (i == std::string_view::npos) return done(true);
    }
    const size_t d = line.find(delim, i);
    if (d == std::string_view::npos) return done(false);
    ++found;
    i = d + delim.size();
    field_start = true;
  }
}

namespace {

// Reads text from i outside a quoted field, where only a quote at the start of a field
// opens one: returns the place after the quote that opens the next quoted field, with
// quoted set, or the text's size when none does. field_start tells whether i is at the
// start of a field, and is left telling it for the place returned.
size_t to_quoted_field(std::string_view text, size_t i, std::string_view delim, bool& quoted, bool& field_start) {
  const size_t n = text.size(), d = delim.size();
  while (i < n) {
    if (d == 1) {
      // The next quote, and whether a delimiter (or the place where the text came in) is
      // right before it.
      const void* q = std::memchr(text.data() + i, '"', n - i);
      if (!q) {
        field_start = text[n - 1] == delim[0];
        return n;
      }
      const size_t at = static_cast<size_t>(static_cast<const char*>(q) - text.data());
      const bool opens = at == i ? field_start : text[at - 1] == delim[0];
      field_start = false;
      if (opens) {
        quoted = true;
        return at + 1;
      }
      i = at + 1;
    } else if (field_start && text[i] == '"') {
      quoted = true;
      field_start = false;
      return i + 1;
    } else if (text.compare(i, d, delim) == 0) {
      field_start = true;
      i += d;
    } else {
      field_start = false;
      ++i;
    }
  }
  return n;
}

}  // namespace

void QuoteFollower::feed(std::string_view text) {
  const size_t n = text.size();
  size_t i = 0;
  if (closing_ && n > 0) {
    closing_ = false;
    if (text[0] == '"') {
      i = 1;  // a doubled quote: the field goes on
    } else {
      quoted_ = field_start_ = false;
    }
  }
  while (i < n) {
    if (quoted_) {
      const void* q = std::memchr(text.data() + i, '"', n - i);
      if (!q) return;
      i = static_cast<size_t>(static_cast<const char*>(q) - text.data()) + 1;
      if (i == n) {
        closing_ = true;  // the next byte tells a doubled quote from the closing one
        return;
      }
      if (text[i] == '"') {
        ++i;
      } else {
        quoted_ = field_start_ = false;
      }
    } else {
      i = to_quoted_field(text, i, delim_, quoted_, field_start_);
    }
  }
}

bool QuoteFollower::end_line() {
  if (closing_) quoted_ = closing_ = false;
  field_start_ = true;
  return quoted_;
}

void RecordFollower::Fields::feed(std::string_view text) {
  const size_t n = text.size(), d = delim_.size();
  if (broken_ || n == 0) return;
  size_t i = 0;
  // After a quote inside a quoted field: a second quote keeps the field open, the
  // delimiter or the line's end closes it, anything else breaks the reading.
  auto after_quote = [&](size_t at) {
    if (text[at] == '"') {
      i = at + 1;
    } else if (text[at] == '\r' && at + 1 == n) {
      pending_ = Pending::quote_cr;
      i = n;
    } else if (text.compare(at, d, delim_) == 0) {
      quoted_ = field_start_ = false;
      i = at;
    } else {
      broken_ = true;
    }
  };
  if (pending_ != Pending::none) {
    const Pending was = pending_;
    pending_ = Pending::none;
    if (was == Pending::quote_cr) {
      broken_ = true;  // the CR was no line end
      return;
    }
    after_quote(0);
    if (broken_) return;
  }
  while (i < n) {
    if (quoted_) {
      const void* q = std::memchr(text.data() + i, '"', n - i);
      if (!q) return;
      const size_t at = static_cast<size_t>(static_cast<const char*>(q) - text.data()) + 1;
      if (at == n) {
        pending_ = Pending::quote;  // the next byte tells
        return;
      }
      after_quote(at);
      if (broken_) return;
    } else {
      i = to_quoted_field(text, i, delim_, quoted_, field_start_);
    }
  }
}

bool RecordFollower::Fields::end_line() {
  if (pending_ != Pending::none) quoted_ = false;  // a quote right before the line's end closes its field
  pending_ = Pending::none;
  field_start_ = true;
  return quoted_ && !broken_;
}

void RecordFollower::feed(std::string_view text) {
  if (open_) record_.feed(text);
  line_.feed(text);  // in case the record breaks in this line
}

bool RecordFollower::end_line() {
  broke_ = false;
  if (open_) {
    const bool broken = record_.broken();
    const bool goes_on = record_.end_line();
    if (!broken) {
      open_ = goes_on;
      line_.start(false);
      return open_;
    }
    broke_ = true;
  }
  open_ = line_.end_line();
  line_.start(false);
  if (open_) record_.start(true);
  return open_;
}

void RecordFollower::reset() {
  open_ = broke_ = false;
  record_.start(false);
  line_.start(false);
}

bool well_formed(const LineRanges& ranges) {
  for (size_t k = 0; k < ranges.size(); ++k)
    if (ranges[k].first > ranges[k].second || (k > 0 && ranges[k - 1].second >= ranges[k].first)) return false;
  return true;
}

size_t count_cells(std::string_view line, std::string_view delim, bool quote_aware) {
  size_t n = 0;
  for_each_cell(line, delim, quote_aware, [&](std::string_view) { ++n; });
  return n;
}

std::string_view csv_field_value(std::string_view cell, std::string& scratch) {
  if (cell.size() < 2 || cell.front() != '"' || cell.back() != '"') return cell;
  const std::string_view inner = cell.substr(1, cell.size() - 2);
  size_t q = inner.find("\"\"");
  if (q == std::string_view::npos) return inner;
  scratch.clear();
  size_t from = 0;
  while (q != std::string_view::npos) {
    scratch.append(inner.substr(from, q + 1 - from));  // one quote of the pair
    from = q + 2;
    q = inner.find("\"\"", from);
  }
  scratch.append(inner.substr(from));
  return scratch;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace


std::optional<int64_t> canonical_int(std::string_view v) {
  const size_t n = v.size();
  if (n == 0) return std::nullopt;
  size_t p = 0;
  const bool negative = v[0] == '-';
  if (negative) p = 1;
  if (p >= n || !is_digit(v[p])) return std::nullopt;
  if (v[p] == '0') {
    if (p + 1 == n) return 0;  // "0" and "-0"
    return std::nullopt;
  }
  if (n - p > 19) return std::nullopt;
  uint64_t mag = 0;
  for (; p < n; ++p) {
    if (!is_digit(v[p])) return std::nullopt;
    mag = mag * 10 + static_cast<uint64_t>(v[p] - '0');  // 19 digits fit in 64 bits
  }
  if (negative) {
    if (mag > uint64_t{1} << 63) return std::nullopt;
    return static_cast<int64_t>(0 - mag);
  }
  if (mag > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(mag);
}

uint8_t col_type(const std::vector<std::string_view>& vals) {
  ColumnTyper typer(1);
  for (auto v : vals) typer.add(0, v);
  return typer.type(0);
}

void encode_zonemap(uint8_t coltype, const std::vector<std::string_view>& vals, std::string& index) {
  if (coltype != T_INT && coltype != T_DEC) return;
  if (vals.empty()) throw ValueError("min() arg is an empty sequence");
  if (coltype == T_INT) {
    int64_t lo = 0, hi = 0;
    for (size_t i = 0; i < vals.size(); ++i) {
      const auto v = canonical_int(vals[i]);
      if (!v) throw ValueError("invalid literal for int() with base 10");
      if (i == 0 || *v < lo) lo = *v;
      if (i == 0 || *v > hi) hi = *v;
    }
    put_signed_varint(index, lo);
    put_signed_varint(index, hi);
    return;
  }
  double lo = 0, hi = 0;
  for (size_t i = 0; i < vals.size(); ++i) {
    const auto v = parse_float(vals[i]);
    if (!v) throw ValueError("could not convert string to float");
    if (i == 0) {
      lo = hi = *v;
      continue;
    }
    if (*v < lo) lo = *v;
    if (*v > hi) hi = *v;
  }
  char bytes[16];
  std::memcpy(bytes, &lo, 8);
  std::memcpy(bytes + 8, &hi, 8);
  index.append(bytes, 16);
}

}  // namespace qz7::qcolumnar
