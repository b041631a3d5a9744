/*
 * Reads the preamble of a .npy file strictly and turns it into an NpyLayout, or into nothing as
 * soon as one check fails. parse_npy finds where the header ends and hands that prefix, with the
 * count of bytes after it, to parse_npy_preamble. There the magic, version and length are checked,
 * Literal walks the header text for parse_dict, and parse_descr maps the dtype to lanes. Last, the
 * shape is multiplied out under a bound taken from the real byte count, so the product cannot
 * overflow.
 */
#include "npy_header.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

namespace qz7::embed {
namespace {

constexpr std::string_view kMagic = "\x93NUMPY";
// Largest array the codec takes apart; anything larger is kept whole.
constexpr uint64_t kMaxDataBytes = uint64_t{1} << 40;

// A strict reader of the header's Python literal: the dict numpy writes and
// nothing looser. Every method returns false on anything unexpected.
class Literal {
 public:
  explicit Literal(std::string_view text) : s_(text) {}

  void blanks() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r')) ++p_;
  }
  bool eat(char c) {
    blanks();
    if (p_ < s_.size() && s_[p_] == c) {
      ++p_;
      return true;
    }
    return false;
  }
  bool peek(char c) {
    blanks();
    return p_ < s_.size() && s_[p_] == c;
  }
  bool at_end() {
    blanks();
    return p_ == s_.size();
  }

  // A quoted string without escapes.
  bool string(std::string_view& out) {
    blanks();
    if (p_ >= s_.size() || (s_[p_] != '\'' && s_[p_] != '"')) return false;
    const char q = s_[p_++];
    const size_t start = p_;
    while (p_ < s_.size() && s_[p_] != q) {
      if (s_[p_] == '\\' || s_[p_] == '\n') return false;
      ++p_;
    }
    if (p_ >= s_.size()) return false;
    out = s_.substr(start, p_ - start);
    ++p_;
    return true;
  }

  bool boolean(bool& out) {
    blanks();
    for (auto [word, value] : {std::pair{std::string_view("True"), true}, std::pair{std::string_view("False"), false}}) {
      if (s_.substr(p_, word.size()) == word) {
        const size_t end = p_ + word.size();
        // The word has to end here: "Trueish" and "True_" start with True but are other
        // identifiers.
        if (end < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[end])) || s_[end] == '_')) return false;
        p_ = end;
        out = value;
        return true;
      }
    }
    return false;
  }

  // A non-negative decimal integer below 2^63, with the "L" suffix old writers used.
  bool integer(uint64_t& out) {
    blanks();
    const size_t start = p_;
    uint64_t v = 0;
    while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') {
      // Checked before each digit is added: v is at most 2^59 here, so v * 10 + 9 is about 5.8e18,
      // still below 2^63.
      if (v > (uint64_t{1} << 59)) return false;
      v = v * 10 + static_cast<uint64_t>(s_[p_] - '0');
      ++p_;
    }
    // No digits at all, or a leading zero as in "007"; a lone "0" passes.
    if (p_ == start || (s_[start] == '0' && p_ - start > 1)) return false;
    if (p_ < s_.size() && s_[p_] == 'L') ++p_;
    out = v;
    return true;
  }

  // A tuple of integers: "()", "(n,)", "(n, m)", "(n, m,)".
  bool shape(std::vector<uint64_t>& out) {
    if (!eat('(')) return false;
    if (eat(')')) return true;
    while (true) {
      uint64_t v;
      if (!integer(v)) return false;
      out.push_back(v);
      if (eat(')')) return out.size() > 1;  // "(5)" is a plain integer, not a tuple
      if (!eat(',')) return false;
      if (eat(')')) return true;
    }
  }

 private:
  std::string_view s_;
  size_t p_ = 0;
};

// descr points into the text given to parse_dict, so that text has to outlive this struct.
struct HeaderDict {
  std::string_view descr;
  bool fortran_order = false;
  std::vector<uint64_t> shape;
};

bool parse_dict(std::string_view text, HeaderDict& out) {
  Literal lit(text);
  if (!lit.eat('{')) return false;
  bool seen_descr = false, seen_order = false, seen_shape = false;
  // Looking for '}' at each turn lets a comma stand before the closing brace, as in "{'shape':
  // (3,), }".
  while (!lit.peek('}')) {
    std::string_view key;
    if (!lit.string(key) || !lit.eat(':')) return false;
    if (key == "descr" && !seen_descr) {
      seen_descr = true;
      if (!lit.string(out.descr)) return false;
    } else if (key == "fortran_order" && !seen_order) {
      seen_order = true;
      if (!lit.boolean(out.fortran_order)) return false;
    } else if (key == "shape" && !seen_shape) {
      seen_shape = true;
      if (!lit.shape(out.shape)) return false;
    } else {
      return false;
    }
    if (!lit.eat(',')) break;
  }
  return lit.eat('}') && lit.at_end() && seen_descr && seen_order && seen_shape;
}

