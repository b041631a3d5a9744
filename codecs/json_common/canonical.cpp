/*
 * Recognises JSON lines that are already in canonical spelling, and converts string and float
 * values to and from that spelling. Recogniser::object_line walks a line once with an explicit
 * stack of open containers, lets scan_literal and scan_number judge the tokens, and records events
 * that hold offsets into the line. float_repr is the yardstick for reals: scan_number prints the
 * parsed value with it and compares bytes. The functions that read string literals are a separate,
 * more lenient path built on scan_string_document, while append_canonical_content relies on its
 * literal being canonical.
 */
#include "canonical.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "framework/support/utf8.h"

namespace qz7::json {
namespace {

// Bytes that stand for themselves inside a canonical literal.
constexpr std::array<bool, 256> make_plain() {
  std::array<bool, 256> t{};
  // Bytes from 0x80 up count as plain, so UTF-8 sequences pass through without being validated.
  for (int c = 0x20; c < 256; ++c) t[c] = c != '"' && c != '\\';
  return t;
}
constexpr auto kPlain = make_plain();

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The second hex digit of a canonical \u00Xx escape, given the first: the character
// must be below U+0020 and have no short escape (\b \t \n \f \r are 08 09 0a 0c 0d).
inline bool canonical_u_escape(char h1, char h2) {
  if (h1 == '1') return is_digit(h2) || (h2 >= 'a' && h2 <= 'f');
  if (h1 != '0') return false;
  return (h2 >= '0' && h2 <= '7') || h2 == 'b' || h2 == 'e' || h2 == 'f';
}

// Scans the canonical literal starting at line[pos] == '"'; returns the offset after
// its closing quote, or 0 when the literal is not canonical.
size_t scan_literal(std::string_view line, size_t pos, bool& escaped) {
  const auto* s = reinterpret_cast<const unsigned char*>(line.data());
  const size_t n = line.size();
  // A literal ends at least two bytes after its start, so 0 cannot be a real end offset.
  size_t p = pos + 1;
  escaped = false;
  while (true) {
    while (p < n && kPlain[s[p]]) ++p;
    if (p >= n) return 0;
    if (s[p] == '"') return p + 1;
    if (s[p] != '\\') return 0;  // a raw control character
    escaped = true;
    if (p + 1 >= n) return 0;
    switch (s[p + 1]) {
      case '"':
      case '\\':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        p += 2;
        break;
      case 'u':
        if (p + 5 >= n || s[p + 2] != '0' || s[p + 3] != '0' ||
            !canonical_u_escape(static_cast<char>(s[p + 4]), static_cast<char>(s[p + 5])))
          return 0;
        p += 6;
        break;
      default:
        return 0;  // "\/" and unknown escapes
    }
  }
}

// Scans a number token as the interpreter's scanner delimits it:
// -?(0|[1-9]\d*)(\.\d+)?([eE][-+]?\d+)?. Returns the end offset and whether it is
// canonical; 0 when no number starts at pos.
size_t scan_number(std::string_view line, size_t pos, bool& canonical) {
  const char* s = line.data();
  const size_t n = line.size();
  size_t p = pos;
  const bool neg = s[p] == '-';
  if (neg) ++p;
  if (p >= n) return 0;
  if (s[p] == '0') {
    ++p;
  } else if (s[p] >= '1' && s[p] <= '9') {
    while (p < n && is_digit(s[p])) ++p;
  } else {
    return 0;
  }
  const size_t int_end = p;
  bool real = false;
  if (p + 1 < n && s[p] == '.' && is_digit(s[p + 1])) {
    p += 2;
    while (p < n && is_digit(s[p])) ++p;
    real = true;
  }
  if (p < n && (s[p] == 'e' || s[p] == 'E')) {
    // q runs ahead and p follows only if a digit turns up, so in "1e+" the token is just "1".
    size_t q = p + 1;
    if (q < n && (s[q] == '+' || s[q] == '-')) ++q;
    if (q < n && is_digit(s[q])) {
      while (q < n && is_digit(s[q])) ++q;
      p = q;
      real = true;
    }
  }
  if (!real) {
    const size_t digits = int_end - pos - (neg ? 1 : 0);
    // "-0" is refused because the integer it denotes prints as "0"; "-0.0" is a real, takes the
    // path below and keeps its sign.
    canonical = digits <= kMaxIntDigits && !(neg && digits == 1 && s[pos + 1] == '0');
    return p;
  }
  double v = 0;
  const auto r = std::from_chars(s + pos, s + p, v);
  if (r.ec != std::errc() || r.ptr != s + p) {
    canonical = false;  // out of range: the interpreter reads inf or 0.0, which differ
    return p;
  }
  char buf[kFloatReprMax];
  const size_t len = float_repr(buf, v);
  // Canonical means that printing the value gives the same bytes: "1.5" does, while "1.50" prints
  // as "1.5" and "1E5" as "100000.0".
  canonical = len == p - pos && std::memcmp(buf, s + pos, len) == 0;
  return p;
}

inline bool match_word(std::string_view line, size_t pos, std::string_view word) {
  return line.size() - pos >= word.size() && std::memcmp(line.data() + pos, word.data(), word.size()) == 0;
}

}  // namespace

// Adds a key to the innermost object, or returns false when that object already has it. Keys are
// compared as literal text; a canonical literal has one spelling for each content, so comparing
// text is enough. keys_ is one stack for all open objects: the part from f.key_start on belongs to
// f, because an inner object drops its keys before the outer one goes on.
bool Recogniser::add_key(Frame& f, std::string_view key) {
  constexpr size_t kLinearKeys = 16;
  if (f.key_set >= 0) {
    if (!key_sets_[static_cast<size_t>(f.key_set)].insert(key).second) return false;
  } else {
    for (size_t i = f.key_start; i < keys_.size(); ++i)
      if (keys_[i] == key) return false;
    if (keys_.size() - f.key_start >= kLinearKeys) {
      // A wide object: from here on its keys are looked up by hash.
      f.key_set = static_cast<int32_t>(key_sets_.size());
      key_sets_.emplace_back(keys_.begin() + f.key_start, keys_.end());
      key_sets_.back().insert(key);
    }
  }
  keys_.push_back(key);
  return true;
}

// Frames close innermost first, so a set owned by f is the last in key_sets_. The frame itself
// goes last because f refers into stack_.
void Recogniser::pop_frame() {
  const Frame& f = stack_.back();
  keys_.resize(f.key_start);
  if (f.key_set >= 0) key_sets_.pop_back();
  stack_.pop_back();
}

// Returns true for a line that is exactly one canonical object, with no blanks between tokens;
// after false, events may hold the part read before the failure. For {"a":[1,{}]} the events are
// object, key, array, scalar, object, with counts 1 for the outer object, 2 for the array and 0
// for the empty one.
bool Recogniser::object_line(std::string_view line, std::vector<Event>& events) {
  events.clear();
  stack_.clear();
  keys_.clear();
  key_sets_.clear();
  const size_t n = line.size();
  if (n == 0 || line[0] != '{' || n > std::numeric_limits<uint32_t>::max()) return false;
  size_t p = 0;
  // The loop alternates between reading one value (value:) and what may follow a
  // finished value (after:). An object wants a key before each value.
  bool want_key = false;
  while (true) {
    // value:
    if (want_key) {
      if (p >= n || line[p] != '"') return false;
      bool esc = false;
      const size_t end = scan_literal(line, p, esc);
      if (!end) return false;
      const std::string_view key = line.substr(p, end - p);
      if (!add_key(stack_.back(), key)) return false;
      events.push_back({Event::kKey, esc, static_cast<uint32_t>(p), static_cast<uint32_t>(end - p), 0});
      p = end;
      if (p >= n || line[p] != ':') return false;
      ++p;
      want_key = false;
    }
    if (p >= n) return false;
    const char c = line[p];
    bool container_done = true;
    if (c == '{' || c == '[') {
      const bool object = c == '{';
      if (stack_.size() >= kMaxDepth) return false;
      // events.size() is the index that the container's own event gets in the next statement, so
      // the frame has to be pushed first. Its count is raised through that index later.
      stack_.push_back({static_cast<uint32_t>(events.size()), static_cast<uint32_t>(keys_.size()), -1, object});
      events.push_back({object ? Event::kObject : Event::kArray, false, static_cast<uint32_t>(p), 1, 0});
      ++p;
      if (p < n && line[p] == (object ? '}' : ']')) {
        ++p;
        pop_frame();  // empty: no count to keep
      } else {
        want_key = object;
        container_done = false;
      }
    } else if (c == '"') {
      bool esc = false;
      const size_t end = scan_literal(line, p, esc);
      if (!end) return false;
      events.push_back({Event::kString, esc, static_cast<uint32_t>(p), static_cast<uint32_t>(end - p), 0});
      p = end;
    } else {
      size_t end = 0;
      bool canonical = true;
      switch (c) {
        case 't':
          end = match_word(line, p, "true") ? p + 4 : 0;
          break;
        case 'f':
          end = match_word(line, p, "false") ? p + 5 : 0;
          break;
        case 'n':
          end = match_word(line, p, "null") ? p + 4 : 0;
          break;
        case 'N':
          end = match_word(line, p, "NaN") ? p + 3 : 0;
          break;
        case 'I':
          end = match_word(line, p, "Infinity") ? p + 8 : 0;
          break;
        case '-':
          if (p + 1 < n && line[p + 1] == 'I') {
            end = match_word(line, p, "-Infinity") ? p + 9 : 0;
            break;
          }
          [[fallthrough]];
        default:
          end = scan_number(line, p, canonical);
      }
      if (!end || !canonical) return false;
      events.push_back({Event::kScalar, false, static_cast<uint32_t>(p), static_cast<uint32_t>(end - p), 0});
      p = end;
    }
    if (!container_done) continue;
    // after: count the finished value in its container, then see what follows.
    while (true) {
      if (stack_.empty()) return p == n;
      Frame& f = stack_.back();
      ++events[f.event].count;
      if (p >= n) return false;
      const char d = line[p];
      if (d == ',') {
        ++p;
        // After a comma an object needs a key and an array a value, so a trailing comma fails:
        // neither '}' nor ']' starts one.
        want_key = f.object;
        break;
      }
      if (d != (f.object ? '}' : ']')) return false;
      ++p;
      // The closed container is itself a finished value, so the loop goes round to count it in its
      // parent. f must not be used after this call.
      pop_frame();
    }
  }
}

// Writes v as the interpreter prints a float and returns the length; buf needs kFloatReprMax bytes
// and gets no terminator. The shortest digits come from to_chars and are then laid out again:
// plain notation for decimal exponents -4 to 15, scientific outside that range.
size_t float_repr(char* buf, double v) {
  if (std::isnan(v)) {
    std::memcpy(buf, "NaN", 3);
    return 3;
  }
  if (std::isinf(v)) {
    if (v > 0) {
      std::memcpy(buf, "Infinity", 8);
      return 8;
    }
    std::memcpy(buf, "-Infinity", 9);
    return 9;
  }
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)XX[X].
  char sci[kFloatReprMax];
  const auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* p = sci;
  const char* end = r.ptr;
  char* out = buf;
  if (*p == '-') *out++ = *p++;
  char digits[24];
  size_t nd = 0;
  while (*p != 'e') {
    if (*p != '.') digits[nd++] = *p;
    ++p;
  }
  ++p;  // 'e'
  const bool exp_neg = *p == '-';
  // from_chars takes no '+', so the sign is stepped over and applied by hand.
  ++p;
  int e = 0;
  std::from_chars(p, end, e);
  if (exp_neg) e = -e;
  if (e >= -4 && e < 16) {
    if (e < 0) {
      *out++ = '0';
      *out++ = '.';
      // 0.00123 arrives as digits 123 with e = -3: two zeros follow the point, then the digits.
      for (int i = 0; i < -e - 1; ++i) *out++ = '0';
      std::memcpy(out, digits, nd);
      out += nd;
    } else {
      // 150.0 has digits 15 and e = 2, so point is 3 and one zero is filled in before ".0"; 12.5
      // has digits 125 and e = 1 and is split after two.
      const size_t point = static_cast<size_t>(e) + 1;  // digits before the point
      if (nd <= point) {
        std::memcpy(out, digits, nd);
        out += nd;
        for (size_t i = nd; i < point; ++i) *out++ = '0';
        *out++ = '.';
        *out++ = '0';
      } else {
        std::memcpy(out, digits, point);
        out += point;
        *out++ = '.';
        std::memcpy(out, digits + point, nd - point);
        out += nd - point;
      }
    }
  } else {
    *out++ = digits[0];
    if (nd > 1) {
      *out++ = '.';
      std::memcpy(out, digits + 1, nd - 1);
      out += nd - 1;
    }
    *out++ = 'e';
    *out++ = e < 0 ? '-' : '+';
    const int a = e < 0 ? -e : e;
    // The exponent gets at least two digits: 1e-7 is written as 1e-07.
    if (a < 10) *out++ = '0';
    out = std::to_chars(out, buf + kFloatReprMax, a).ptr;
  }
  return static_cast<size_t>(out - buf);
}

