// The stream set of the delimited-table codec: names, codes and column descriptors.
//
// Streams (any but "meta" may be missing, which reads as empty):
//   "meta"   version, delimiter, flags, size and CRC-32 of the bytes the set stands
//            for, line count, usual cell count, column count and one descriptor per
//            column, in decode order (parents before children); then the side
//            information: the line codes (LineKind | kCrFlip, as a Coverage), the
//            varint cell count of every ragged row, and per column in decode order
//            its quote list (varint count, varint gaps between listed positions) and
//            its form codes (as a Coverage).
//   "text"   one text list (items joined by "\n") holding, in order: the verbatim
//            lines, then per column in decode order its vocabulary, its plain cells or
//            its verbatim cells.
//   "ids"    varint vocabulary codes, column after column.
//   "nums"   numeric codes, column after column, as varints or fixed-width big-endian:
//            the zigzag of each value (divided by 10^pow10) minus its predictor's guess.
//
// A Coverage writes a code for every line or cell, or lists the few that are not 0:
// a byte (Coverage), then for `listed` a varint count and per listed entry the
// varint gap since the previous one and its code, for `every` one code per entry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qz7::columnar {

inline constexpr uint8_t kVersion = 1;

inline constexpr const char* kMeta = "meta";
inline constexpr const char* kText = "text";
inline constexpr const char* kIds = "ids";
inline constexpr const char* kNums = "nums";

// Flags byte of "meta".
inline constexpr uint8_t kFlagQuoteAware = 1;
inline constexpr uint8_t kFlagTrailingNl = 2;
inline constexpr uint8_t kFlagCrDefault = 4;

enum class Coverage : uint8_t { none = 0, listed = 1, every = 2 };

// Line codes.
enum LineKind : uint8_t { kRow = 0, kRaggedRow = 1, kVerbatimLine = 2 };
inline constexpr uint8_t kLineKindMask = 3;
inline constexpr uint8_t kCrFlip = 4;  // the line's "\r" before "\n" differs from the default

// A row with more cells than this is kept as a verbatim line.
inline constexpr uint32_t kMaxCells = 16384;

enum class Kind : uint8_t {
  plain = 0,     // every cell as text
  vocab = 1,     // vocabulary and codes
  decimal = 2,   // integers and decimals as scaled integers
  binary32 = 3,  // decimals printed from single-precision floats with fixed decimals
  datetime = 4,  // dates and timestamps as day or tick counts
};
inline bool is_numeric(Kind k) { return k == Kind::decimal || k == Kind::binary32 || k == Kind::datetime; }

enum class VocabCoding : uint8_t {
  rank = 0,     // vocabulary by count, highest first; the code is the id
  // Vocabulary in order of first appearance; 0 = the next new item, k > 0 = the item
  // of recency rank k - 1 (RecencyRanks; rank 0 = the item used last).
  recency = 1,
  // Position among the items seen beside the parent's item of the same row, most
  // frequent first (ConditionalRanks); a new pairing is that list's length + rank id.
  context = 2,
};

enum class Predictor : uint8_t {
  none = 0,          // the value itself
  previous = 1,      // the column's previous value
  same_row = 2,      // the parent column's value in the same row
  previous_row = 3,  // the parent column's value in the row before
  context = 4,       // the column's last value in a row with the same parent vocabulary item
};

enum class QuoteMode : uint8_t { none = 0, listed = 1, all_but_listed = 2 };

// Form codes of numeric cells.
inline constexpr uint32_t kFormDefault = 0;   // a value in the column's usual text form
inline constexpr uint32_t kFormEmpty = 1;     // an empty cell
inline constexpr uint32_t kFormVerbatim = 2;  // a cell kept as text
inline constexpr uint32_t kFormExplicit = 3;  // decimal: 3 + scale * 32 + extra leading zeros;
                                              // timestamp: 3 + offset code

// Largest mantissa of a numeric value: every written magnitude stays below 10^18.
inline constexpr uint64_t kMaxMantissa = 999999999999999999ULL;
inline constexpr unsigned kMaxScale = 18;
inline constexpr unsigned kMaxPad = 31;
// Longest fixed text before or after the numbers of a column.
inline constexpr size_t kMaxAffix = 32;

