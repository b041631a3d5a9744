// Counting the lines of each template (segment sequence) of an NDJSON input, keyed
// by template key (splitter.h), for the choice of the templates a codec structures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "codecs/qjson/splitter.h"

namespace qz7::qjson {

// The template key of one line; the line is cut into split and the key written into
// key (both reused from line to line). The view points into key.
inline std::string_view line_template_key(std::string_view line, LineSplit& split, std::string& key) {
  split_line(line, split);
  key.clear();
  append_template_key(key, split.segments);
  return key;
}

// Line counts per template. Ids are given in order of first appearance, from 0, so
// among templates of equal count the lower id was seen first.
class TemplateTally {
 public:
  // Counts one line of key's template; returns its id.
  size_t add(std::string_view key) {
    auto it = slot_.find(key);
    if (it == slot_.end()) {
      it = slot_.emplace(std::string(key), counts_.size()).first;
      keys_.push_back(&it->first);
      counts_.push_back(0);
    }
    ++counts_[it->second];
    return it->second;
  }

  size_t size() const { return counts_.size(); }
  uint64_t count(size_t id) const { return counts_[id]; }
  const std::string& key(size_t id) const { return *keys_[id]; }

  // The modal template's id: the highest count, the lowest id among equals; SIZE_MAX
  // when no line was added.
  size_t modal() const {
    size_t best = SIZE_MAX;
    uint64_t most = 0;
    for (size_t id = 0; id < counts_.size(); ++id) {
      if (counts_[id] > most) {
        most = counts_[id];
        best = id;
      }
    }
    return best;
  }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, size_t, Hash, std::equal_to<>> slot_;
  std::vector<const std::string*> keys_;  // node keys: stable while the map lives
  std::vector<uint64_t> counts_;
};

}  // namespace qz7::qjson
