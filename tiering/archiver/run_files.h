// The files of one archive run in its archive directory: the scratch folder that holds
// the export, the container being built and its check copy while the run lives; the
// clean-up of what stopped runs left; the publication of a verified container.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qz7::archiver {

// The mark of an archive run's scratch folder in the archive directory
// (".qz7tmp.<pid>.sql-archiver-XXXXXX", a ScratchFolder of scratch_files.h): locked by
// its run while it lives, and removed with everything in it when the run ends, however
// it ends short of a kill.
inline constexpr std::string_view kRunScratchMark = "sql-archiver-";

// Whether name is that of an archive run's scratch folder.
bool is_run_scratch(std::string_view name);

// Removes from dir what stopped runs left (a run killed outright, a crash): the scratch
// folders of archive runs whose lock is free (their run is gone) and the temporary
// files of atomic writers that are gone (remove_dead_temporaries in file_io.h). A live
// run's files, and every file the system did not name as its own, stay. Returns the
// paths removed.
std::vector<std::string> remove_stopped_runs(const std::string& dir);

// The file name under which the verified container at built is published in dir:
// table + "__" + range_stamp(table, low, high) + ".qz7", unless a file of other bytes
// holds that name; then table + "__" + content_stamp(table, low, high, sha256_hex) +
// ".qz7". A file holding the name with the same bytes is this archive already. Throws
// when other bytes hold both names.
std::string archive_name(const std::string& dir, const std::string& built, std::string_view table,
                         std::string_view low, std::string_view high, std::string_view sha256_hex);

// A verified container put in place in dir under name, with its schema sidecar (name +
// ".schema.json", written first, so that no archive stands without its column names),
// both synced with the folder. An archive never replaces another file: where a file of
// the same bytes holds the name (an earlier run of the same rows), it stays and the
// built container is dropped with the scratch folder; where other bytes took the name
// meanwhile, the constructor throws. Until keep(), the object going away removes the
// container and sidecar it placed (never a file that held the name before).
class PlacedArchive {
 public:
  PlacedArchive(const std::string& dir, const std::string& name, const std::string& built,
                std::string_view sidecar);
  ~PlacedArchive();
  PlacedArchive(const PlacedArchive&) = delete;
  PlacedArchive& operator=(const PlacedArchive&) = delete;
  const std::string& path() const { return path_; }
  // The archive stays, whatever happens next.
  void keep() { kept_ = true; }

 private:
  std::string path_;
  std::string sidecar_;
  bool placed_ = false;  // the container moved here by this object
  bool kept_ = false;
};

// One archive run at a time in an archive directory: an exclusive lock on the folder
// itself, held while the run lives (the system drops it however the run ends). A second
// run into the folder waits for it; where the file system refuses locks, runs go on
// without one.
class FolderRunLock {
 public:
  // Takes the lock without waiting: false when another run holds it.
  explicit FolderRunLock(const std::string& dir);
  ~FolderRunLock();
  FolderRunLock(const FolderRunLock&) = delete;
  FolderRunLock& operator=(const FolderRunLock&) = delete;
  bool held() const { return held_; }
  // Whether the file system refuses locks here (no lock can be had).
  bool refused() const { return refused_; }
  // Takes the lock if it is free now: false while another run holds it (the caller
  // waits a moment, looks at its signals, and calls again).
  bool try_again();

 private:
  int fd_ = -1;
  bool held_ = false, refused_ = false;
};

// The record of an archive run kept beside its archive until the ledger holds it:
// "<archive>.unrecorded.pending" from before the run changes its source (a delete's
// commit), renamed "<archive>.unrecorded.json" once the change is made. A run whose
// ledger line cannot be written (a full disk) leaves the second, which the next run
// records; a run stopped before its commit leaves the first, which the next run
// removes (its source stayed as it was).
inline constexpr std::string_view kUnrecordedSuffix = ".unrecorded.json";
inline constexpr std::string_view kPendingSuffix = ".unrecorded.pending";

class UnrecordedRecord {
 public:
  // Writes record (JSON text) beside the archive dir/name, synced with the folder:
  // under the pending name when pending, else as unrecorded.
  UnrecordedRecord(const std::string& dir, const std::string& name, std::string_view record, bool pending);
  // Removes the file unless keep() was called.
  ~UnrecordedRecord();
  UnrecordedRecord(const UnrecordedRecord&) = delete;
  UnrecordedRecord& operator=(const UnrecordedRecord&) = delete;
  // The source change was made: the pending file takes the unrecorded name.
  void committed();
  // The file stays for the next run.
  void keep() { kept_ = true; }

 private:
  std::string path_;
  bool kept_ = false;
};

}  // namespace qz7::archiver
