// Ids of distinct texts in order of first appearance.
//
// The texts are views; whatever they point into must outlive the index.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace qz7::columnar {

class TextIndex {
 public:
  // The id of text: an existing one, or the next free id (the count so far).
  uint32_t intern(std::string_view text);
  size_t size() const { return items_.size(); }
  const std::vector<std::string_view>& items() const { return items_; }

 private:
  void grow();
  std::vector<std::string_view> items_;
  std::vector<uint64_t> hashes_;
  std::vector<uint32_t> slots_;  // id + 1, 0 = empty
  size_t mask_ = 0;
};

uint64_t hash_text(std::string_view text);

}  // namespace qz7::columnar
