// Whether a source file stayed as it was while a migration job read it into its
// archive: an archive of a file written to meanwhile may hold some of the old bytes and
// some of the new, a version the file never had.
//
// The file's identity, size and times before the job reads it are compared with those
// after its archive is written: a write changes the size or the change time (which no
// process can set back), a replacement the device and inode. Only a write within the
// same tick of the file system's clock as the change seen at the start leaves all of
// them as they were, so only a file changed that recently has its bytes hashed before
// the read, to be compared with the digest its archive holds. Settled files, what a
// migration is for, are read once.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/support/file_state.h"
#include "framework/support/sha256.h"

namespace qz7::migrate {

// The failure text ("err") of a job whose source changed while it was read.
inline constexpr std::string_view kChangedWhileRead = "changed while it was read";

// How long after a file's last change another write can leave its times as they were:
// one tick of the file system's clock (milliseconds), or its coarsest times (FAT keeps
// them to two seconds).
inline constexpr int64_t kTimesSettleNs = 2'000'000'000;

// The source as its job found it before reading it: its stat (links followed) and, for
// a file whose change or modification time is less than kTimesSettleNs before the wall
// clock now (or after it), the SHA-256 of its bytes then.
struct ReadStart {
  struct stat st{};
  std::optional<Sha256Digest> digest;
};

// The start of a read of the regular file source, whose stat is st. SysError when a
// file that must be hashed cannot be read.
ReadStart read_start(const std::string& source, const struct stat& st);

// Whether source, read from start on into archive, still is the file it was: missing
// when nothing is named source now; changed when the path names another file or one
// with another size or times, or (start hashed) when the archive's integrity trailer
// names other bytes than the start's, or, for an archive without one, the file's bytes
// are others now; same otherwise. Never throws.
FileCheck check_read(const std::string& source, const ReadStart& start, const std::string& archive);

}  // namespace qz7::migrate