// '<f8', '>i4', '|b1', '<c16', '<M8[ns]', ... for the dtypes the codec takes apart.
bool parse_descr(std::string_view d, NpyLayout& out) {
  if (d.size() < 3) return false;
  const char order = d[0];
  if (order != '<' && order != '>' && order != '|' && order != '=') return false;
  const char type = d[1];
  size_t p = 2;
  unsigned size = 0;
  while (p < d.size() && d[p] >= '0' && d[p] <= '9' && size < 100) size = size * 10 + static_cast<unsigned>(d[p++] - '0');
  // No digits, or a leading zero. The loop above stops once size reaches 100, which no case below
  // accepts, so a long run of digits cannot overflow it.
  if (p == 2 || d[2] == '0') return false;
  std::string_view rest = d.substr(p);
  out.big_endian = order == '>';
  out.lanes = 1;
  switch (type) {
    case 'b':
      if (size != 1) return false;
      out.kind = LaneKind::unsigned_int;
      break;
    case 'u':
    case 'i':
      if (size != 1 && size != 2 && size != 4 && size != 8) return false;
      out.kind = type == 'u' ? LaneKind::unsigned_int : LaneKind::signed_int;
      break;
    case 'f':
      if (size != 2 && size != 4 && size != 8) return false;
      out.kind = LaneKind::floating;
      break;
    case 'c':
      if (size != 8 && size != 16) return false;
      out.kind = LaneKind::floating;
      out.lanes = 2;
      // From here size is the width of one lane: c16 becomes two lanes of 8 bytes, c8 two of 4.
      size /= 2;
      break;
    case 'M':
    case 'm': {
      if (size != 8) return false;
      // A time unit in brackets: "[ns]", "[s]", "[10ms]", "[D]"; "[]" is generic.
      if (rest.size() < 2 || rest.front() != '[' || rest.back() != ']') return false;
      for (char c : rest.substr(1, rest.size() - 2))
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
      // The unit does not affect the layout. Clearing rest lets it pass the check for leftover
      // text below, which rejects descriptions such as "<f8x".
      rest = {};
      out.kind = LaneKind::signed_int;
      break;
    }
    default:
      return false;
  }
  if (!rest.empty()) return false;
  out.lane_bytes = size;
  return true;
}

// n is at most 4, the width of the result, and the caller has to make sure that pos + n lies
// inside s.
uint32_t read_le(std::string_view s, size_t pos, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(s[pos + i])) << (8 * i);
  return v;
}

}  // namespace

std::optional<NpyLayout> parse_npy_preamble(std::string_view preamble, uint64_t array_bytes) {
  if (preamble.size() < 10 || preamble.substr(0, 6) != kMagic) return std::nullopt;
  const unsigned major = static_cast<unsigned char>(preamble[6]);
  const unsigned minor = static_cast<unsigned char>(preamble[7]);
  if (major < 1 || major > 3 || minor != 0) return std::nullopt;
  const size_t len_bytes = major == 1 ? 2 : 4;
  if (preamble.size() < 8 + len_bytes) return std::nullopt;
  const uint64_t header_len = read_le(preamble, 8, len_bytes);
  if (8 + len_bytes + header_len != preamble.size()) return std::nullopt;

  HeaderDict dict;
  if (!parse_dict(preamble.substr(8 + len_bytes), dict)) return std::nullopt;
  NpyLayout out;
  if (!parse_descr(dict.descr, out)) return std::nullopt;

  // The element count may only be trusted once it fits the bytes that are there.
  if (array_bytes > kMaxDataBytes) return std::nullopt;
  const uint64_t element_bytes = uint64_t{out.lanes} * out.lane_bytes;
  // A zero extent makes the array empty whatever the other extents are. Handling it apart also
  // keeps elements nonzero in the loop below, which divides by it.
  const bool empty = std::find(dict.shape.begin(), dict.shape.end(), uint64_t{0}) != dict.shape.end();
  uint64_t elements = empty ? 0 : 1;
  if (!empty) {
    for (uint64_t dim : dict.shape) {
      // Dividing instead of multiplying keeps the bound exact without overflow. For 48 bytes of
      // '<f8' with shape (2, 3): 48 / 8 / 1 = 6 admits 2, then 48 / 8 / 2 = 3 admits 3, giving 6
      // elements and 48 bytes.
      if (dim > array_bytes / element_bytes / elements) return std::nullopt;
      elements *= dim;
    }
  }
  if (elements * element_bytes != array_bytes) return std::nullopt;

  out.data_offset = preamble.size();
  out.elements = elements;
  // A C-order complex array of shape (4, 3) gives {2, 3, 4}, a Fortran-order one {2, 4, 3}. A 0-d
  // real array leaves the list empty.
  if (out.lanes > 1) out.memory_extents.push_back(out.lanes);
  if (dict.fortran_order) {
    out.memory_extents.insert(out.memory_extents.end(), dict.shape.begin(), dict.shape.end());
  } else {
    out.memory_extents.insert(out.memory_extents.end(), dict.shape.rbegin(), dict.shape.rend());
  }
  return out;
}

std::optional<NpyLayout> parse_npy(std::string_view file) {
  if (file.size() < 10 || file.substr(0, 6) != kMagic) return std::nullopt;
  // The version is not judged here: a major other than 1 is read with the 4-byte length, and
  // parse_npy_preamble refuses the ones it does not know.
  const size_t len_bytes = file[6] == 1 ? 2 : 4;
  if (file.size() < 8 + len_bytes) return std::nullopt;
  const uint64_t data_offset = 8 + len_bytes + read_le(file, 8, len_bytes);
  // Must come before the subtraction below, which would wrap for a header length that runs past
  // the end of the file.
  if (data_offset > file.size()) return std::nullopt;
  return parse_npy_preamble(file.substr(0, data_offset), file.size() - data_offset);
}

}  // namespace qz7::embed
