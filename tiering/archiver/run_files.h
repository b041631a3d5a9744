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

}  // namespace qz7::archiver
