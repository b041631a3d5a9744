// Decoding side shared by the NDJSON codecs: the stream set as the decoder sees it,
// an output buffer with a ceiling, and the tape replay that rebuilds one value's
// compact JSON text by concatenating stored texts.
//
// Decoders take stream sets from untrusted containers. They never allocate from a
// count read from the data, read every varint through the checked readers (values
// of 2^64 and more saturate, so they fail as ids out of range), clamp every slice to
// its stream, nest no deeper than kMaxDepth and stop at their output ceiling.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codecs/json_common/canonical.h"
#include "codecs/json_common/shredder.h"
#include "framework/support/errors.h"
#include "framework/support/interrupt.h"
#include "framework/support/varint.h"

namespace qz7::json {

// The largest output a decoder produces unless told otherwise: the container's
// decode ceiling of one backend payload (2^34 bytes).
inline constexpr size_t kDecodeCeiling = size_t{1} << 34;

// The streams of a set by name; a name may be absent.
class StreamViews {
 public:
  void add(std::string name, std::optional<std::string_view> bytes) {
    items_.emplace_back(std::move(name), bytes);
  }
  // The bytes of a stream; MissingStream(name) when it is absent.
  std::string_view at(std::string_view name) const {
    for (const auto& [n, b] : items_)
      if (n == name && b) return *b;
    throw MissingStream(std::string(name));
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string_view>>> items_;
};

// A growing output that refuses to pass max bytes (OutputLimitError, a value error).
class CappedOutput {
 public:
  explicit CappedOutput(size_t max) : max_(max) {}
  void append(std::string_view s) {
    if (s.size() > max_ - out_.size()) fail();
    out_.append(s);
  }
  void push(char c) {
    if (out_.size() >= max_) fail();
    out_.push_back(c);
  }
  std::string& str() { return out_; }

 private:
  [[noreturn]] void fail() const {
    throw OutputLimitError("decoded output exceeds " + std::to_string(max_) + " bytes");
  }
  std::string out_;
  size_t max_;
};

struct ReplayFrame {
  uint64_t remaining;  // members or elements still to come, the current one included
  bool object;
};

// Replays the value whose token starts at tape[p] and returns the offset after it.
// Hooks supply the stored texts, appending to out:
//   h.leaf(column_id)   for a kLeaf token,
//   h.derived(rule_id)  for a kDerived token (only when DerivedTokens; otherwise
//                       byte 3 is read as an array like every other unknown byte),
//   h.key(key_id)       for each object member, before its ":".
// Failures: IndexError("index out of range") for a token read at or past the end of
// the tape, "truncated varint" / "varint too long" for its operands, ValueError when
// the value nests deeper than kMaxDepth; whatever the hooks throw.
template <bool DerivedTokens, class Hooks>
size_t replay_value(std::string_view tape, size_t p, Hooks& h, CappedOutput& out,
                    std::vector<ReplayFrame>& stack) {
  stack.clear();
  while (true) {
    if (p >= tape.size()) throw IndexError("index out of range");
    const uint8_t token = static_cast<uint8_t>(tape[p++]);
    if (token == kLeaf) {
      h.leaf(read_varint(tape, p));
    } else if (DerivedTokens && token == kDerived) {
      h.derived(read_varint(tape, p));
    } else {
      const bool object = token == kObject;
      const uint64_t n = read_varint(tape, p);
      out.push(object ? '{' : '[');
      if (n) {
        if (stack.size() >= kMaxDepth)
          throw ValueError("tape nests deeper than " + std::to_string(kMaxDepth) + " levels");
        stack.push_back({n, object});
        if (object) {
          h.key(read_varint(tape, p));
          out.push(':');
        }
        continue;
      }
      out.push(object ? '}' : ']');
    }
    // A value is complete: close finished containers, open the next member or element.
    while (!stack.empty()) {
      ReplayFrame& f = stack.back();
      if (--f.remaining == 0) {
        out.push(f.object ? '}' : ']');
        stack.pop_back();
        continue;
      }
      out.push(',');
      if (f.object) {
        h.key(read_varint(tape, p));
        out.push(':');
      }
      break;
    }
    if (stack.empty()) return p;
  }
}

// The line loop of both decoders: n_lines lines, flag byte 0 taking the next
// verbatim line, any other flag replaying the next value of the tape; lines joined
// by "\n", one more when trailing_nl. IndexError("index out of range") when flags
// runs out, IndexError("list index out of range") when the verbatim lines do.
template <bool DerivedTokens, class Hooks, class Verbatim>
void decode_lines(u128 n_lines, bool trailing_nl, std::string_view flags, std::string_view tape,
                  Verbatim& verbatim, Hooks& h, CappedOutput& out) {
  std::vector<ReplayFrame> stack;
  size_t tpos = 0;
  StopCheck stop;
  for (u128 li = 0; li < n_lines; ++li) {
    stop();
    if (li >= flags.size()) throw IndexError("index out of range");
    if (li) out.push('\n');
    if (flags[static_cast<size_t>(li)] == 0)
      out.append(verbatim.next());
    else
      tpos = replay_value<DerivedTokens>(tape, tpos, h, out, stack);
  }
  if (trailing_nl) out.push('\n');
}

// value_index: the column count, then each column's chunk length in values.
inline std::vector<uint64_t> read_column_lengths(std::string_view value_index) {
  size_t p = 0;
  const uint64_t ncol = read_varint(value_index, p);
  std::vector<uint64_t> lens;
  for (uint64_t i = 0; i < ncol; ++i) lens.push_back(read_varint(value_index, p));
  return lens;
}

// values: each column's chunk, in column id order. A chunk is cut short at the end of
// values; one separator byte (of any value) follows every chunk but the last.
inline std::vector<std::string_view> cut_column_chunks(const std::vector<uint64_t>& lens, std::string_view values) {
  std::vector<std::string_view> chunks;
  chunks.reserve(lens.size());
  size_t off = 0;
  for (size_t i = 0; i < lens.size(); ++i) {
    const size_t start = off < values.size() ? off : values.size();
    const size_t rest = values.size() - start;
    chunks.push_back(values.substr(start, lens[i] < rest ? static_cast<size_t>(lens[i]) : rest));
    const uint64_t sep = i + 1 < lens.size() ? 1 : 0;
    const uint64_t step = lens[i] > UINT64_MAX - sep ? UINT64_MAX : lens[i] + sep;
    off = step > rest ? values.size() + 1 : start + static_cast<size_t>(step);
  }
  return chunks;
}

}  // namespace qz7::json
