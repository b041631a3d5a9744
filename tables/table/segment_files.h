// File work of a table: counting batch lines, digests of segment files, durable
// replacement of the manifest, joining rebuilt batches and comparing files.
//
// No Python here: every function may run with the interpreter's lock released.
// Failed system calls throw SysError with errno and the path as given.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codecs/qcolumnar/cells.h"
#include "framework/support/file_io.h"
#include "tables/table/segment_names.h"

namespace qz7::table {

// The number of lines of a file: one per line-feed byte (0x0A), plus one for bytes
// after the last line feed. "\r" is no line end, quotes are not looked at; an empty
// file has 0 lines. Reads the file in blocks.
uint64_t count_lines(const std::string& path);

// The delimiter of the segments a table writes (the compress subcommand's default).
inline constexpr std::string_view kSegmentDelimiter = ",";

// How a batch of CSV lines reads as the table reads its records (lines as count_lines
// counts them, fields cut at kSegmentDelimiter, records as qcolumnar::RecordFollower
// follows them): a quoted field runs on over line breaks to the quote that closes it
// before a delimiter or a line's end. A batch ends after each line of batch_ends (line
// numbers from 0) and after the last line: a record still open there is no record,
// its lines rows of their own. Reads the file once, in blocks.
struct BatchRecords {
  uint64_t lines = 0;
  bool joined = false;       // a record of several lines closes within its batch
  bool open_at_end = false;  // a record is still open after the last line
};
BatchRecords batch_records(const std::string& path, const qcolumnar::LineRanges& batch_ends = {});

// The size and lower-case hex SHA-256 of a file's bytes, read in blocks.
struct SegmentDigest {
  uint64_t size;
  std::string sha256;
};
SegmentDigest segment_digest(const std::string& path);

// What identifies a file's state: its device, inode, size, modification and change
// times. Writing to the file or renaming another file over its name changes it.
struct FileIdentity {
  uint64_t device, inode, size;
  int64_t mtime_ns, ctime_ns;
  auto operator<=>(const FileIdentity&) const = default;
};

// The digest of a file, as segment_digest gives it, remembered in this process for
// the file's identity: a file hashed before and unchanged since is not read again.
// Thread-safe.
SegmentDigest identified_digest(const std::string& path);

// A segment file opened once for a read: its digest is taken through this descriptor
// and the rows it vouches for are read through it (or a duplicate of it), so that what
// is checked is what is read, whatever the name holds meanwhile.
class OpenedSegment {
 public:
  // SysError when the file cannot be opened (EISDIR for a folder).
  explicit OpenedSegment(const std::string& path);
  // The digest of the open file, as identified_digest gives it (read through the
  // descriptor unless the same file, unchanged, was hashed before).
  SegmentDigest digest();
  int fd() const { return file_.fd(); }
  // True when the open file still holds what digest() hashed: its state is the same
  // (nothing wrote to it since), or its bytes, read again, have the same digest (a new
  // link to the file, say, changes only its state). REQUIRES: digest() was called.
  bool unchanged() const;

 private:
  std::string path_;
  InputFile file_;
  FileIdentity hashed_{};
  SegmentDigest digest_{};
};

// A segment file as it was when it was hashed: its digest and what identifies that
// very file (device, inode, size, modification time).
struct SealedFile {
  SegmentDigest digest;
  uint64_t device = 0, inode = 0;
  int64_t mtime_ns = 0;
};

// Copies the file at from over the file at to (which exists: it is emptied first, and
// a link there is not followed) and returns the digest of the bytes copied, read once:
// the copy holds exactly the bytes that were hashed, whatever from names meanwhile.
SegmentDigest copy_hashed(const std::string& from, const std::string& to);

// Syncs a file to the storage device and hashes it, all through one descriptor.
SealedFile seal_file(const std::string& path);

// True when path still names the file that was hashed, unchanged since (same device,
// inode, size and modification time; links are not followed).
bool still_sealed(const std::string& path, const SealedFile& sealed);

using qz7::sync_parent_folder;

// Replaces dest by text: writes dest + ".tmp" (opened without following a link at
// that name, created or truncated), syncs it, renames it over dest and syncs the
// folder. A failure leaves dest as it was; the ".tmp" file may remain and is
// overwritten by the next replacement.
void replace_durably(const std::string& dest, std::string_view text);

// Appends the batches of a table, one file at a time, to out so that their lines
// never fuse: a line feed goes before a non-empty batch exactly when the non-empty
// batch before it did not end with one. Nothing goes before the first batch or after
// the last; an empty batch writes nothing.
class BatchJoiner {
 public:
  explicit BatchJoiner(TempFile& out) : out_(out) {}
  // Appends the whole content of the file at path, read in blocks.
  void append_file(const std::string& path);

