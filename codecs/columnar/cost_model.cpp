#include "cost_model.h"

#include <bit>
#include <cmath>

namespace qz7::columnar {

namespace {

// Open-addressing counter of distinct 64-bit values; gives up past a limit. The table
// starts small and doubles, so few distinct values cost little.
class ValueCounter {
 public:
  explicit ValueCounter(size_t limit) : limit_(limit) { resize(256); }
  // False once more than `limit` distinct values were seen.
  bool add(uint64_t v) {
    if (v == 0) {
      ++zero_;
      return true;
    }
    size_t h = slot(v);
    while (counts_[h]) {
      if (keys_[h] == v) {
        ++counts_[h];
        return true;
      }
      h = (h + 1) & mask_;
    }
    if (++distinct_ > limit_) return false;
    keys_[h] = v;
    counts_[h] = 1;
    if (distinct_ * 2 > keys_.size()) resize(keys_.size() * 2);
    return true;
  }
  template <class F>
  void each(F f) const {
    if (zero_) f(0, zero_);
    for (size_t i = 0; i < keys_.size(); ++i)
      if (counts_[i]) f(keys_[i], counts_[i]);
  }

 private:
  size_t slot(uint64_t v) const {
    return static_cast<size_t>(((v ^ (v >> 29)) * 0x9E3779B97F4A7C15ULL) >> 32) & mask_;
  }
  void resize(size_t cap) {
    std::vector<uint64_t> keys(cap, 0), counts(cap, 0);
    keys.swap(keys_);
    counts.swap(counts_);
    mask_ = cap - 1;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (!counts[i]) continue;
      size_t h = slot(keys[i]);
      while (counts_[h]) h = (h + 1) & mask_;
      keys_[h] = keys[i];
      counts_[h] = counts[i];
    }
  }
  size_t limit_;
  size_t distinct_ = 0;
  uint64_t zero_ = 0;
  std::vector<uint64_t> keys_;
  std::vector<uint64_t> counts_;
  size_t mask_ = 0;
};

inline unsigned bit_length(uint64_t v) { return v ? 64 - std::countl_zero(v) : 0; }

}  // namespace

double code_bits(const std::vector<uint64_t>& codes) {
  const size_t n = codes.size();
  if (n == 0) return 0;
  const double ln = std::log2(static_cast<double>(n));
  auto entropy = [ln](uint64_t k) { return static_cast<double>(k) * (ln - std::log2(static_cast<double>(k))); };
  // Magnitude classes: small values stand for themselves, larger ones by bit length.
  constexpr unsigned kSmall = 32;
  uint64_t classes[kSmall + 65] = {};
  uint64_t raw_bits = 0;
  size_t large = 0;
  for (uint64_t c : codes) {
    if (c < kSmall) {
      ++classes[c];
    } else {
      const unsigned b = bit_length(c);
      ++classes[kSmall + b];
      raw_bits += b - 1;
      ++large;
    }
  }
  double small_part = 0, by_class = static_cast<double>(raw_bits);
  for (unsigned i = 0; i < kSmall + 65; ++i) {
    if (!classes[i]) continue;
    const double bits = entropy(classes[i]) + 6;
    by_class += bits;
    if (i < kSmall) small_part += bits;
  }
  // Exact large values only pay on skewed alphabets; small ones are exact already.
  if (large == 0 || by_class > 10.0 * static_cast<double>(n)) return by_class;
  ValueCounter counter(large / 8 + 64);
  for (uint64_t c : codes)
    if (c >= kSmall && !counter.add(c)) return by_class;
  double by_value = small_part;
  counter.each([&](uint64_t v, uint64_t k) { by_value += entropy(k) + bit_length(v) + 6; });
  return by_value < by_class ? by_value : by_class;
}

double text_bits(size_t bytes, size_t items) { return 3.0 * static_cast<double>(bytes + items); }

}  // namespace qz7::columnar
