#include "framework/select/trial_slice.h"

namespace qz7::select {

std::unique_ptr<TrialSlice> write_trial_slice(const std::string& dir, std::string_view bytes) {
  auto slice = std::make_unique<TrialSlice>(dir);
  slice->file().write(bytes);  // a failure removes it as the object goes
  slice->file().close();
  return slice;
}

}  // namespace qz7::select
