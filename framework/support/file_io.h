// Files: whole-file reads and writes that never leave a half-written destination.
//
// Every failed system call throws SysError with errno and the file name as given.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz7 {

class HandedOutput;

// Writes all of data to the descriptor fd (retrying short writes and EINTR); name is
// the file name a SysError carries.
void write_all(int fd, std::string_view data, const std::string& name);

// Reads a whole file as bytes.
std::string read_file(const std::string& path);

// Whether err, from flock(2), says that the file system refuses locks (NFS without its
// lock manager, some FUSE and network file systems): no lock can be had there.
bool locks_refused(int err);

// Syncs the folder that holds path ("." for a bare name), so that a file created or
// renamed in it survives a crash. A file system that cannot sync folders (EINVAL) is
// not an error.
void sync_parent_folder(const std::string& path);

// The absolute path with every link, "." and ".." resolved (realpath(3)), or nullopt
// with errno set when it cannot be resolved.
std::optional<std::string> real_path(const std::string& path);

// A file opened for reading as bytes, closed when the object goes away. Opening a
// directory fails with EISDIR, as the interpreter's open() refuses it.
class InputFile {
 public:
  explicit InputFile(const std::string& path);
  // Reads through fd, an open descriptor that the object owns from now on (closed with
  // it, or at once when it cannot be used); path names the file in errors.
  InputFile(int fd, const std::string& path);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // A regular file (its size is known and it can be read at any offset), not a
  // pipe, terminal or other stream.
  bool regular() const { return regular_; }
  // The size at opening; 0 for a stream.
  uint64_t size() const { return size_; }
  // The descriptor, for readers that take one (valid while the object lives).
  int fd() const { return fd_; }
  // Replaces out with the n bytes at offset; false when the file ends before them
  // (out then holds what there was). Leaves the read position alone.
  bool read_at(uint64_t offset, size_t n, std::string& out) const;
  // Everything from the read position to the end.
  std::string read_rest();
  // The next piece of a sequential read into buf, at most n bytes; 0 at the end.
  size_t read_some(char* buf, size_t n);

 private:
  // Takes what the descriptor is (a folder is refused with EISDIR); closes it on failure.
  void describe();
  std::string path_;
  int fd_ = -1;
  bool regular_ = false;
  uint64_t size_ = 0;
};

// A file opened for writing by its name: created when missing (mode 0666 less the
// umask), emptied when it exists. Closed when the object goes away; close() reports
// a failed close.
class OutputFile {
 public:
  explicit OutputFile(std::string path);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  void write(std::string_view data);
  // Cuts the file to size bytes and writes on from there (what a failed write left
  // goes). Throws SysError.
  void truncate(uint64_t size);
  void close();

 private:
  std::string path_;
  int fd_ = -1;
};

// Reads up to n bytes from the start of a file (all of it when n is SIZE_MAX); reads
// nothing, and so fails for nothing but opening, when n is 0.
std::string read_file_prefix(const std::string& path, size_t n);

// read_file_prefix of a regular file only (symbolic links followed): opened without
// blocking, so a FIFO or a device in its place cannot hang the caller, then refused
// unless regular: SysError EISDIR for a folder, EINVAL for any other kind of file.
std::string read_regular_file_prefix(const std::string& path, size_t n);

// Size in bytes of a file (stat).
uint64_t file_size(const std::string& path);

// True when both paths name the same existing file (same device and inode) whose
// contents a writer would overwrite: a regular file or a block device. Terminals,
// pipes and other character devices are streams, never "the same contents".
bool same_file(const std::string& a, const std::string& b);

// The reason every command gives for an output it was handed that is one of its
// inputs: "refusing to write the output over its own input: <output_text>".
std::string output_over_input(std::string_view output_text);

// Throws ValueError(output_over_input(output_text)) when output names the same file as
// input (same_file: through any spelling of its path, a symbolic or a hard link).
// Commands call it on their arguments, before they write anything.
void refuse_output_over_input(const std::string& input, const std::string& output, std::string_view output_text);

