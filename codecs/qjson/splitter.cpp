#include "codecs/qjson/splitter.h"

#include <optional>

#include "framework/support/char_classes.h"
#include "framework/support/varint.h"

namespace qz7::qjson {

void split_line(std::string_view line, LineSplit& out) {
  out.segments.clear();
  out.values.clear();
  const char* s = line.data();
  const size_t n = line.size();
  size_t prev = 0;
  for_each_value_span(reinterpret_cast<const unsigned char*>(s), n, [&](size_t a, size_t b) {
    if (b > n) b = n;
    out.segments.emplace_back(s + prev, a - prev);
    out.values.emplace_back(s + a, b - a);
    prev = b;
  });
  out.segments.emplace_back(s + prev, n - prev);
}

void append_template_key(std::string& key, const std::vector<std::string_view>& segments) {
  for (std::string_view seg : segments) {
    put_varint(key, static_cast<uint64_t>(seg.size()));
    key.append(seg);
  }
}

std::vector<std::string_view> template_segments(std::string_view key) {
  std::vector<std::string_view> out;
  size_t p = 0;
  while (p < key.size()) {
    const size_t len = static_cast<size_t>(read_varint(key, p));
    out.push_back(key.substr(p, len));
    p += len;
  }
  return out;
}

size_t tail_start(std::string_view last) {
  size_t t = last.size();
  auto blanks = [&] {
    while (t > 0 && (last[t - 1] == ' ' || last[t - 1] == '\t')) --t;
  };
  if (t > 0 && last[t - 1] == '\r') --t;
  blanks();
  if (t > 0 && (last[t - 1] == ',' || last[t - 1] == ']')) --t;
  blanks();
  return t;
}

void append_record_key(std::string& key, const std::vector<std::string_view>& segments) {
  for (size_t i = 0; i < segments.size(); ++i) {
    std::string_view seg = segments[i];
    if (i > 0 && i + 1 == segments.size()) seg = seg.substr(0, tail_start(seg));
    put_varint(key, static_cast<uint64_t>(seg.size()));
    key.append(seg);
  }
}

uint64_t verbatim_records(std::string_view verbatim) {
  uint64_t n = 0;
  bool record = false;  // the current line holds more than punctuation
  for (char c : verbatim) {
    if (c == '\n') {
      n += record;
      record = false;
    } else if (!record) {
      record = std::string_view(" \t\r[]{},").find(c) == std::string_view::npos;
    }
  }
  return n + record;
}

bool trailing_key(std::string_view segment, std::string_view& key) {
  const size_t n = segment.size();
  auto space = [&](size_t i) { return is_space(static_cast<unsigned char>(segment[i])); };
  // A match starts at a double quote; the group up to the first unescaped quote is
  // forced (no alternative split of it can be followed by a quote), so each start is
  // tried once, left to right.
  for (size_t start = segment.find('"'); start != std::string_view::npos; start = segment.find('"', start + 1)) {
    size_t j = start + 1;
    bool closed = false;
    while (j < n) {
      const char c = segment[j];
      if (c == '"') {
        closed = true;
        break;
      }
      if (c == '\\') {
        if (j + 1 >= n || segment[j + 1] == '\n') break;
        j += 2;
      } else {
        ++j;
      }
    }
    if (!closed) continue;
    size_t k = j + 1;
    while (k < n && space(k)) ++k;
    if (k >= n || segment[k] != ':') continue;
    ++k;
    while (k < n && space(k)) ++k;
    if (k != n) continue;
    key = segment.substr(start + 1, j - start - 1);
    return true;
  }
  return false;
}

std::string field_name(std::string_view segment, size_t c) {
  std::string_view key;
  if (trailing_key(segment, key)) return std::string(key);
  std::string name(1, '[');
  name += std::to_string(c);
  name += ']';
  return name;
}

std::vector<std::string> field_paths(const std::vector<std::string_view>& segments, size_t ncols) {
  std::vector<std::string> paths;
  std::vector<std::optional<std::string_view>> keys;  // per open object: the key read last in it
  bool nested = true;                                 // the segments so far nest as objects do
  for (size_t c = 0; c < ncols && c < segments.size(); ++c) {
    const std::string_view s = segments[c];
    for (size_t i = 0; i < s.size() && nested;) {
      if (s[i] == '{') {
        keys.emplace_back();
        ++i;
      } else if (s[i] == '}') {
        if (keys.empty()) nested = false;
        if (nested) keys.pop_back();
        ++i;
      } else if (s[i] == '"') {
        // Strings in segments are keys (values are not part of them).
        const size_t close = detail::string_close(s.data(), s.size(), i + 1);
        if (close >= s.size()) {
          nested = false;
          break;
        }
        size_t k = close + 1;
        while (k < s.size() && is_space(static_cast<unsigned char>(s[k]))) ++k;
        if (k < s.size() && s[k] == ':') {
          if (keys.empty()) nested = false;
          if (nested) keys.back() = s.substr(i + 1, close - i - 1);
        }
        i = close + 1;
      } else {
        ++i;
      }
    }
    std::string_view key;
    if (!trailing_key(s, key)) {
      paths.push_back(field_name(s, c));
      continue;
    }
    std::string path;
    bool whole = nested && !keys.empty();
    for (size_t level = 0; level < keys.size() && whole; ++level) {
      whole = keys[level].has_value();
      if (level > 0) path += '.';
      if (whole) path.append(*keys[level]);
    }
    paths.push_back(whole ? path : std::string(key));
  }
  return paths;
}

}  // namespace qz7::qjson
