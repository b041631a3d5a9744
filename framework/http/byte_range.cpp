#include "framework/http/byte_range.h"

#include <algorithm>
#include <string>

#include "framework/support/errors.h"

namespace qz7::http {

const char* RangeNotSatisfiable::what() const noexcept {
  return "The range is syntactically valid but lies outside the entity (HTTP 416).";
}

namespace {

constexpr std::string_view kPrefix = "bytes=";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A decimal integer as a whole: blanks around it, one optional sign, at least one
// digit and nothing else. Saturates at the 64-bit signed limits.
int64_t read_integer(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && is_blank(text[b])) ++b;
  while (e > b && is_blank(text[e - 1])) --e;
  std::string_view t = text.substr(b, e - b);
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) throw ValueError("invalid range number: '" + std::string(text) + "'");
  // Magnitudes are gathered as the negative value, which reaches INT64_MIN.
  int64_t v = 0;
  bool saturated = false;
  for (char c : t) {
    if (c < '0' || c > '9') throw ValueError("invalid range number: '" + std::string(text) + "'");
    const int d = c - '0';
    if (saturated) continue;
    if (v < (INT64_MIN + d) / 10) {
      saturated = true;
      continue;
    }
    v = v * 10 - d;
  }
  if (negative) return saturated ? INT64_MIN : v;
  if (saturated || v == INT64_MIN) return INT64_MAX;
  return -v;
}

// The interval one range spec (the text of one range after "bytes=") selects.
ByteRange parse_range_spec(std::string_view spec, int64_t total) {
  const size_t dash = spec.find('-');
  const std::string_view a = spec.substr(0, dash);
  const std::string_view b = dash == std::string_view::npos ? std::string_view() : spec.substr(dash + 1);
  int64_t start = 0, end = 0;
  if (a.empty()) {
    const int64_t n = read_integer(b);
    if (n <= 0) throw ValueError("suffix length must be positive");
    start = std::max<int64_t>(0, total - n);  // total >= 0 and n > 0: no overflow
    end = total - 1;
  } else {
    start = read_integer(a);
    end = b.empty() ? total - 1 : read_integer(b);
  }
  end = std::min(end, total - 1);
  if (start < 0 || start > end || start >= total) throw RangeNotSatisfiable();
  return ByteRange{start, end};
}

}  // namespace

std::optional<ByteRange> parse_byte_range(std::optional<std::string_view> rng, int64_t total) {
  if (!rng || rng->empty() || !rng->starts_with(kPrefix)) return std::nullopt;
  return parse_range_spec(rng->substr(kPrefix.size()), total);
}

std::optional<ByteRange> range_to_serve(std::optional<std::string_view> rng, int64_t total) {
  if (!rng || !rng->starts_with(kPrefix) || rng->find(',') == std::string_view::npos)
    return parse_byte_range(rng, total);
  std::string_view list = rng->substr(kPrefix.size());
  int ranges = 0;
  std::optional<ByteRange> some;
  while (true) {
    const size_t comma = list.find(',');
    // An element of the list, without the blanks (OWS) around it.
    std::string_view spec = list.substr(0, comma);
    while (!spec.empty() && (spec.front() == ' ' || spec.front() == '\t')) spec.remove_prefix(1);
    while (!spec.empty() && (spec.back() == ' ' || spec.back() == '\t')) spec.remove_suffix(1);
    if (!spec.empty()) {
      ++ranges;
      try {
        some = parse_range_spec(spec, total);
      } catch (const RangeNotSatisfiable&) {
      }
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  if (ranges == 0) throw ValueError("no range in the list");
  if (!some) throw RangeNotSatisfiable();
  if (ranges > 1) return std::nullopt;
  return some;
}

}  // namespace qz7::http
