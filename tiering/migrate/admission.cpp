#include "tiering/migrate/admission.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "framework/container/format.h"
#include "framework/pipeline/memory_plan.h"
#include "framework/select/candidates.h"
#include "framework/select/detect.h"
#include "framework/select/table_shape.h"
#include "framework/support/file_io.h"

namespace qz7::migrate {

namespace {

// The preset a job's compress takes: the one compress gives when none is asked for.
constexpr int64_t kJobPreset = 9;

// The codecs the job of the file at path may compress it with, and whether trials
// choose among them, as the automatic choice (framework/select) decides it: a table's
// queryable codec, taken without trials, when a queryable archive is asked for; else
// the candidates of the file's family. Fails with SysError.
struct Choice {
  std::vector<std::string_view> domains;
  bool trials = false;
};
Choice choice_of(const std::string& path, const JobCodec& codec) {
  if (codec.codec != "auto") return {{codec.codec}, false};
  const select::Family family = select::detect_file_family(path);
  if (codec.query)
    if (const std::optional<select::QueryableTable> table = select::queryable_table(path, family.family))
      return {{table->domain}, false};
  const auto sshd = [&] { return read_file_prefix(path, select::HEAD_SIZE).find("sshd[") != std::string::npos; };
  Choice choice;
  for (const select::Candidate& c : select::candidates(family.family, sshd, false)) choice.domains.push_back(c.domain);
  choice.trials = choice.domains.size() > 1;
  return choice;
}

}  // namespace

uint64_t file_need(const std::string& path, const JobCodec& codec) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  Choice choice;
  try {
    choice = choice_of(path, codec);
  } catch (const std::exception&) {
    return 0;
  }
  return pipeline::compress_need(path, static_cast<uint64_t>(st.st_size), container::B_XZ, kJobPreset,
                                 choice.domains, choice.trials ? container::AUTO_SLICE : 0);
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

WaitingFiles::WaitingFiles(size_t count, size_t most_passed) : most_passed_(most_passed) {
  for (size_t i = 0; i < count; ++i) waiting_.push_back(i);
}

std::optional<size_t> WaitingFiles::take(const std::function<bool(size_t)>& fits) {
  // Only the files that may still go ahead of the first are looked at: a run of many
  // files reads the heads of a few at a time.
  for (size_t at = 0; at < waiting_.size() && at <= most_passed_; ++at) {
    if (at > 0 && passed_ >= most_passed_) break;
    const size_t file = waiting_[at];
    if (!fits(file)) continue;
    waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(at));
    passed_ = at == 0 ? 0 : passed_ + 1;
    return file;
  }
  return std::nullopt;
}

std::vector<size_t> WaitingFiles::take_all() {
  std::vector<size_t> all(waiting_.begin(), waiting_.end());
  waiting_.clear();
  return all;
}

}  // namespace qz7::migrate
