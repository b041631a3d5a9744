// Counting the lines of each template (segment sequence) of an NDJSON input, keyed
// by record key (splitter.h), for the choice of the templates a codec structures, and
// the line ends of the chosen one.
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

// The record key of one line (append_record_key): lines that differ only in the tail
// of their last segment share it. The line is cut into split and the key written into
// key (both reused from line to line). The view points into key.
inline std::string_view line_template_key(std::string_view line, LineSplit& split, std::string& key) {
  split_line(line, split);
  key.clear();
  append_record_key(key, split.segments);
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

  // The id of key's template, or SIZE_MAX when no line of it was added.
  size_t find(std::string_view key) const {
    auto it = slot_.find(key);
    return it == slot_.end() ? SIZE_MAX : it->second;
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

// The ends of the lines of one record shape: the row mode of each tail of their last
// segment (tail_start). The most frequent tail (the first seen among equals) is the
// template's own, row mode 1; every other tail, in order of first appearance, is a
// variant with row mode 2, 3, ... up to 255; tails beyond that leave their lines
// verbatim (row mode 0).
class LineEnds {
 public:
  void count(std::string_view tail) { tails_.add(tail); }

  // Fixes the modes once every tail is counted.
  void settle() {
    const size_t own = tails_.modal();
    modes_.assign(tails_.size(), 0);
    if (own == SIZE_MAX) return;
    modes_[own] = 1;
    own_ = tails_.key(own);
    uint32_t next = 2;
    for (size_t id = 0; id < tails_.size(); ++id) {
      if (id == own || next > 255) continue;
      modes_[id] = static_cast<uint8_t>(next++);
      variants_.push_back(tails_.key(id));
    }
  }

  // The lines counted whose tail has a row mode other than 0 (after settle).
  uint64_t structured() const {
    uint64_t n = 0;
    for (size_t id = 0; id < tails_.size(); ++id) n += modes_[id] ? tails_.count(id) : 0;
    return n;
  }

  // The row mode of a counted tail (after settle); 0 for one never counted.
  uint8_t mode(std::string_view tail) const {
    const size_t id = tails_.find(tail);
    return id == SIZE_MAX ? 0 : modes_[id];
  }
  const std::string& own() const { return own_; }
  // The variants' tails, row mode 2 first.
  const std::vector<std::string>& variants() const { return variants_; }

 private:
  TemplateTally tails_;  // keyed by the tail itself
  std::vector<uint8_t> modes_;
  std::string own_;
  std::vector<std::string> variants_;
};

}  // namespace qz7::qjson