 private:
  TempFile& out_;
  bool ends_with_newline_ = true;
};

// True when the two files hold the same bytes (compared in blocks).
bool same_bytes(const std::string& a, const std::string& b);

// A pending batch of the table folder (BatchName in segment_names.h) that this process
// wrote: its writer's lock on it (LockedScratch in scratch_files.h) is held for as
// long as the object lives, so that no other writer takes it for a stopped writer's
// batch, which is one whose lock can be taken (work_unlocked). The batch file stays when
// the object goes (the table removes it once a segment holds its lines); a batch still
// there is then the table's next writer's to store. A batch grows while its writer
// holds it (append) and is handed to the table only once it is complete.
class PendingBatch {
 public:
  PendingBatch(PendingBatch&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) { other.fd_ = -1; }
  PendingBatch& operator=(PendingBatch&&) = delete;
  PendingBatch(const PendingBatch&) = delete;
  PendingBatch& operator=(const PendingBatch&) = delete;
  ~PendingBatch();
  // dir + "/" + its name.
  const std::string& path() const { return path_; }
  // Adds bytes at the end of the batch, through the descriptor that holds the lock: once
  // it returns they are the file's, and outlive this process however it ends (they are
  // not synced: a crash of the machine may lose them). A failed write leaves the file
  // as it was (a partial write is cut off again) and throws SysError. REQUIRES: the
  // table was not handed the batch yet.
  void append(std::string_view bytes);

 private:
  friend PendingBatch write_pending_batch(const std::string& dir, std::string_view bytes);
  friend std::vector<PendingBatch> adopt_torn_lines(const std::string& dir);
  PendingBatch(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
};

// Writes bytes as a new pending batch of the table folder dir and returns it, locked.
// The batch takes its name, locked, before its first byte is written, so a writer
// killed at any point leaves what it wrote in a batch for the table's next writer (an
// empty one, which that writer removes, when nothing was written yet). SysError when
// it cannot be written; nothing is left then.
PendingBatch write_pending_batch(const std::string& dir, std::string_view bytes);

// What a batch's last line is: complete (it ends with a line feed, or the batch is
// empty), the batch's only line and without its line feed (a torn line alone), or
// a torn line after complete ones.
enum class BatchEnd { complete, torn_only, torn_after_lines };

// The end of the batch file at path. SysError when it cannot be read.
BatchEnd batch_end(const std::string& path);

// A line without its line feed at the end of a batch was cut off when its writer
// stopped: it is no row until its rest is joined to it. Moves the bytes after the last
// line feed of the batch name in dir to a batch of their own (its tail batch, named
// after it), written whole and synced before the batch is cut back to its last line
// feed; the batch then holds complete lines only. A split stopped halfway is finished:
// a tail batch already there with those very bytes is kept. SysError when it cannot
// be done (EEXIST when another file holds the tail batch's name); the batch is then
// whole as it was. REQUIRES: batch_end is torn_after_lines, and no writer appends to
// the batch meanwhile (its own writer, or a writer that holds the table's turn for a
// stranded batch).
// Returns the tail batch's path.
std::string split_torn_tail(const std::string& dir, const BatchName& name);

// The torn lines stopped writers left in dir (batches of one line without its line
// feed, no one holding them), oldest first, each now held by this process: a live
// writer joins what it reads to them. Batches another process takes first are passed
// over.
std::vector<PendingBatch> adopt_torn_lines(const std::string& dir);

// The names of the segment files in the folder dir (seg_<digits>.qz7) that no batch
// names as the segment it is being recorded in, in code-point order; empty when dir
// cannot be listed.
std::vector<std::string> unclaimed_segment_files(const std::string& dir);

// Removes a file; an error (already gone, no permission) is ignored.
void remove_quietly(const std::string& path);

}  // namespace qz7::table
