/*
 * Classifies the text of one JSON value by its first character and a few whole words, and renders
 * it as the engine would. The entry points that take a cell trim it with json_text first;
 * json_kind then makes the decision that the tally, the renderer and the comparison build on.
 * append_engine_json walks its text token by token, decoding strings and parsing non-integer
 * numbers before the two file-local helpers write them back. Scratch strings belong to the caller,
 * and only KindTally keeps state between calls.
 */
#include "codecs/json_common/json_values.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "codecs/json_common/canonical.h"
#include "framework/pushdown/numbers.h"

namespace qz7::json {
namespace {

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A double as the engine's JSON type writes it: the shortest digits that read back,
// positional from 1e-6 up to below 1e21 (".0" after an integral value), else d.ddde-X.
void append_json_double(std::string& out, double v) {
  char buf[64];
  const auto done = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(done.ptr - buf));
  const size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at))
    if (c >= '0' && c <= '9') digits.push_back(c);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // atoi needs a terminated string, which to_chars does not leave in buf, hence the copy. The sign
  // is read too: "e-07" gives -7.
  const int exp = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
  if (sci.front() == '-') out.push_back('-');
  const std::string_view d(digits);
  if (exp >= 21 || exp < -6) {
    out.append(d.substr(0, 1));
    if (d.size() > 1) out.append(".").append(d.substr(1));
    out.append("e").append(std::to_string(exp));
  } else if (exp >= 0) {
    // Digits before the point. 1500 has digits "15" and exp 3, so whole is 4 and two zeros pad it
    // to "1500.0"; 12.5 has "125" and exp 1, so it splits after two digits.
    const size_t whole = static_cast<size_t>(exp) + 1;
    if (d.size() <= whole) {
      out.append(d).append(whole - d.size(), '0').append(".0");
    } else {
      out.append(d.substr(0, whole)).append(".").append(d.substr(whole));
    }
  } else {
    // 0.005 has digits "5" and exp -3, so two zeros go between the point and the digits.
    out.append("0.").append(static_cast<size_t>(-exp - 1), '0').append(d);
  }
}

// A string's characters as the engine's JSON type writes them: quoted, with \" \\ \b
// \f \n \r \t and \u00XX (capital hex) for the other characters below U+0020.
void append_json_string(std::string& out, std::string_view chars) {
  static const char kHex[] = "0123456789ABCDEF";
  out.push_back('"');
  for (char c : chars) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass a plain c < 0x20
    // test; as unsigned they are copied unchanged.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out.push_back(kHex[u >> 4]);
          out.push_back(kHex[u & 15]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

std::string_view json_text(std::string_view v) {
  while (!v.empty() && json_space(v.front())) v.remove_prefix(1);
  while (!v.empty() && json_space(v.back())) v.remove_suffix(1);
  return v;
}

bool nonfinite_number(std::string_view v) {
  if (!v.empty() && v.front() == '-') v.remove_prefix(1);
  for (std::string_view word : {"nan", "inf", "infinity"}) {
    if (v.size() != word.size()) continue;
    // Setting bit 0x20 folds ASCII capitals to lower case, so "NaN" matches "nan".
    size_t i = 0;
    while (i < v.size() && (v[i] | 0x20) == word[i]) ++i;
    if (i == v.size()) return true;
  }
  return false;
}

JsonKind json_kind(std::string_view cell) {
  const std::string_view v = json_text(cell);
  if (v.empty() || v == "null") return JsonKind::null;
  const char c = v.front();
  if (c == '"') return JsonKind::string;
  if (v == "true" || v == "false") return JsonKind::boolean;
  // Must precede the digit test: "-inf" starts with "-" and has no ".", "e" or "E", so it would
  // otherwise count as an integer.
  if (nonfinite_number(v)) return JsonKind::number;
  if (c == '-' || (c >= '0' && c <= '9'))
    return v.find_first_of(".eE") == std::string_view::npos ? JsonKind::integer : JsonKind::number;
  return JsonKind::other;
}

std::string_view json_value(std::string_view cell, std::string& scratch) {
  const std::string_view v = json_text(cell);
  if (v.empty() || v == "null") return {};
  if (v.front() != '"') return v;
  // Most strings hold no escape: their value is the text between the quotes.
  if (v.size() >= 2 && v.back() == '"' && std::memchr(v.data(), '\\', v.size()) == nullptr)
    return v.substr(1, v.size() - 2);
  json::LiteralError err;
  if (!json::read_string_literal_utf8(v, scratch, err)) return v;
  // The result views scratch, so it holds only until the caller changes or destroys scratch.
  return scratch;
}

// Integers and other numbers share one bit and null sets none, so a column of 1, 2.5 and null
// stays a number column. A boolean and a number give 1|2 = 3, whose second bit makes json() true.
void KindTally::add(JsonKind kind) {
  switch (kind) {
    case JsonKind::null: break;
    case JsonKind::boolean: kinds_ |= kBoolean; break;
    case JsonKind::integer:
    case JsonKind::number: kinds_ |= kNumber; break;
    case JsonKind::string: kinds_ |= kString; break;
    case JsonKind::other: kinds_ |= kOther; break;
  }
}

bool append_engine_json(std::string& out, std::string_view value) {
  std::string chars;
  size_t i = 0;
  const size_t n = value.size();
  while (i < n) {
    const char c = value[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
    } else if (c == '"') {
      size_t end = i + 1;
      while (end < n && value[end] != '"') end += value[end] == '\\' ? 2 : 1;
      // An escape advances end by two, so a text cut off after a backslash can leave end at n + 1;
      // hence >= rather than ==.
      if (end >= n) return false;
      LiteralError err;
      if (!read_string_literal_utf8(value.substr(i, end + 1 - i), chars, err)) return false;
      append_json_string(out, chars);
      i = end + 1;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      size_t end = i + 1;
      while (end < n && std::string_view("0123456789.eE+-").find(value[end]) != std::string_view::npos) ++end;
      const std::string_view number = value.substr(i, end - i);
      // For "-Infinity" the scan stops at "I", leaving "-" alone, which json_kind calls an
      // integer; it is copied here and the letters follow through the last branch.
      if (json_kind(number) == JsonKind::integer) {
        out += number == "-0" ? std::string_view("0") : number;
      } else {
        const auto v = pushdown::parse_float(number);
        if (!v) return false;
        if (std::isinf(*v)) {
          out += number;
        } else {
          append_json_double(out, *v);
        }
      }
      i = end;
    } else {
      // Brackets, commas, colons and the letters of true, false, null and NaN pass through one
      // byte at a time; their grammar is not checked.
      out.push_back(c);
      ++i;
    }
  }
  return true;
}

bool engine_json_equals(std::string_view cell, std::string_view text, std::string& scratch) {
  if (json_kind(cell) == JsonKind::null) return false;
  scratch.clear();
  return append_engine_json(scratch, json_text(cell)) && scratch == text;
}

}  // namespace qz7::json
