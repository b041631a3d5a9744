/*
 * Rebuilds the text of a VCF from its separate streams. The header gives the line count, sample
 * count, reference genotype and vocabulary; then each line's flag selects either the next verbatim
 * text or the next set of fixed columns plus one genotype record. Separate cursors run through the
 * verbatim texts, the structured rows and the genotype bytes, so lines must be decoded strictly in
 * order. All text passes through Output, which checks the cap before it grows.
 */
#include "vcf_decoder.h"

#include <algorithm>
#include <vector>

#include "framework/support/errors.h"
#include "framework/support/interrupt.h"
#include "framework/support/varint.h"

namespace qz7::vcf {
namespace {

using i128 = __int128;

// Called where a stream is first reached and not up front, because the order of these calls
// decides which missing stream is reported.
std::string_view need(const std::optional<std::string_view>& s, const char* name) {
  if (!s) throw MissingStream(name);
  return *s;
}

uint8_t byte_at(std::string_view s, size_t pos) {
  if (pos >= s.size()) throw IndexError("index out of range");
  return static_cast<uint8_t>(s[pos]);
}

// The next len bytes of s from pos, fewer when s ends first; pos moves past them
// (at most to the end).
std::string_view take(std::string_view s, size_t& pos, u128 len) {
  // Requires pos <= s.size(), or the subtraction would wrap. Comparing in 128 bits before the cast
  // keeps a huge length from being cut down to a small one.
  const size_t n = len >= s.size() - pos ? s.size() - pos : static_cast<size_t>(len);
  const std::string_view out = s.substr(pos, n);
  pos += n;
  return out;
}

// The pieces of s between "\n" bytes (one empty piece for an empty s).
std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t lf = s.find('\n', start);
    if (lf == std::string_view::npos) break;
    out.push_back(s.substr(start, lf - start));
    start = lf + 1;
  }
  out.push_back(s.substr(start));
  return out;
}

void append_decimal(std::string& out, i128 v) {
  char buf[48];
  size_t n = 0;
  const bool negative = v < 0;
  // Negating in unsigned arithmetic also works for the lowest 128-bit value, whose magnitude has
  // no signed form.
  u128 u = negative ? u128(0) - static_cast<u128>(v) : static_cast<u128>(v);
  do {
    buf[n++] = static_cast<char>('0' + static_cast<unsigned>(u % 10));
    u /= 10;
  } while (u);
  if (negative) out.push_back('-');
  while (n) out.push_back(buf[--n]);
}

// The output, never longer than its cap.
class Output {
 public:
  explicit Output(uint64_t cap) : cap_(cap) {}
  void room(u128 more) const {
    // The text never exceeds cap_, so the subtraction cannot wrap, and comparing with what is left
    // avoids adding to more.
    if (more > cap_ - out_.size()) throw OutputLimitError("vcf output exceeds decode ceiling");
  }
  void append(std::string_view s) {
    room(s.size());
    out_.append(s);
  }
  void push(char c) {
    room(1);
    out_.push_back(c);
  }
  std::string& text() { return out_; }

 private:
  uint64_t cap_;
  std::string out_;
};

// Writes runs of "\t" + reference genotype from a block of repeats.
class RefRun {
 public:
  RefRun(std::string_view ref, u128 nsamp) {
    const size_t unit = ref.size() + 1;
    // The block holds about 64 KiB, but no more repeats than a row has samples and at least one
    // for a very long genotype. For "0|0" a unit is 4 bytes, so at most 16384 repeats. With no
    // samples the block is empty, and write must then not be called with a positive count.
    const u128 reps = std::min<u128>(nsamp, std::max<size_t>(1, 65536 / unit));
    for (u128 k = 0; k < reps; ++k) {
      block_.push_back('\t');
      block_.append(ref);
    }
    unit_ = unit;
    reps_ = static_cast<size_t>(reps);
  }
  void write(Output& out, u128 count) const {
    // Checks the whole run before its first byte is written, since the loop appends directly.
    // decode has already held the sample count to the 64-bit cap, so the product fits 128 bits.
    out.room(count * unit_);
    while (count > 0) {
      const size_t m = count < reps_ ? static_cast<size_t>(count) : reps_;
      out.text().append(block_.data(), m * unit_);
      count -= m;
    }
  }

 private:
  std::string block_;
  size_t unit_ = 1;
  size_t reps_ = 1;
};

}  // namespace

