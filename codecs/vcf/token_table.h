// Genotype tokens of one encode call: each distinct sample field with its count, in
// order of first appearance, found by hash on the field's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace qz7::vcf {

class TokenTable {
 public:
  static constexpr size_t kAbsent = SIZE_MAX;

  TokenTable() : slots_(256, 0) {}

  // Counts one occurrence of token (a view that must outlive the table) and returns
  // its index; a new token gets the next index from 0.
  size_t count(std::string_view token);
  // Counts one more occurrence of the token at index i.
  void add_occurrence(size_t i) { ++counts_[i]; }
  // The index of token, or kAbsent.
  size_t find(std::string_view token) const;

  size_t size() const { return tokens_.size(); }
  std::string_view token(size_t i) const { return tokens_[i]; }
  uint64_t occurrences(size_t i) const { return counts_[i]; }

 private:
  static uint64_t hash(std::string_view token);
  void grow();
  std::vector<std::string_view> tokens_;
  std::vector<uint64_t> counts_;
  std::vector<uint64_t> hashes_;
  std::vector<size_t> slots_;  // open addressing: index + 1, 0 when empty
};

}  // namespace qz7::vcf
