#include "vcf_encoder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>
#include <optional>

#include "codecs/vcf/token_table.h"
#include "codecs/vcf/vcf_format.h"
#include "framework/support/interrupt.h"
#include "framework/support/progress.h"
#include "framework/support/varint.h"

namespace qz7::vcf {
namespace {

// The largest zigzag delta a reader takes back: ten varint bytes, below 2^70.
constexpr u128 kMaxZigzag = (u128{1} << 70) - 1;

// The value of a canonical POS (ASCII digits, no leading zero but in "0" itself)
// that fits 128 bits; nullopt otherwise.
std::optional<u128> canonical_pos(std::string_view text) {
  if (text.empty() || (text[0] == '0' && text.size() > 1)) return std::nullopt;
  u128 v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned d = static_cast<unsigned>(c - '0');
    if (v > (~u128{0} - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The zigzag form of cur - prev when it stays below 2^70.
std::optional<u128> zigzag_delta(u128 cur, u128 prev) {
  if (cur >= prev) {
    const u128 d = cur - prev;
    if (d > kMaxZigzag / 2) return std::nullopt;
    return d * 2;
  }
  const u128 d = prev - cur;
  if (d > (kMaxZigzag + 1) / 2) return std::nullopt;
  return d * 2 - 1;
}

void append_value(std::string& column, bool first, std::string_view value) {
  if (!first) column.push_back('\n');
  column.append(value);
}

size_t count_tabs(std::string_view line) {
  return static_cast<size_t>(std::count(line.begin(), line.end(), '\t'));
}

// Calls f(index, token) for each tab-separated field of text. Sample fields are
// short, so a plain byte loop beats a library search per field.
template <class F>
void for_each_field(std::string_view text, F&& f) {
  const char* p = text.data();
  const char* const end = p + text.size();
  size_t index = 0;
  while (true) {
    const char* q = p;
    while (q < end && *q != '\t') ++q;
    f(index++, std::string_view(p, static_cast<size_t>(q - p)));
    if (q == end) return;
    p = q + 1;
  }
}

}  // namespace

Encoding encode_lines(const std::vector<std::string_view>& lines, bool trailing_nl) {
  std::optional<size_t> nsamp;
  std::string flags;
  flags.reserve(lines.size());
  std::string verbatim;
  uint64_t n_verbatim = 0;
  std::array<std::string, kFixed> columns;
  std::vector<std::string_view> pos_texts;  // POS of each structured line
  std::vector<std::string_view> samples;    // the sample fields of each structured line
  TokenTable tokens;

  // Pass 1: classify, keep the fixed fields, count the genotype tokens.
  StopCheck stop;
  for (std::string_view line : lines) {
    stop();
    progress::advance(line.size() + 1);  // the lines done, where progress is shown
    bool structured = false;
    if (line.empty() || line[0] != '#') {
      const size_t tabs = count_tabs(line);
      if (tabs >= kFixed) {
        if (!nsamp) nsamp = tabs + 1 - kFixed;
        structured = tabs + 1 - kFixed == *nsamp;
      }
    }
    if (!structured) {
      flags.push_back('\0');
      append_value(verbatim, n_verbatim++ == 0, line);
      continue;
    }
    const bool first = pos_texts.empty();
    flags.push_back('\x01');
    size_t start = 0;
    for (int c = 0; c < kFixed; ++c) {
      const size_t end = line.find('\t', start);
      const std::string_view field = line.substr(start, end - start);
      append_value(columns[c], first, field);
      if (c == kPosCol) pos_texts.push_back(field);
      start = end + 1;
    }
    const std::string_view region = line.substr(start);
    samples.push_back(region);
    size_t last = TokenTable::kAbsent;
    std::string_view last_token;
    for_each_field(region, [&](size_t, std::string_view token) {
      // Neighbouring samples mostly agree: skip the hash when this one repeats.
      if (last != TokenTable::kAbsent && token == last_token) {
        tokens.add_occurrence(last);
        return;
      }
      last = tokens.count(token);
      last_token = token;
    });
  }

  // Reference genotype and vocabulary: by decreasing count, ties by first appearance.
  std::vector<size_t> order(tokens.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return tokens.occurrences(a) > tokens.occurrences(b); });
  const std::string_view ref = order.empty() ? std::string_view("0|0") : tokens.token(order[0]);
  std::vector<uint64_t> vocab_id(tokens.size(), 0);
  for (size_t k = 1; k < order.size(); ++k) vocab_id[order[k]] = k - 1;

  // POS deltas, unless some POS is not canonical or a delta is out of reach.
  bool pos_delta = true;
  std::string pos_deltas;
  u128 prev = 0;
  for (std::string_view text : pos_texts) {
    const auto value = canonical_pos(text);
    const auto z = value ? zigzag_delta(*value, prev) : std::nullopt;
    if (!z) {
      pos_delta = false;
      break;
    }
    put_varint(pos_deltas, *z);
    prev = *value;
  }

  // Genotype records.
  std::string gt, pairs;
  for (std::string_view region : samples) {
    stop();
    pairs.clear();
    uint64_t n_pairs = 0;
    size_t previous = 0;
    for_each_field(region, [&](size_t index, std::string_view token) {
      if (token == ref) return;
      put_varint(pairs, uint64_t{index - previous});
      put_varint(pairs, vocab_id[tokens.find(token)]);
      previous = index;
      ++n_pairs;
    });
    put_varint(gt, n_pairs);
    gt.append(pairs);
  }

  Encoding enc;
  std::string meta;
  put_varint(meta, uint64_t{lines.size()});
  meta.push_back(trailing_nl ? '\x01' : '\0');
  put_varint(meta, uint64_t{nsamp.value_or(0)});
  meta.push_back(pos_delta ? '\x01' : '\0');
  put_varint(meta, uint64_t{ref.size()});
  meta.append(ref);
  put_varint(meta, uint64_t{order.empty() ? 0 : order.size() - 1});
  for (size_t k = 1; k < order.size(); ++k) {
    const std::string_view entry = tokens.token(order[k]);
    put_varint(meta, uint64_t{entry.size()});
    meta.append(entry);
  }
  enc.streams.put("meta", std::move(meta));
  enc.streams.put("flags", std::move(flags));
  for (int c = 0; c < kFixed; ++c)
    enc.streams.put(kColumnStreams[c], c == kPosCol && pos_delta ? std::move(pos_deltas) : std::move(columns[c]));
  enc.streams.put("gt", std::move(gt));
  enc.streams.put("verbatim", std::move(verbatim));

  enc.stats["lines"] = static_cast<long long>(lines.size());
  enc.stats["structured"] = static_cast<long long>(samples.size());
  enc.stats["verbatim"] = static_cast<long long>(n_verbatim);
  enc.stats["samples"] = static_cast<long long>(nsamp.value_or(0));
  enc.stats["vocab"] = static_cast<long long>(order.empty() ? 0 : order.size() - 1);
  return enc;
}

}  // namespace qz7::vcf
