/*
 * Splits a JSON text into a skeleton and columns of scalar tokens in one forward pass, with a
 * vector of frames in place of recursion. A key string stores a path node in the top frame, the
 * colon makes that node the current value path, and a scalar is filed under the column of the path
 * current at that point. A table of byte classes steers this loop and scan_string, which finds
 * where a string ends. Bytes between scalars are copied in runs, so refilling the markers in order
 * gives the text back.
 */
#include "skeleton.h"

#include <array>
#include <cstring>

#include "codecs/json_common/canonical.h"
#include "codecs/jsondoc/path_table.h"
#include "framework/support/interrupt.h"
#include "framework/support/varint.h"

namespace qz7::jsondoc {
namespace {

enum : uint8_t { kSpace = 1, kNumStart = 2, kNumChar = 4, kStringStop = 8, kKeyEscape = 16 };

// Classes are bits, so one byte can carry several: a line feed is white space, a string stop and a
// key escape at once. The plus sign, the point and the letters e and E are only kNumChar, so they
// continue a number but cannot open one.
constexpr std::array<uint8_t, 256> make_classes() {
  std::array<uint8_t, 256> t{};
  for (char c : std::string_view(" \t\r\n")) t[static_cast<uint8_t>(c)] |= kSpace;
  for (char c : std::string_view("-0123456789")) t[static_cast<uint8_t>(c)] |= kNumStart;
  for (char c : std::string_view("+-0123456789.eE")) t[static_cast<uint8_t>(c)] |= kNumChar;
  t['"'] |= kStringStop;
  t['\\'] |= kStringStop;
  t['\n'] |= kStringStop;
  // A key holding one of these needs the full json reader; any other key decodes
  // to its own bytes.
  for (int c = 0; c < 0x20; ++c) t[c] |= kKeyEscape;
  t['\\'] |= kKeyEscape;
  return t;
}
constexpr auto kClass = make_classes();

inline bool has(uint8_t c, uint8_t cls) { return kClass[c] & cls; }

struct Frame {
  bool object;
  uint32_t path;  // the value path when the container opened
  // An object's pending key: the node of path + "/" + key, or kNoKey. An array's
  // element path: the node of path + "/*".
  uint32_t third;
};
constexpr uint32_t kNoKey = UINT32_MAX;

// Needs i <= text.size(), since the unsigned subtraction would wrap otherwise; the length test
// keeps memcmp inside the text.
bool starts_with(std::string_view text, size_t i, std::string_view word) {
  return text.size() - i >= word.size() && std::memcmp(text.data() + i, word.data(), word.size()) == 0;
}

}  // namespace

size_t scan_string(std::string_view text, size_t i, bool* raw_lf) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  size_t j = i + 1;
  while (j < n) {
    const uint8_t c = s[j];
    if (!has(c, kStringStop)) {
      ++j;
    } else if (c == '\\') {
      // Steps over the escaped byte too, so in "a\"b" j goes from the backslash at 2 to 4, and the
      // closing quote at 5 gives 6. A backslash as the last byte puts j past n, which ends the
      // loop with npos.
      j += 2;
    } else if (c == '"') {
      return j + 1;
    } else {  // a raw line feed
      if (raw_lf) *raw_lf = true;
      ++j;
    }
  }
  return std::string_view::npos;
}

bool parse_skeleton(std::string_view text, Skeleton& out, ValueSink& sink) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  PathTable paths;
  std::vector<int64_t> column_of;  // path node -> column id, -1 before its first value
  std::vector<Frame> stack;
  std::string key;  // scratch for keys that need decoding
  uint32_t value_path = PathTable::kRoot;
  uint32_t columns = 0;
  bool done = false;
  size_t literal = 0;  // start of the bytes not yet copied to the skeleton
  out.skeleton.clear();
  out.colids.clear();
  out.skeleton.reserve(n / 2);

  // Copies the bytes from literal up to begin, adds the marker, then moves literal past the token.
  // For {"a":[1,2]} both numbers have the same path: two markers, column ids 0 and 0, one column.
  auto emit = [&](size_t begin, size_t end, bool raw_lf) {
    if (column_of.size() <= value_path) column_of.resize(paths.size(), -1);
    int64_t& col = column_of[value_path];
    if (col < 0) col = columns++;
    out.skeleton.append(text.data() + literal, begin - literal);
    out.skeleton.push_back('\0');
    literal = end;
    put_varint(out.colids, static_cast<uint64_t>(col));
    sink.add(static_cast<uint32_t>(col), text.substr(begin, end - begin), raw_lf);
    if (stack.empty()) done = true;
  };

  size_t i = 0;
  StopCheck stop;
  while (i < n) {
    stop();
    const uint8_t c = s[i];
    if (has(c, kSpace)) {
      ++i;
      while (i < n && has(s[i], kSpace)) ++i;
      continue;
    }
    if (done) return false;  // trailing data, such as a second document
    switch (c) {
      case '{':
        stack.push_back({true, value_path, kNoKey});
        ++i;
        break;
      case '[': {
        // All elements share this node, so [1,2,3] fills one column. The frame keeps it because
        // nested containers change value_path and the next comma must restore it.
        const uint32_t element = paths.child(value_path, "*", false);
        stack.push_back({false, value_path, element});
        value_path = element;
        ++i;
        break;
      }
      case '}':
      case ']':
        if (stack.empty()) return false;
        // Pops whatever is open; the value path stays as it is.
        stack.pop_back();
        if (stack.empty()) done = true;
        ++i;
        break;
      case ',': {
        if (stack.empty()) return false;
        Frame& top = stack.back();
        if (top.object)
          top.third = kNoKey;
        else
          value_path = top.third;
        ++i;
        break;
      }
      case ':': {
        if (stack.empty() || !stack.back().object || stack.back().third == kNoKey) return false;
        value_path = stack.back().third;  // the key stays pending
        ++i;
        break;
      }
      case '"': {
        bool raw_lf = false;
        const size_t end = scan_string(text, i, &raw_lf);
        if (end == std::string_view::npos) return false;
        // A string is a key only while the object on top has none pending. The colon leaves the
        // key pending, so later strings are values until a comma clears it.
        if (!stack.empty() && stack.back().object && stack.back().third == kNoKey) {
          Frame& top = stack.back();
          const std::string_view inner = text.substr(i + 1, end - i - 2);
          bool plain = true;
          for (char k : inner) plain = plain && !has(static_cast<uint8_t>(k), kKeyEscape);
          if (plain) {
            top.third = paths.member(top.path, inner, false);
          } else {
            json::LiteralError err;
            if (!json::read_string_literal_utf8(text.substr(i, end - i), key, err)) return false;
            // This key lives in the scratch string that the next decoded key overwrites, unlike
            // the view into text passed above.
            top.third = paths.member(top.path, key, true);
          }
        } else {
          emit(i, end, raw_lf);
        }
        i = end;
        break;
      }
      default: {
        size_t end;
        if (has(c, kNumStart)) {
          end = i + 1;
          while (end < n && has(s[end], kNumChar)) ++end;
        } else if (starts_with(text, i, "true") || starts_with(text, i, "null")) {
          end = i + 4;
        } else if (starts_with(text, i, "false")) {
          end = i + 5;
        } else {
          return false;
        }
        emit(i, end, false);
        i = end;
      }
    }
  }
  if (!done || !stack.empty()) return false;
  // The tail after the last scalar, such as closing brackets and white space, has not been copied
  // by emit.
  out.skeleton.append(text.data() + literal, n - literal);
  out.columns = columns;
  return true;
}

}  // namespace qz7::jsondoc
