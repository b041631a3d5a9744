#include "framework/select/trial_slice.h"

#include <dirent.h>

#include <algorithm>
#include <vector>

namespace qz7::select {

namespace {

constexpr size_t RANDOM_CHARS = 6;  // mkstemp's XXXXXX

bool random_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

std::unique_ptr<LockedScratch> write_trial_slice(const std::string& dir, std::string_view bytes) {
  auto slice = std::make_unique<LockedScratch>(dir, TRIAL_SLICE_TAIL);
  slice->file().write(bytes);  // a failure removes it as the object goes
  slice->file().close();
  return slice;
}

bool is_trial_slice_name(std::string_view name) {
  const auto rest = scratch_rest(name);
  return rest && rest->size() == RANDOM_CHARS + TRIAL_SLICE_TAIL.size() && rest->ends_with(TRIAL_SLICE_TAIL) &&
         std::all_of(rest->begin(), rest->begin() + RANDOM_CHARS, random_char);
}

size_t remove_dead_trial_slices(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d))
      if (is_trial_slice_name(e->d_name)) names.emplace_back(e->d_name);
    ::closedir(d);
  }
  size_t removed = 0;
  for (const std::string& name : names) removed += remove_if_unlocked(dir, name);
  return removed;
}

}  // namespace qz7::select
