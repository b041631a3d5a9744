// The bundle container: many files in one container file, each kept as the complete
// container that compressing it produced (its "inner container"), plus a manifest.
//
//   MAGIC, BUNDLE_ID (12), then a stream directory (directory.h):
//     "e0" .. "e<N-1>"  backend B_STORED, payload = inner container i, byte for byte
//     "manifest"        backend B_XZ (preset 9), payload = the manifest's JSON text
//   nothing after the last payload; no integrity trailer of its own (every inner
//   container ends with one).
//
// Entries are stored, so a reader walks the directory headers, reads the manifest and
// then only the payloads it needs: one entry costs the headers, the manifest and its
// own bytes, whatever the size of the bundle.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "framework/container/directory_file.h"
#include "framework/support/errors.h"
#include "framework/support/file_io.h"

namespace qz7::bundle {

// The name of the stream that holds entry i: "e" and i in decimal.
std::string entry_stream_name(uint64_t i);

// A file that is shorter than five bytes or does not begin with MAGIC and BUNDLE_ID.
struct NotABundle : Error {
  NotABundle() : Error("not a bundle") {}
};

// A bundle open for reading. Keeps the file open, so every stream read comes from the
// file that was indexed even if the path is replaced meanwhile. Reads are pread
// calls: a BundleFile may be read from several threads.
class BundleFile {
 public:
  // Opens path and walks its directory headers. Throws NotABundle, the errors of
  // index_directory, and SysError for the system (a folder gives EISDIR).
  explicit BundleFile(const std::string& path);
  ~BundleFile();
  BundleFile(const BundleFile&) = delete;
  BundleFile& operator=(const BundleFile&) = delete;

  // Every stream, in directory order (a name may repeat).
  const std::vector<container::StreamRef>& streams() const { return streams_; }
  // The stream of that name; the last one when the name repeats (as unpack takes the
  // later bytes). nullptr when absent.
  const container::StreamRef* find(std::string_view name) const;
  // The decoded payload of a stream (read_stream).
  std::string read(const container::StreamRef& ref, uint64_t ceiling) const;
  const std::string& path() const { return path_; }
  // True when the directory entry at path (a final symbolic link not followed) is
  // this open file itself: writing a file there would replace the bundle.
  bool is_at(const std::string& path) const;

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<container::StreamRef> streams_;
  std::unordered_map<std::string, size_t> last_;  // name -> index into streams_
};

// Writes a bundle stream by stream into a file beside dest that replaces dest only
// when finish() succeeds (AtomicFile); destroyed before that, it leaves dest as it
// was. Memory holds one inner container at a time.
class BundleWriter {
 public:
  // Starts the file: MAGIC, BUNDLE_ID and the stream count, entries + 1.
  BundleWriter(const std::string& dest, uint64_t entries);
  // Adds the next entry stream, "e<i>" in the order of the calls, stored.
  void add_entry(std::string_view inner);
  // Adds the manifest stream (xz at preset 9, as the interpreter's lzma.compress
  // writes it) and renames the file into place. Every entry must have been added.
  void finish(std::string_view manifest_json);

 private:
  AtomicFile out_;
  uint64_t entries_;
  uint64_t added_ = 0;
};

}  // namespace qz7::bundle