// The same for a command whose input is a whole folder: ValueError when output names a
// regular file that is one of the files under folder, at any depth (same device and
// inode; folders reached through a link are not entered). An output that does not
// exist yet is none of them, and nothing is listed for it.
void refuse_output_within(const std::string& folder, const std::string& output, std::string_view output_text);

// The descriptor of this process that path names through the descriptor table: 0, 1
// and 2 for /dev/stdin, /dev/stdout and /dev/stderr, N for /dev/fd/N, /proc/self/fd/N
// and /proc/<this process's id>/fd/N; nullopt for any other path (nothing is looked up).
std::optional<int> own_descriptor(std::string_view path);

// What counts as a stream differs between what is read and what is written. Neither
// opens anything, so a FIFO is never waited for, and a path with a NUL in it (which no
// file can have) names no stream.
//
// An input is a stream when its bytes come once: a FIFO, a character device (a
// terminal) or a socket, symbolic links followed, so /dev/stdin or /dev/fd/N on a pipe
// is one. A regular file behind /dev/stdin is none: it is read where it is, again and
// at offsets. A folder, a block device and a path that names nothing are none either.
bool names_input_stream(std::string_view path);

// An output is a stream when it is written straight through rather than written whole
// beside it and renamed into place (AtomicFile): any descriptor of this process
// (own_descriptor), whatever it is open on (/dev/stdout open on a regular file too), or
// an existing file that is neither regular nor a folder (a pipe, a FIFO, a terminal, a
// device).
bool names_output_stream(std::string_view path);

// The mark that every temporary file this program makes beside a destination begins
// with, and the end of the name of one that holds no lock (AtomicFile below), which no
// clean-up takes.
inline constexpr std::string_view OWN_TEMP_MARK = ".qz7tmp-";
inline constexpr std::string_view UNLOCKED_TEMP_TAIL = ".unlocked.tmp";

// A file written beside its destination and renamed over it by commit().
//
// The temporary file is made by mkstemp in the folder of the file the destination
// names (symbolic links are followed, as a plain open() would), so the rename is
// atomic; it gets the mode and, where permitted, the owner of the file it replaces,
// or the permissions a plain open() would give a new file. Its name carries this
// program's own mark and the destination's name: ".qz7tmp-<name>.XXXXXX.tmp", the
// name a clean-up (remove_dead_temporaries) looks for. It holds that name only while
// it is locked (an exclusive flock, taken under a name no clean-up looks for,
// ".qz7tmp-<name>.XXXXXX.unlocked.tmp", before it is renamed to it), and stays locked
// until it is renamed over the destination or removed, so a clean-up in another
// process takes only those of writers that are gone. Where the file system refuses
// the lock (NFS without its lock manager), the file is written unlocked under the
// name no clean-up looks for: one that a killed writer leaves is then never removed
// by another run. If the object is destroyed before commit(), the temporary file is
// removed and the destination is left as it was.
//
// A destination that exists and is not a regular file (a device such as /dev/null,
// a pipe) is opened and written directly: it has no contents to keep and must never
// be replaced by a file. A destination that names a descriptor of this process
// (/dev/stdout, /dev/fd/N, /proc/self/fd/N: own_descriptor) is written straight
// through a duplicate of that descriptor, at its position (appended to, when it was
// opened to append): what the descriptor is open on is never reopened, emptied or
// replaced. When that is a regular file, the user's, the object destroyed before
// commit() takes back the bytes it wrote there and only those (HandedOutput): the file
// is cut back to where the writing began while it ends with exactly them, and left as it
// is otherwise; what went into a pipe or a terminal stays sent. A destination that is a
// directory fails at once (EISDIR).
class AtomicFile {
 public:
  explicit AtomicFile(std::string dest);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  void write(std::string_view data);
  // The bytes written so far (the size of what the destination gets: a stream has no
  // size to look up).
  uint64_t written() const { return written_; }
  // Flushes the data to disk and closes the file; commit() then only renames. Lets a
  // caller take a last decision (an interrupt) between the slow flush and the rename.
  void sync();
  // Syncs (unless done) and renames the temporary file over the destination.
  void commit();
  // At commit, before the destination, replaces the file at path too with the file
  // written, under its own name: for a destination that is one hard link of a file and
  // a path (its links resolved, on the same file system) that is another, so that both
  // names go on naming one file. Each name is replaced at once, never left half
  // written. Only where the destination is written through a temporary file.
  void also_replace(std::string path) { second_name_ = std::move(path); }
  // Leaves the destination as it was, now rather than when the object goes: what the
  // destructor of an uncommitted object does (the temporary file removed, a handed-over
  // file's bytes taken back). For a run that found its output bad and reports it next,
  // when standard error may be that very file. Nothing is written or committed after.
  void discard();
  const std::string& temp_path() const { return tmp_; }
  const std::string& dest() const { return dest_; }