void append_float_repr(std::string& out, double v) {
  char buf[kFloatReprMax];
  out.append(buf, float_repr(buf, v));
}

namespace {

const char kHex[] = "0123456789abcdef";

// The short escape of a character, or 0.
inline char short_escape(char32_t c) {
  switch (c) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    default:
      return 0;
  }
}

int hex_value(char32_t d) {
  if (d >= '0' && d <= '9') return static_cast<int>(d - '0');
  if (d >= 'a' && d <= 'f') return static_cast<int>(d - 'a' + 10);
  if (d >= 'A' && d <= 'F') return static_cast<int>(d - 'A' + 10);
  return -1;
}

// The interpreter's string scanner (strict mode) over Latin-1 text, followed by its
// check that only whitespace remains. Runs of unescaped bytes go to raw (pointer,
// length), each escaped character to put.
template <class RawSink, class Sink>
bool scan_string_document(std::string_view text, RawSink&& raw, Sink&& put, LiteralError& err) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t len = text.size();
  const size_t begin = 0;
  // The caller has to make sure that text starts with the opening quote: scanning begins at offset
  // 1 without looking at it.
  size_t end = 1;
  while (true) {
    size_t next = end;
    unsigned char c = 0;
    for (; next < len; ++next) {
      c = s[next];
      if (c == '"' || c == '\\') break;
      if (c <= 0x1f) {
        err = {"Invalid control character at", next};
        return false;
      }
    }
    if (next >= len) c = 0;
    if (c != '"' && c != '\\') {
      err = {"Unterminated string starting at", begin};
      return false;
    }
    if (next > end) raw(s + end, next - end);
    ++next;
    if (c == '"') {
      end = next;
      break;
    }
    if (next == len) {
      err = {"Unterminated string starting at", begin};
      return false;
    }
    char32_t ch = s[next];
    if (ch != 'u') {
      end = next + 1;
      switch (ch) {
        case '"':
        case '\\':
        case '/':
          break;
        case 'b':
          ch = '\b';
          break;
        case 'f':
          ch = '\f';
          break;
        case 'n':
          ch = '\n';
          break;
        case 'r':
          ch = '\r';
          break;
        case 't':
          ch = '\t';
          break;
        default:
          err = {"Invalid \\escape", end - 2};
          return false;
      }
    } else {
      ch = 0;
      ++next;
      end = next + 4;
      if (end >= len) {
        err = {"Invalid \\uXXXX escape", next - 1};
        return false;
      }
      for (; next < end; ++next) {
        const int h = hex_value(s[next]);
        if (h < 0) {
          err = {"Invalid \\uXXXX escape", end - 5};
          return false;
        }
        ch = (ch << 4) | static_cast<char32_t>(h);
      }
      if (ch >= 0xD800 && ch <= 0xDBFF && end + 6 < len && s[next] == '\\' && s[next + 1] == 'u') {
        next += 2;
        char32_t c2 = 0;
        end += 6;
        for (; next < end; ++next) {
          const int h = hex_value(s[next]);
          if (h < 0) {
            err = {"Invalid \\uXXXX escape", end - 5};
            return false;
          }
          c2 = (c2 << 4) | static_cast<char32_t>(h);
        }
        if (c2 >= 0xDC00 && c2 <= 0xDFFF)
          ch = 0x10000 + ((ch - 0xD800) << 10) + (c2 - 0xDC00);
        else
          end -= 6;
      }
    }
    put(ch);
  }
  while (end < len && (s[end] == ' ' || s[end] == '\t' || s[end] == '\n' || s[end] == '\r')) ++end;
  if (end != len) {
    err = {"Extra data", end};
    return false;
  }
  return true;
}

}  // namespace

