/*
 * Decides from its text alone which column types a CSV value can have and returns them as a set of
 * bits. Booleans are tried first, then numbers, then times and dates, and the first group that
 * matches answers. The helpers move a position through the view, and a form matches only if the
 * position reaches the end. Callers and the sets of a column's values together, so a value must
 * carry the bit of every type it can be widened to.
 */
#include "framework/pushdown/engine_types.h"

#include <cstddef>

namespace qz7::pushdown {
namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only v is lowered, so word must be given in lower case.
bool same_word(std::string_view v, std::string_view word) {
  if (v.size() != word.size()) return false;
  for (size_t i = 0; i < v.size(); ++i)
    if (lower(v[i]) != word[i]) return false;
  return true;
}

std::string_view trimmed(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// The number of digits at p (moving p past them).
size_t digits(std::string_view v, size_t& p) {
  const size_t from = p;
  while (p < v.size() && digit(v[p])) ++p;
  return p - from;
}

// E_INT | E_DOUBLE, E_DOUBLE or 0.
uint8_t number_types(std::string_view v) {
  v = trimmed(v);
  if (v.empty() || v[0] == '+') return 0;
  // A leading zero before another digit is kept text ("00501", "007").
  if (v.size() > 1 && v[0] == '0' && digit(v[1])) return 0;
  size_t p = v[0] == '-' ? 1 : 0;
  // Taken after the sign, so -inf matches as inf does.
  const std::string_view word = v.substr(p);
  if (same_word(word, "inf") || same_word(word, "infinity") || same_word(word, "nan")) return E_DOUBLE;
  const size_t whole = digits(v, p);
  // Digits to the end make an integer, which is a double too, so a column of 1 and 2.5 still
  // shares E_DOUBLE. A lone "-" has no digit and is text.
  if (p == v.size()) return whole ? E_INT | E_DOUBLE : 0;
  size_t fraction = 0;
  if (v[p] == '.') {
    ++p;
    fraction = digits(v, p);
  }
  // One side of the point may be empty (5. and .5 are doubles), but not both: "." is text.
  if (whole + fraction == 0) return 0;
  if (p < v.size() && (v[p] == 'e' || v[p] == 'E')) {
    ++p;
    if (p < v.size() && (v[p] == '+' || v[p] == '-')) ++p;
    // 1e and 1e+ are text: an exponent needs a digit.
    if (digits(v, p) == 0) return 0;
  }
  return p == v.size() ? E_DOUBLE : 0;
}

// A number of 1 to max digits at p, at most limit.
bool part(std::string_view v, size_t& p, size_t min_digits, size_t max_digits, unsigned limit, unsigned* out = nullptr) {
  // On failure p may already have moved, so a caller that tries another form must set it back. The
  // callers ask for at most four digits, which keeps n from overflowing.
  const size_t from = p;
  unsigned n = 0;
  while (p < v.size() && digit(v[p]) && p - from < max_digits) n = n * 10 + static_cast<unsigned>(v[p++] - '0');
  if (p - from < min_digits || n > limit) return false;
  if (out) *out = n;
  return true;
}

// h:mm[:ss[.fff]] from p.
bool time_at(std::string_view v, size_t& p) {
  if (!part(v, p, 1, 2, 23) || p >= v.size() || v[p] != ':') return false;
  ++p;
  // Minutes need exactly two digits: 9:05 is a time, 9:5 is not.
  if (!part(v, p, 2, 2, 59)) return false;
  if (p < v.size() && v[p] == ':') {
    ++p;
    if (!part(v, p, 2, 2, 60)) return false;
    if (p < v.size() && v[p] == '.') {
      ++p;
      size_t q = p;
      if (digits(v, q) == 0) return false;
      p = q;
    }
  }
  return true;
}

// A date of three parts with one separator: y-m-d, m-d-y or d-m-y.
bool date_at(std::string_view v, size_t& p) {
  unsigned a = 0, b = 0, c = 0;
  const size_t start = p;
  if (!part(v, p, 1, 4, 9999, &a) || p >= v.size()) return false;
  const size_t first = p - start;
  const char sep = v[p];
  if (sep != '-' && sep != '/' && sep != '.') return false;
  ++p;
  if (!part(v, p, 1, 2, 31, &b) || p >= v.size() || v[p] != sep) return false;
  ++p;
  const size_t third_start = p;
  if (!part(v, p, 1, 4, 9999, &c)) return false;
  const size_t third = p - third_start;
  // A first part of four digits is the year; otherwise the year comes last, with two or four
  // digits. Month and day may then stand either way round: 13/02/2024 passes as day first,
  // 13/13/2024 passes neither way.
  if (first == 4) return third <= 2 && b >= 1 && b <= 12 && c >= 1 && c <= 31;
  if (first > 2 || (third != 4 && third != 2) || a < 1 || b < 1) return false;
  return (a <= 12 && b <= 31) || (a <= 31 && b <= 12);
}

// Z, or +hh, +hhmm, +hh:mm (or -), after an optional blank.
bool zone_at(std::string_view v, size_t& p) {
  if (p < v.size() && v[p] == ' ') ++p;
  if (p < v.size() && v[p] == 'Z') {
    ++p;
    return true;
  }
  if (p >= v.size() || (v[p] != '+' && v[p] != '-')) return false;
  ++p;
  if (!part(v, p, 2, 2, 23)) return false;
  if (p < v.size() && v[p] == ':') ++p;
  // The minutes may be left out: +05 has ended by now, while +0530 and +05:30 go on to read 30.
  if (p < v.size()) return part(v, p, 2, 2, 59);
  return true;
}

uint8_t temporal_types(std::string_view v) {
  size_t p = 0;
  if (time_at(v, p) && p == v.size()) return E_TIME;
  // A failed time may have moved p: 12-05-2024 stops it at 2, after the 12.
  p = 0;
  if (!date_at(v, p)) return 0;
  // Both bits, so that a column mixing dates with timestamps and-s to E_TIMESTAMP, while one of
  // dates alone keeps E_DATE as its lowest bit.
  if (p == v.size()) return E_DATE | E_TIMESTAMP;
  if (v[p] != ' ' && v[p] != 'T') return 0;
  ++p;
  if (!time_at(v, p)) return 0;
  if (p == v.size()) return E_TIMESTAMP;
  return zone_at(v, p) && p == v.size() ? E_TIMESTAMP : 0;
}

}  // namespace

std::optional<bool> engine_boolean(std::string_view value) {
  for (std::string_view word : {"true", "t", "yes"})
    if (same_word(value, word)) return true;
  for (std::string_view word : {"false", "f", "no"})
    if (same_word(value, word)) return false;
  return std::nullopt;
}

uint8_t engine_types(std::string_view value) {
  if (value.empty()) return 0;
  // Tests whether there is a value, not its truth, so "false" gives E_BOOL as well.
  if (engine_boolean(value)) return E_BOOL;
  if (const uint8_t n = number_types(value)) return n;
  return digit(value[0]) ? temporal_types(value) : 0;
}

}  // namespace qz7::pushdown
