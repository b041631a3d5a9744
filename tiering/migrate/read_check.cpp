#include "tiering/migrate/read_check.h"

#include <time.h>

#include <algorithm>

#include "framework/container/integrity.h"

namespace qz7::migrate {
namespace {

int64_t wall_clock_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

}  // namespace

ReadStart read_start(const std::string& source, const struct stat& st) {
  // A modification time set ahead (touch -d) counts as recent too.
  if (std::max(ctime_ns(st), mtime_ns(st)) <= wall_clock_ns() - kTimesSettleNs) return {st, std::nullopt};
  // The identity that goes with the digest is the one of the descriptor it was read
  // through.
  FileState state = read_file_state(source);
  return {state.st, state.digest};
}

FileCheck check_read(const std::string& source, const ReadStart& start, const std::string& archive) {
  const FileCheck by_times = check_file_stat(source, start.st);
  if (by_times != FileCheck::same || !start.digest) return by_times;
  // The archive names the bytes its encoder read: the start's, or a version the file
  // had later or never had.
  if (const auto held = container::trailer_digest(archive))
    return *held == *start.digest ? FileCheck::same : FileCheck::changed;
  // An archive without a trailer names none: the file's bytes now must be the start's.
  return check_file_state(source, FileState{start.st, *start.digest});
}

}  // namespace qz7::migrate
