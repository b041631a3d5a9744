// The copy of an input that can be read only once (a pipe, a FIFO, a terminal, a
// socket: what /dev/stdin, /dev/fd/N or a shell's <(...) name), taken as it is read, so
// that every later reader (a trial, a memory plan, a verification gate) reads the copy
// and sees every byte the input delivered, never a second read of a path whose bytes
// are gone.
//
// The copy is a scratch file of this run's own (scratch_files.h) in the platform's
// temporary folder, ".qz7tmp.<pid>.XXXXXX.qz7spool", locked for as long as its owner
// holds it and removed (still locked) when it goes, so that a run stopped outright
// (SIGKILL) leaves one that the next run removes and no run removes one that a live
// process holds. Where that folder's file system refuses locks, it is written unlocked
// as "qz7-XXXXXX.qz7spool", a name no clean-up looks for.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/support/file_io.h"
#include "framework/support/scratch_files.h"

namespace qz7 {

// The end of a spool's name.
inline constexpr std::string_view SPOOL_TAIL = ".qz7spool";

class InputSpool {
 public:
  // Opens path once. A regular file (also one given as /dev/stdin or /dev/fd/N) can be
  // read again where it is: nullptr, and nothing is read; so for a path that cannot be
  // opened or a folder (the reader that opens it says why). Anything else is read to its
  // end, a piece at a time (so memory holds one piece, whatever the input's length),
  // into a new spool in dir, which is closed and returned. Stops (check_interrupt) are
  // acted on between pieces and while the input keeps the reader waiting. File errors
  // throw SysError (a write error names the spool); a failure leaves no spool.
  static std::unique_ptr<InputSpool> take(const std::string& path, const std::string& dir);

  InputSpool(const InputSpool&) = delete;
  InputSpool& operator=(const InputSpool&) = delete;

  // The spool's path: a regular file that holds every byte the input delivered.
  const std::string& path() { return file().path(); }
  // How many bytes that is.
  uint64_t size() const { return size_; }

 private:
  explicit InputSpool(const std::string& dir);
  TempFile& file() { return locked_ ? static_cast<TempFile&>(locked_->file()) : *unlocked_; }

  std::optional<LockedScratch> locked_;
  std::optional<TempFile> unlocked_;
  uint64_t size_ = 0;
};

// Whether name is that of a locked spool: ".qz7tmp.<pid>.XXXXXX.qz7spool", XXXXXX six
// letters or digits. The name filter of the clean-up of the spools that no process
// holds locked (remove_unlocked_scratch).
bool is_spool_name(std::string_view name);

}  // namespace qz7
