// How the files of one migration share its memory budget, however many workers run.
//
// Each file is admitted at what its compression holds on the path it takes when it runs
// alone under the budget (pipeline/memory_plan.h: compress_need): in memory, or a file
// over that at what its bounded path holds on one thread (a chunk, a row group, the
// coders of a RAW container), not at the whole room those paths are planned within.
// A file starts only once its need fits beside the files in flight, so that the files
// in flight together hold no more than the room the budget leaves, and files whose
// needs fit side by side run side by side. The admission decides when a file starts,
// never the budget it is compressed under: its path and its bytes are those it gets
// alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qz7::migrate {

// How the jobs of a run compress their files: the codec asked ("auto": the automatic
// choice), and whether the choice is asked for a queryable archive (--optimize query).
struct JobCodec {
  std::string codec = "auto";
  bool query = true;
};

// What the job of the file at path holds at its peak besides the program: its
// compression at compress's defaults (xz, preset 9) into the codecs the job may take
// (the codec asked, or those the automatic choice weighs for the file: a table's
// queryable codec when one is asked for, else its family's candidates), and the trials
// of the choice before it where it weighs more than one. 0 for anything that is no
// regular file or cannot be read (its job fails and reports it). Reads the file's head.
uint64_t file_need(const std::string& path, const JobCodec& codec);

// The files in flight and what they were admitted at. Not thread-safe: one run's driver
// admits and releases.
class FileAdmission {
 public:
  // room: what the files in flight may hold together.
  explicit FileAdmission(uint64_t room) : room_(room) {}

  // Whether a file that needs `need` may start now: it fits beside the files in
  // flight, or none is in flight.
  bool fits(uint64_t need) const { return in_flight_ == 0 || need <= room_ - held_; }
  // Counts a file that starts; its share: its need, the whole room at most.
  // REQUIRES: fits(need).
  uint64_t admit(uint64_t need);
  // Gives back the share of a file that ended.
  void release(uint64_t share);
  // Whether a file that needs `need` is admitted at the whole room, so that it runs alone.
  bool alone(uint64_t need) const { return need >= room_; }

 private:
  uint64_t room_;
  uint64_t held_ = 0;
  unsigned in_flight_ = 0;
};

// The files of a run not yet started, in the order they are handed out. The first of
// them that fits the room goes: files that fit now go ahead of one that waits for room
// to clear, so that the workers the budget allows are kept busy, but no more than
// most_passed of them, after which nothing goes before it (a large file still starts
// within a few files' time). Not thread-safe, as FileAdmission.
class WaitingFiles {
 public:
  WaitingFiles(size_t count, size_t most_passed);
  bool empty() const { return waiting_.empty(); }
  // Takes off the list and returns the first file i (numbered from 0 in the run's order)
  // for which fits(i) holds, among those that may go now; nullopt when none may.
  std::optional<size_t> take(const std::function<bool(size_t)>& fits);
  // Takes off every file still waiting, in order.
  std::vector<size_t> take_all();

 private:
  std::deque<size_t> waiting_;
  size_t most_passed_;
  size_t passed_ = 0;  // files that went ahead of the first one waiting
};

}  // namespace qz7::migrate