void append_string_literal_utf8(std::string& out, const char32_t* cps, size_t n) {
  out.push_back('"');
  for (size_t i = 0; i < n; ++i) {
    const char32_t c = cps[i];
    if (c >= 0x20 && c != '"' && c != '\\') {
      append_utf8(out, c);
    } else if (const char e = short_escape(c)) {
      out.push_back('\\');
      out.push_back(e);
    } else {
      out.append("\\u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  out.push_back('"');
}

// A code point above 0xFF does not fit a byte: it is left out of bytes, and the first such one is
// kept in wide. bytes therefore holds the whole content only if wide is still 0 after a successful
// read.
bool read_string_literal(std::string_view text, Latin1Content& out, LiteralError& err) {
  out.bytes.clear();
  out.wide = 0;
  return scan_string_document(
      text, [&](const unsigned char* p, size_t n) { out.bytes.append(reinterpret_cast<const char*>(p), n); },
      [&](char32_t c) {
        if (c <= 0xFF)
          out.bytes.push_back(static_cast<char>(c));
        else if (!out.wide)
          out.wide = c;
      },
      err);
}

// Each raw byte is widened to a code point of its own, in keeping with the Latin-1 view of the
// text; UTF-8 sequences are not joined.
bool read_string_literal(std::string_view text, std::u32string& out, LiteralError& err) {
  out.clear();
  return scan_string_document(
      text, [&](const unsigned char* p, size_t n) { out.append(p, p + n); }, [&](char32_t c) { out.push_back(c); },
      err);
}

// Raw bytes are copied unchanged and only escapes are encoded, so UTF-8 sequences in text come
// through intact.
bool read_string_literal_utf8(std::string_view text, std::string& out, LiteralError& err) {
  out.clear();
  return scan_string_document(
      text, [&](const unsigned char* p, size_t n) { out.append(reinterpret_cast<const char*>(p), n); },
      [&](char32_t c) { append_utf8(out, c); }, err);
}

// literal has to be canonical and include both quotes; that keeps the reads at bs[1], bs[4] and
// bs[5] inside it. The content is appended to out without clearing it, unlike in the readers
// above.
void append_canonical_content(std::string& out, std::string_view literal) {
  const char* p = literal.data() + 1;
  const char* end = literal.data() + literal.size() - 1;
  while (p < end) {
    const char* bs = static_cast<const char*>(std::memchr(p, '\\', static_cast<size_t>(end - p)));
    if (!bs) {
      out.append(p, static_cast<size_t>(end - p));
      return;
    }
    out.append(p, static_cast<size_t>(bs - p));
    switch (bs[1]) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u':
        out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(bs[4])) * 16 +
                                        hex_value(static_cast<unsigned char>(bs[5]))));
        p = bs + 6;
        continue;
      default:  // '"' and '\'
        out.push_back(bs[1]);
    }
    p = bs + 2;
  }
}

}  // namespace qz7::json
