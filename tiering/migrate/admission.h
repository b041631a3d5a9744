// How the files of one migration share its memory budget, however many workers run.
//
// Each file is admitted at what its compression holds when it runs alone under the
// budget (pipeline/memory_plan.h: compress_need) and starts only once that fits beside
// the files in flight, so that the files in flight together hold no more than the room
// the budget leaves; a file that needs the whole room (one that takes a bounded path)
// runs alone. The admission decides when a file starts, never the budget it is
// compressed under: its path and its bytes are those it gets alone.
#pragma once

#include <cstdint>
#include <string>

namespace qz7::migrate {

// What the job of the file at path holds at its peak besides the program: its
// compression at compress's defaults (xz, preset 9), and, when choosing, the trials of
// the automatic codec choice before it. 0 for anything that is no regular file (its
// job fails before it reads it). Reads the file's first MiB.
uint64_t file_need(const std::string& path, bool choosing);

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

}  // namespace qz7::migrate
