#include "framework/select/trial_slice.h"

#include <algorithm>

#include "framework/support/errors.h"

namespace qz7::select {

namespace {

constexpr size_t RANDOM_CHARS = 6;  // mkstemp's XXXXXX

bool random_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

TrialSlice::TrialSlice(const std::string& dir) {
  try {
    locked_.emplace(dir, TRIAL_SLICE_TAIL);
  } catch (const SysError& e) {
    if (!locks_refused(e.err)) throw;
    unlocked_.emplace(dir, "qz7-", TRIAL_SLICE_TAIL);  // the refused one is gone already
  }
}

std::unique_ptr<TrialSlice> write_trial_slice(const std::string& dir, std::string_view bytes) {
  auto slice = std::make_unique<TrialSlice>(dir);
  slice->file().write(bytes);  // a failure removes it as the object goes
  slice->file().close();
  return slice;
}

bool is_trial_slice_name(std::string_view name) {
  const auto rest = scratch_rest(name);
  return rest && rest->size() == RANDOM_CHARS + TRIAL_SLICE_TAIL.size() && rest->ends_with(TRIAL_SLICE_TAIL) &&
         std::all_of(rest->begin(), rest->begin() + RANDOM_CHARS, random_char);
}

}  // namespace qz7::select
