// Stream set: an ordered mapping from a short stream name to bytes. The order of
// insertion is the order on disk.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qz7 {

struct StreamSet {
  std::vector<std::pair<std::string, std::string>> items;

  // Appends a stream (or replaces the bytes of an existing name, keeping its place).
  std::string& put(std::string_view name, std::string bytes = {}) {
    for (auto& kv : items) {
      if (kv.first == name) {
        kv.second = std::move(bytes);
        return kv.second;
      }
    }
    items.emplace_back(std::string(name), std::move(bytes));
    return items.back().second;
  }
  // The bytes of a stream, or nullptr when absent.
  const std::string* find(std::string_view name) const {
    for (auto& kv : items)
      if (kv.first == name) return &kv.second;
    return nullptr;
  }
  // The bytes of a stream; MissingStream(name) when absent.
  const std::string& at(std::string_view name) const;
};

// Counts for reports: an insertion-ordered mapping from a text key to an integer.
struct Stats {
  std::vector<std::pair<std::string, long long>> items;
  long long& operator[](std::string_view key) {
    for (auto& kv : items)
      if (kv.first == key) return kv.second;
    items.emplace_back(std::string(key), 0);
    return items.back().second;
  }
  // The count under key, 0 when absent.
  long long get(std::string_view key) const {
    for (const auto& kv : items)
      if (kv.first == key) return kv.second;
    return 0;
  }
};

}  // namespace qz7
