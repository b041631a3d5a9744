#include "tiering/watch/own_scratch.h"

#include <algorithm>

#include "framework/support/scratch_files.h"

namespace qz7::watch {

namespace {

constexpr size_t kRandom = 6;  // mkstemp's and mkdtemp's XXXXXX

// Whether text starts with the random part of a scratch name.
bool random_head(std::string_view text) {
  return text.size() >= kRandom && std::all_of(text.begin(), text.begin() + kRandom, [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

}  // namespace

bool own_scratch(std::string_view name) {
  const auto rest = scratch_rest(name);
  if (!rest) return false;
  std::string_view r = *rest;
  if (r.starts_with(kScratchMark)) {
    r.remove_prefix(kScratchMark.size());
    return r.size() == kRandom && random_head(r);
  }
  if (!random_head(r)) return false;
  const std::string_view tail = r.substr(kRandom);
  // ".<name>.qz7" with a name: a table's segment file (".qz7" alone) is not one.
  return tail.empty() || (tail.size() > 5 && tail.front() == '.' && tail.ends_with(".qz7"));
}

bool remove_own_scratch(const std::string& dir, std::string_view name) {
  return own_scratch(name) && remove_if_unlocked(dir, name);
}

}  // namespace qz7::watch