std::string decode(const VcfStreams& st, uint64_t max_output) {
  // 1. Header.
  const std::string_view meta = need(st.meta, "meta");
  size_t p = 0;
  const u128 n_lines = read_varint128(meta, p);
  const bool trailing_nl = byte_at(meta, p++) == 1;
  const u128 nsamp = read_varint128(meta, p);
  const bool pos_delta = byte_at(meta, p++) == 1;
  // take receives p by reference, so it starts behind the length that read_varint128 has just
  // consumed.
  const std::string_view ref = take(meta, p, read_varint128(meta, p));
  const u128 n_vocab = read_varint128(meta, p);
  std::vector<std::string_view> vocab;
  for (u128 k = 0; k < n_vocab; ++k) vocab.push_back(take(meta, p, read_varint128(meta, p)));  // >= 1 byte each

  // 2. Flags.
  const std::string_view flags = need(st.flags, "flags");

  // 3. Columns; in delta mode every POS delta is read here.
  std::array<std::vector<std::string_view>, kFixed> columns;
  std::vector<i128> positions;
  for (int c = 0; c < kFixed; ++c) {
    const std::string_view s = need(st.columns[c], kColumnStreams[c]);
    if (c == kPosCol && pos_delta) {
      i128 sum = 0;
      for (size_t q = 0; q < s.size();) {
        const u128 z = read_varint128(s, q);  // below 2^70: the sum cannot wrap
        // Odd values are negative steps: z = 200 adds 100, then z = 3 adds -2, giving positions
        // 100 and 98.
        sum += (z & 1) ? -static_cast<i128>((z + 1) >> 1) : static_cast<i128>(z >> 1);
        positions.push_back(sum);
      }
    } else {
      columns[c] = split_lines(s);
    }
  }
  const size_t n_columns_pos = pos_delta ? positions.size() : columns[kPosCol].size();

  // 4. Verbatim lines. 5. Genotype records.
  const std::vector<std::string_view> verbatim = split_lines(need(st.verbatim, "verbatim"));
  const std::string_view gt = need(st.gt, "gt");

  // 6. Lines.
  Output out(max_output);
  std::string pos_text;
  std::optional<RefRun> refs;
  size_t structured = 0, verbatim_at = 0, g = 0;
  StopCheck stop;
  for (u128 k = 0; k < n_lines; ++k) {
    stop();
    // The clamp keeps the cast from cutting k down to a valid index; a line past the flags reads
    // at flags.size(), which byte_at rejects.
    const uint8_t flag = byte_at(flags, static_cast<size_t>(std::min<u128>(k, flags.size())));
    if (k > 0) out.push('\n');
    if (flag == 0) {
      // An empty verbatim stream still splits into one empty piece, which is how a single empty
      // line comes back.
      if (verbatim_at >= verbatim.size()) throw IndexError("verbatim line index out of range");
      out.append(verbatim[verbatim_at++]);
      continue;
    }
    for (int c = 0; c < kFixed; ++c) {
      if (c > 0) out.push('\t');
      if (c == kPosCol && pos_delta) {
        if (structured >= n_columns_pos) throw IndexError("column value index out of range");
        pos_text.clear();
        append_decimal(pos_text, positions[structured]);
        out.append(pos_text);
      } else {
        if (structured >= columns[c].size()) throw IndexError("column value index out of range");
        out.append(columns[c][structured]);
      }
    }
    ++structured;
    // Every sample costs at least its tab.
    out.room(nsamp);
    // Built at the first structured line, after the room check, and reused for later rows because
    // the reference and sample count do not change.
    if (!refs) refs.emplace(ref, nsamp);
    const u128 n_pairs = read_varint128(gt, g);  // each pair needs bytes of gt
    // index is the sample of the latest pair, and written counts the samples already output. A
    // pair's genotype waits in pending until a later index or the end of the record settles it.
    // With 5 samples, the pairs (1, 0) and (2, 1) give ref, vocab[0], ref, vocab[1], ref.
    u128 index = 0, written = 0;
    std::string_view pending;
    bool has_pending = false;
    for (u128 q = 0; q < n_pairs; ++q) {
      const u128 gap = read_varint128(gt, g);
      const u128 id = read_varint128(gt, g);
      if (id >= vocab.size()) throw IndexError("vocabulary id out of range");
      // index is below nsamp once a pair has been accepted, so the subtraction cannot wrap.
      if (gap >= nsamp - index) throw IndexError("sample index out of range");  // index + gap >= nsamp
      const u128 at = index + gap;
      // Indices never decrease; a later pair at the same index wins.
      if (has_pending && at > index) {
        out.push('\t');
        out.append(pending);
        written = index + 1;
      }
      if (at > written) refs->write(out, at - written);
      written = at;
      index = at;
      pending = vocab[static_cast<size_t>(id)];
      has_pending = true;
    }
    if (has_pending) {
      out.push('\t');
      out.append(pending);
      written = index + 1;
    }
    // Fills the row to its full sample count; a record without pairs is written entirely here.
    if (nsamp > written) refs->write(out, nsamp - written);
  }
  if (trailing_nl) out.push('\n');
  // text() returns a reference, so without the move the whole output would be copied.
  return std::move(out.text());
}

}  // namespace qz7::vcf