// How a decimal column writes its values.
struct DecimalFormat {
  uint8_t scale = 0;  // digits after the point of the column's normalised values
  uint8_t trim = 0;   // 0: always `scale` digits; 1, 2: trailing zeros dropped down to trim-1 digits
  uint8_t width = 0;  // integer part padded with zeros to this many digits
};

// A single-precision float printed with `precision` decimals; stored as its shortest
// decimal form, normalised to `scale` digits.
struct Binary32Format {
  uint8_t precision = 0;
  uint8_t scale = 0;
};

// Zone designators after a timestamp.
enum class Zone : uint8_t { none = 0, zulu = 1, hh_mm = 2, hhmm = 3, hh = 4 };  // Z, +01:00, +0100, +01
// Offset code of a zone offset: 2 * minutes, + 1 when written with "-" (so "-00:00"
// differs from "+00:00"); below kOffsetCodes.
inline constexpr uint32_t kOffsetCodes = 2 * 24 * 60;

// YYYY<sep>MM<sep>DD, optionally followed by <time_sep>HH:MM:SS[.f...][zone].
struct DateFormat {
  bool time = false;
  char date_sep = '-';
  char time_sep = ' ';
  uint8_t frac = 0;  // 0..6 fraction digits of the seconds
  Zone zone = Zone::none;
  uint32_t offset = 0;  // usual offset code (hh_mm, hhmm, hh); others are form codes
};

inline constexpr uint32_t kNoParent = UINT32_MAX;

struct ColumnDescriptor {
  uint32_t index = 0;
  Kind kind = Kind::plain;
  QuoteMode quotes = QuoteMode::none;
  uint32_t parent = kNoParent;
  // vocab
  uint64_t vocab_size = 0;
  VocabCoding coding = VocabCoding::rank;
  // numeric kinds
  Predictor predictor = Predictor::none;
  uint8_t width = 0;     // 0: varint codes; 1..8: fixed-width big-endian codes
  bool forms = false;    // form codes follow in the side information (else all kFormDefault)
  uint8_t pow10 = 0;     // every value is a multiple of 10^pow10 and stored divided
  DecimalFormat decimal;
  Binary32Format binary32;
  DateFormat date;
  std::string prefix, suffix;  // fixed text around every value
};

struct Meta {
  char delimiter = ',';
  uint8_t flags = 0;
  uint64_t size = 0;   // bytes the stream set stands for
  uint32_t crc = 0;    // their CRC-32
  uint64_t lines = 0;
  uint64_t usual_cells = 1;
  uint64_t columns = 0;
  std::vector<ColumnDescriptor> descriptors;  // decode order
};

class ByteReader;

// Writes the head of "meta": everything up to the last column descriptor. A
// descriptor is: varint column index, kind byte, quote mode byte; for vocab the
// varint vocabulary size and the coding byte; for numeric kinds the predictor,
// width, forms and pow10 bytes, the kind's format bytes (decimal: scale, trim,
// width; binary32: precision, scale; datetime: time flag, date and time separators,
// fraction digits, zone byte, varint usual offset code), then prefix and suffix as
// varint length and bytes; last, for a coding or predictor with a parent, the
// varint parent column index.
void write_meta(std::string& out, const Meta& meta);

// Reads the head of "meta" and checks everything that does not depend on the other
// streams: known codes, column indexes unique and in range, parents decoded before
// their children and of a usable kind. `budget` bounds the line count (the bytes of
// the whole set). Throws ValueError on any fault.
Meta read_meta(ByteReader& r, uint64_t budget);

// Appends a Coverage of codes: `listed` when few are not 0, `every` otherwise.
void put_coverage(std::string& out, const std::vector<uint32_t>& codes, bool byte_codes);

// Bounded reading of one stream. Every fault is ValueError naming the stream.
class ByteReader {
 public:
  ByteReader(std::string_view data, const char* name) : data_(data), name_(name) {}
  uint8_t byte();
  uint64_t varint();
  uint64_t fixed(unsigned width);  // big-endian
  bool done() const { return pos_ == data_.size(); }
  size_t remaining() const { return data_.size() - pos_; }
  // ValueError unless every byte was read.
  void expect_end() const;
  [[noreturn]] void fail(const char* what) const;

 private:
  std::string_view data_;
  const char* name_;
  size_t pos_ = 0;
};

// ValueError("corrupt columnar data: <what>").
[[noreturn]] void corrupt(std::string_view what);

}  // namespace qz7::columnar