 private:
  void take_second_name();
  std::string dest_;
  std::string target_;  // the file renamed over: dest_ with its links resolved
  std::string tmp_;     // empty when writing directly
  size_t random_at_ = 0;     // where the random part of tmp_'s name begins
  std::string second_name_;  // also_replace's path, or empty
  int fd_ = -1;
  int lock_fd_ = -1;  // holds the temporary file's lock until it is renamed or removed; -1 without one
  uint64_t written_ = 0;
  std::unique_ptr<HandedOutput> handed_;  // a descriptor's regular file, written through it instead of fd_
  bool synced_ = false, committed_ = false;
};

// The folder where AtomicFile makes the temporary file of dest.
std::string atomic_temp_dir(const std::string& dest);

// Whether name is that of a locked AtomicFile's temporary file: ".qz7tmp-<name>.XXXXXX.tmp"
// (never the ".unlocked.tmp" name of one that holds no lock).
bool is_atomic_temp_name(std::string_view name);

// The destination's name that is part of a locked AtomicFile's temporary file name
// (cut to its first 200 bytes), or nullopt for any other name.
std::optional<std::string_view> atomic_temp_target(std::string_view name);

// Removes, from dir, the temporary files of atomic writers that are gone (a writer
// stopped by SIGKILL, a crash): those named as above whose lock (held by every
// AtomicFile while its temporary has that name) it can take; never a live writer's,
// and never a file of another program's or a user's, whatever its name, its locks or
// who has it open. A file whose lock the file system refuses stays. The paths removed.
std::vector<std::string> remove_dead_temporaries(const std::string& dir);

// Renames from to to only when nothing named to exists (a dangling link counts as
// existing): false, with from left where it was, when to is taken; SysError for other
// failures. On a file system without the no-replace rename, a hard link and the
// unlink of from, which never replace either.
bool rename_no_replace(const std::string& from, const std::string& to);

// Writes data to path atomically (AtomicFile in one call).
void write_file_atomic(const std::string& path, std::string_view data);

// A file with an unpredictable name (mkstemps: created, mode 0600, never an existing
// name or link), removed when the object goes away unless it was moved away.
class TempFile {
 public:
  // In dir, named <prefix>XXXXXX<suffix>.
  TempFile(const std::string& dir, std::string_view prefix, std::string_view suffix);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  void write(std::string_view data);
  void close();
  // Closes the file and renames it to dest: a file or link at dest is replaced, a
  // link is never followed. The object then removes nothing.
  void rename_to(const std::string& dest);
  // Closes the file and leaves it where it is: the object then removes nothing.
  void keep();

 private:
  void make(std::string tmpl, size_t suffix_len);
  std::string path_;
  int fd_ = -1;
  bool moved_ = false;
};

}  // namespace qz7
