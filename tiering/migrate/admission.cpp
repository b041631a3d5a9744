#include "tiering/migrate/admission.h"

#include <sys/stat.h>

#include <algorithm>

#include "framework/container/format.h"
#include "framework/pipeline/memory_plan.h"

namespace qz7::migrate {

namespace {
// The preset a job's compress takes: the one compress gives when none is asked for.
constexpr int64_t kJobPreset = 9;
}  // namespace

uint64_t file_need(const std::string& path, bool choosing) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return pipeline::compress_need(path, static_cast<uint64_t>(st.st_size), container::B_XZ, kJobPreset,
                                 choosing ? container::AUTO_SLICE : 0);
}

uint64_t FileAdmission::admit(uint64_t need) {
  const uint64_t share = std::min(need, room_);
  held_ = std::min(room_, held_ + share);
  ++in_flight_;
  return share;
}

void FileAdmission::release(uint64_t share) {
  held_ -= std::min(held_, share);
  if (in_flight_) --in_flight_;
}

}  // namespace qz7::migrate
