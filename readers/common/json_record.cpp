#include "readers/common/json_record.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <list>
#include <optional>

#include "codecs/json_common/json_values.h"

namespace qz7::readers {
namespace {

constexpr size_t npos = std::string_view::npos;

bool json_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

size_t skip_blanks(std::string_view s, size_t i) {
  while (i < s.size() && json_blank(s[i])) ++i;
  return i;
}

bool digit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Past the string whose opening quote is at i, or npos when it is no JSON string.
size_t string_end(std::string_view s, size_t i) {
  for (size_t j = i + 1; j < s.size(); ++j) {
    const unsigned char c = static_cast<unsigned char>(s[j]);
    if (c == '"') return j + 1;
    if (c < 0x20) return npos;
    if (c != '\\') continue;
    if (++j >= s.size()) return npos;
    if (s[j] == 'u') {
      if (s.size() - j <= 4) return npos;
      for (size_t k = 1; k <= 4; ++k)
        if (!hex_digit(s[j + k])) return npos;
      j += 4;
    } else if (std::string_view("\"\\/bfnrt").find(s[j]) == npos) {
      return npos;
    }
  }
  return npos;
}

// Past the digits from i (one at least), or npos.
size_t digits_end(std::string_view s, size_t i) {
  if (!digit(s, i)) return npos;
  while (digit(s, i)) ++i;
  return i;
}

// Past the number at i, or npos.
size_t number_end(std::string_view s, size_t i) {
  size_t j = i;
  if (s[j] == '-') ++j;
  // NaN and the infinities in any letter case (json::nonfinite_number); the longest
  // word first.
  for (size_t n : {8, 3}) {
    size_t k = j;
    while (k < s.size() && k - j < n && ((s[k] >= 'a' && s[k] <= 'z') || (s[k] >= 'A' && s[k] <= 'Z'))) ++k;
    if (k - j == n && json::nonfinite_number(s.substr(i, k - i))) return k;
  }
  if (!digit(s, j)) return npos;
  j = s[j] == '0' ? j + 1 : digits_end(s, j);
  if (j < s.size() && s[j] == '.' && (j = digits_end(s, j + 1)) == npos) return npos;
  if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
    ++j;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    j = digits_end(s, j);
  }
  return j;
}

// Past the string, number, true, false or null at i, or npos.
size_t scalar_end(std::string_view s, size_t i) {
  if (s[i] == '"') return string_end(s, i);
  for (std::string_view word : {"true", "false", "null"})
    if (s.compare(i, word.size(), word) == 0) return i + word.size();
  return number_end(s, i);
}

// An open object or array.
struct Frame {
  bool object;
  size_t path_len;   // the path's length where the frame opened (an object's keys follow it)
  size_t keys_from;  // an object outside arrays: its first key in the keys of the open objects
  size_t from;       // where its opening bracket is
};

// Whether the keys of one object hold a key twice.
bool repeats_a_key(std::vector<std::string_view>::const_iterator from, std::vector<std::string_view>::const_iterator to) {
  if (to - from < 2) return false;
  std::vector<std::string_view> keys(from, to);
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

// Reads v, which must be one JSON object and nothing else, into values.
bool read_object(std::string_view v, std::vector<RecordValue>& values) {
  size_t i = skip_blanks(v, 0);
  if (i >= v.size() || v[i] != '{') return false;
  std::vector<Frame> stack{{true, 0, 0, i}};
  std::vector<std::string_view> keys;  // of the open objects outside arrays, outermost first
  std::list<std::string> decoded;      // the keys written with an escape, decoded (keys point into them)
  std::string path;
  size_t arrays = 0;       // open arrays: values inside them are their array's
  size_t array_from = 0;   // where the outermost open array starts
  bool after = false;      // a value just ended: a comma or the frame's closing bracket comes next
  ++i;
  for (;;) {
    i = skip_blanks(v, i);
    if (i >= v.size()) return false;
    const Frame& f = stack.back();
    const char close = f.object ? '}' : ']';
    if (after && v[i] == ',') {
      after = false;
      ++i;
      continue;
    }
    if (v[i] == close) {
      // An empty frame, one after its last value, or one after a trailing comma.
      ++i;
      if (!f.object && --arrays == 0) values.push_back({path, v.substr(array_from, i - array_from)});
      if (f.object && arrays == 0) {
        if (repeats_a_key(keys.begin() + static_cast<std::ptrdiff_t>(f.keys_from), keys.end())) return false;
        keys.resize(f.keys_from);
        if (stack.size() > 1) {
          path.resize(f.path_len);
          values.push_back({path, v.substr(f.from, i - f.from), true});
        }
      }
      stack.pop_back();
      if (stack.empty()) return skip_blanks(v, i) == v.size();
      after = true;
      continue;
    }
    if (after) return false;
    if (f.object) {
      if (v[i] != '"') return false;
      const size_t end = string_end(v, i);
      if (end == npos) return false;
      if (arrays == 0) {
        std::string_view key = v.substr(i + 1, end - i - 2);
        // A key is its characters: one written with an escape is taken decoded.
        if (std::memchr(key.data(), '\\', key.size()) != nullptr)
          key = json::json_value(v.substr(i, end - i), decoded.emplace_back());
        keys.push_back(key);
        path.resize(f.path_len);
        if (!path.empty()) path += '.';
        path += key;
      }
      i = skip_blanks(v, end);
      if (i >= v.size() || v[i] != ':') return false;
      i = skip_blanks(v, i + 1);
      if (i >= v.size()) return false;
    }
    if (v[i] == '{' || v[i] == '[') {
      const bool object = v[i] == '{';
      if (!object && arrays++ == 0) array_from = i;
      stack.push_back({object, path.size(), keys.size(), i});
      ++i;
      continue;
    }
    const size_t end = scalar_end(v, i);
    if (end == npos) return false;
    if (arrays == 0) values.push_back({path, v.substr(i, end - i)});
    i = end;
    after = true;
  }
}

// The record of line (record_text), or nullopt when it opens and closes a JSON array.
std::optional<std::string_view> record_of(std::string_view line) {
  size_t from = skip_blanks(line, 0), to = line.size();
  while (to > from && json_blank(line[to - 1])) --to;
  const bool opened = from < to && line[from] == '[';
  if (opened) from = skip_blanks(line, from + 1);
  if (to > from && (line[to - 1] == ',' || line[to - 1] == ']')) {
    if (opened && line[to - 1] == ']') return std::nullopt;
    --to;
  }
  return line.substr(from, to - from);
}

}  // namespace

std::string_view record_text(std::string_view line) { return record_of(line).value_or(line); }

bool read_json_record(std::string_view line, std::vector<RecordValue>& values) {
  values.clear();
  const std::optional<std::string_view> record = record_of(line);
  return record && read_object(*record, values);
}

}  // namespace qz7::readers
