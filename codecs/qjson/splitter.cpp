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

namespace {

// The objects that a template's segments open and close, read left to right. Strings
// in segments are keys (values are not part of them); a brace that closes no object, a
// key outside every object or a string left open end the reading (nested() false).
class ObjectWalk {
 public:
  struct Frame {
    std::optional<std::string_view> name;  // the key it is the value of (none: the record itself)
    std::optional<std::string_view> key;   // the key read last inside it
    size_t segment = 0, at = 0;            // where its opening brace is
  };

  // Reads segments[c]; closed(frames, at) for each brace at `at` that closes the object
  // frames.back().
  template <class Closed>
  void read(std::string_view s, size_t c, Closed&& closed) {
    for (size_t i = 0; i < s.size() && nested_;) {
      if (s[i] == '{') {
        frames_.push_back({frames_.empty() ? std::nullopt : frames_.back().key, std::nullopt, c, i});
      } else if (s[i] == '}') {
        if (frames_.empty()) {
          nested_ = false;
        } else {
          closed(frames_, i);
          frames_.pop_back();
        }
      } else if (s[i] == '"') {
        const size_t close = detail::string_close(s.data(), s.size(), i + 1);
        if (close >= s.size()) {
          nested_ = false;
          break;
        }
        size_t k = close + 1;
        while (k < s.size() && is_space(static_cast<unsigned char>(s[k]))) ++k;
        if (k < s.size() && s[k] == ':') {
          if (frames_.empty()) nested_ = false;
          if (nested_) frames_.back().key = s.substr(i + 1, close - i - 1);
        }
        i = close;
      }
      ++i;
    }
  }

  bool nested() const { return nested_; }
  const std::vector<Frame>& frames() const { return frames_; }

 private:
  std::vector<Frame> frames_;
  bool nested_ = true;
};

}  // namespace

std::vector<std::string> field_paths(const std::vector<std::string_view>& segments, size_t ncols) {
  std::vector<std::string> paths;
  ObjectWalk walk;
  for (size_t c = 0; c < ncols && c < segments.size(); ++c) {
    const std::string_view s = segments[c];
    walk.read(s, c, [](const auto&, size_t) {});
    std::string_view key;
    if (!trailing_key(s, key)) {
      paths.push_back(field_name(s, c));
      continue;
    }
    // The keys of the objects that hold the value, outermost first.
    const auto& keys = walk.frames();
    std::string path;
    bool whole = walk.nested() && !keys.empty();
    for (size_t level = 0; level < keys.size() && whole; ++level) {
      whole = keys[level].key.has_value();
      if (level > 0) path += '.';
      if (whole) path.append(*keys[level].key);
    }
    paths.push_back(whole ? path : std::string(key));
  }
  return paths;
}

std::vector<TemplateObject> template_objects(const std::vector<std::string_view>& segments) {
  std::vector<TemplateObject> out;
  ObjectWalk walk;
  for (size_t c = 0; c < segments.size() && walk.nested(); ++c) {
    walk.read(segments[c], c, [&](const std::vector<ObjectWalk::Frame>& open, size_t at) {
      if (open.size() < 2) return;  // the record itself
      TemplateObject o;
      for (size_t level = 1; level < open.size(); ++level) {
        if (!open[level].name) return;  // a brace that is the value of no key
        if (level > 1) o.path += '.';
        o.path.append(*open[level].name);
      }
      const ObjectWalk::Frame& f = open.back();
      o.first = f.segment;
      if (f.segment == c) {
        o.pieces.emplace_back(segments[c].substr(f.at, at + 1 - f.at));
      } else {
        o.pieces.emplace_back(segments[f.segment].substr(f.at));
        for (size_t k = f.segment + 1; k < c; ++k) o.pieces.emplace_back(segments[k]);
        o.pieces.emplace_back(segments[c].substr(0, at + 1));
      }
      out.push_back(std::move(o));
    });
  }
  if (!walk.nested()) out.clear();
  return out;
}

}  // namespace qz7::qjson
