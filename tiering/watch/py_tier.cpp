// The watcher's tiering step: one settled file into a verified archive beside it.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "framework/container/format.h"
#include "framework/container/integrity.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/command_line.h"
#include "framework/pybridge/objects.h"
#include "framework/pybridge/text.h"
#include "framework/support/errors.h"
#include "framework/support/file_io.h"
#include "framework/support/file_state.h"
#include "framework/support/format.h"
#include "framework/support/scratch_files.h"
#include "framework/support/sha256.h"
#include "py_watch.h"
#include "tiering/watch/durable_file.h"
#include "tiering/watch/open_writers.h"
#include "tiering/watch/original_removal.h"
#include "tiering/watch/own_scratch.h"

namespace qz7::py::watch {
namespace {

using namespace pybind11::literals;
namespace c = qz7::container;
namespace qw = qz7::watch;

struct stat stat_path(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) throw SysError(errno, path);
  return st;
}

// The source as found at the start: a regular file, never a symbolic link (whose
// target may lie outside the tree).
void require_regular(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) throw SysError(errno, path);
  if (!S_ISREG(st.st_mode)) throw ValueError("not a regular file: " + path);
}

// True when the path no longer names the file of the state as it was then (another
// file, other times or size); its bytes are not read.
bool changed_since(const std::string& path, const FileState& source) {
  return check_file_stat(path, source.st) != FileCheck::same;
}

// True when the archive's integrity trailer names the digest: the encoder read the
// bytes that were hashed at the start, not a later version of the file.
bool archive_of(const std::string& archive, const Sha256Digest& digest) {
  InputFile f(archive);
  return c::trailer_digest(f.fd(), f.size()) == digest;
}

// Removes an archive this step published, so that the file is offered again (another
// watcher that put the original back may have withdrawn it already).
void withdraw(const std::string& archive, const std::string& dir) {
  py::gil_scoped_release nogil;
  if (::unlink(archive.c_str()) != 0 && errno != ENOENT) throw SysError(errno, archive);
  qz7::watch::sync_dir(dir);
}

bool queryable(py::handle domain) {
  for (const char* q : {"qcolumnar", "qjson", "qjson2", "qlog"})
    if (equals(domain, py::str(q))) return true;
  return false;
}

// The domain and delimiter for a file; "log" with "," when the choice fails.
std::pair<py::object, py::object> choose_codec(py::module_& qz7, py::handle p) {
  try {
    auto pair = unpack_exact(qz7.attr("auto_select")(p, "optimize"_a = "query"), 2);
    return {pair[0], pair[1]};
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return {py::str("log"), py::str(",")};
  }
}

// The source's name as its archive's name in the scratch folder shows it: cut to 64
// bytes, so that name and the one an atomic writer makes beside it stay within a file
// name's limit.
std::string scratch_stem(const std::string& base) { return base.substr(0, 64); }

void call_log(py::handle self, const char* op, py::handle detail) { self.attr("_log")(py::str(op), detail); }

// The summary line of a tiered file.
void print_tiered(py::handle record, bool deleted) {
  const long long in_bytes = record["in_bytes"].cast<long long>(), out_bytes = record["out_bytes"].cast<long long>();
  const double ratio = out_bytes ? static_cast<double>(in_bytes) / static_cast<double>(out_bytes) : 0.0;
  print_line(concat({py::str("  tiered "), record["file"], py::str(": "), py::str(group(in_bytes)), py::str(" -> "),
              py::str(group(out_bytes)), py::str(" B ("), py::str(fixed(ratio, 1)), py::str("x, "), record["codec"],
              py::str(deleted ? ", original deleted" : ""), py::str(")")}));
}

// The ledger's "delete-original" entry of a file, written by the removal right before
// the original's last name goes (it runs without the interpreter's lock).
qw::RecordRemoval record_deletion(py::handle self, py::object file, py::object digest) {
  // Made, copied and dropped with the lock held; only called without it.
  return [self, file = std::move(file), digest = std::move(digest)] {
    py::gil_scoped_acquire gil;
    call_log(self, "delete-original", concat({file, py::str(":"), digest}));
  };
}

// The reason a removal that did not happen gives in the ledger's "delete-refused" entry.
const char* refusal(qw::Removal removal) {
  switch (removal) {
    case qw::Removal::missing: return ":gone";
    case qw::Removal::writing:
    case qw::Removal::unknown:
    case qw::Removal::stuck: return ":in-use";
    default: return ":changed";
  }
}

// What became of an original (the ledger entry, written by the removal itself when it
// removed the file or found it gone from its staged name, and the line): true when it
// was removed. One that went from its staged name by another hand (another watcher
// finished its removal) left its archive as all that holds it. An original that stays
// keeps its name, as its owner has it (replaced, written to, opened for writing since
// the scan, or removed), and the archive this step made of what it held goes: left in
// place it would keep every later pass from tiering the file, or stand for an original
// that no longer exists. An archive an earlier pass recorded (recorded_before) stays:
// it may be all that holds what the original held then.
bool removal_done(py::handle self, py::handle p, py::handle record, const std::string& src,
                  const std::string& archive_fs, const std::string& dir, qw::Removal removal, bool recorded_before) {
  if (removal == qw::Removal::removed || removal == qw::Removal::gone) return true;
  if (removal != qw::Removal::stuck && !recorded_before) withdraw(archive_fs, dir);
  call_log(self, "delete-refused", concat({record["file"], py::str(refusal(removal))}));
  std::string said;
  switch (removal) {
    case qw::Removal::missing:
      said = recorded_before ? " was removed meanwhile; its archive stays"
                             : " was removed while it was tiered; archive withdrawn";
      break;
    case qw::Removal::writing: said = " in use (open for writing); original KEPT"; break;
    case qw::Removal::unknown: said = std::string(" ") + qw::kCannotTell + "; original KEPT"; break;
    case qw::Removal::stuck:
      said = " in use while it was removed, and a new file took its name; original KEPT as " + qw::staged_path(src);
      break;
    default: said = " changed while it was tiered; original KEPT"; break;
  }
  print_line(concat({py::str("  !! "), p, py::str(said)}));
  return false;
}

}  // namespace

namespace {

// The ledger's "stage-original" entry of an original, written right before it moves to
// its staged name (it runs without the interpreter's lock).
qw::RecordStaging record_staging(py::handle self, py::object file, py::object digest) {
  // Made, copied and dropped with the lock held; only called without it.
  return [self, file = std::move(file), digest = std::move(digest)](const struct stat& st) {
    py::gil_scoped_acquire gil;
    py::dict detail;
    detail["file"] = file;
    detail["inode"] = py::int_(static_cast<unsigned long long>(st.st_ino));
    detail["sha256"] = digest;
    call_log(self, "stage-original", py::module_::import("json").attr("dumps")(detail, "sort_keys"_a = true));
  };
}

// Whether a file gone from its path was taken by another watcher: it is under its
// staged name on its way out, or its archive stands at its name; or the ledger records
// an archive of the bytes this step read (read, when the step got so far). Looked at in
// the order a watcher moves the file (its archive stands before the file leaves its name,
// and is withdrawn only after the file is back), so that no move between two looks hides
// where it went.
bool taken_by_another(py::handle self, py::handle p, const std::string& src, const Sha256Digest* read = nullptr) {
  struct stat st{};
  const std::string staged = qw::staged_path(src);
  if (!staged.empty() && ::lstat(staged.c_str(), &st) == 0) return true;
  if (::lstat((src + ".qz7").c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
  if (!read) return false;
  py::object file = py::module_::import("os.path").attr("relpath")(p, self.attr("root"));
  const auto view = ledger_view(self);
  const auto entry = view->tiered.find(fs_path(file));
  return entry != view->tiered.end() && entry->second.sha256 == digest_hex(*read);
}

// Whether the source left its path before its archive was made, by any other hand
// than a watcher's (a log rotation renames it, its owner removes it): nothing is
// written for it, and what took its place (or the renamed file) is a later pass's. A
// file another watcher put back under its name meanwhile (it refused the removal) is
// not gone.
bool gone_meanwhile(py::handle self, py::handle p, const std::string& src, const Sha256Digest* read = nullptr) {
  struct stat st{};
  auto absent = [&] { return ::lstat(src.c_str(), &st) != 0 && errno == ENOENT; };
  return absent() && !taken_by_another(self, p, src, read) && absent();
}

// The line of a source that went before its archive was made.
void print_gone(py::handle p) {
  print_line(concat({py::str("  gone meanwhile: "), p,
                     py::str(" (renamed or removed before its archive was made); left for a later pass")}));
}


// The line of a file whose archive's name is taken by an archive of other bytes, or
// (damaged) by one that says it holds the file's bytes yet does not decode to them.
void print_not_held(py::handle p, bool damaged) {
  if (damaged)
    print_line(concat({py::str("  !! "), p, py::str(": its archive "), p,
                       py::str(".qz7 does not decode to the file's bytes; left as it is")}));
  else
    print_line(concat({py::str("  !! "), p, py::str(": its archive's name is taken by "), p,
                       py::str(".qz7, an archive of what the file held before; left as it is (move that archive away "
                               "to tier it)")}));
}

py::dict tier_record(py::object file, py::handle codec, long long in_bytes, long long out_bytes,
                     const std::string& digest) {
  py::dict record;
  record["file"] = std::move(file);
  record["codec"] = codec;
  record["in_bytes"] = py::int_(in_bytes);
  record["out_bytes"] = py::int_(out_bytes);
  record["sha256"] = py::str(digest);
  return record;
}

// An archive of the source standing at its name, held by this step.
struct Tiered {
  py::dict record;
  std::shared_ptr<qw::ArchiveHold> hold;
  bool recorded_before = false;  // its "tier" entry is an earlier pass's
  bool checked = false;          // this step decoded it already to the source's bytes
};

// A source whose archive's name was taken before its step: an original kept beside its
// archive (keep mode, or a run stopped before it recorded the archive or removed the
// original), an archive another watcher is finishing now, or an archive of other
// bytes. The archive stands for the source only when it holds the source's bytes: by
// the ledger's entry (its size and digest those of the archive, its digest the
// source's), or decoded again; one without an entry is recorded then. Nothing when
// there is nothing more to do (keep mode, another watcher's, other bytes, named);
// published: the step's own archive found the name taken (a link, another file:
// SysError EEXIST).
std::optional<Tiered> take_up(py::handle self, py::handle p, const std::string& src, const FileState& source,
                              bool published) {
  Watcher& w = self.cast<Watcher&>();
  const std::string archive_fs = src + ".qz7";
  auto hold = std::make_shared<qw::ArchiveHold>();
  qw::ArchiveHold::Got got;
  {
    py::gil_scoped_release nogil;
    got = hold->take(archive_fs);
  }
  if (got == qw::ArchiveHold::Got::busy) return std::nullopt;
  // Another watcher that held it until now may have finished the source meanwhile.
  if (changed_since(src, source)) return std::nullopt;
  if (got == qw::ArchiveHold::Got::not_archive) {
    if (published) throw SysError(EEXIST, archive_fs);
    // Something else took the name: named once the file changed after it did.
    struct stat taken{};
    if (::lstat(archive_fs.c_str(), &taken) == 0 && ctime_ns(source.st) > mtime_ns(taken)) print_not_held(p, false);
    return std::nullopt;
  }
  const struct stat& archive = hold->file();
  const std::string digest = digest_hex(source.digest);
  // An archive that holds other bytes, or cannot be decoded, is named in each pass
  // while neither it nor the file changes (read again only once one did).
  const auto inside = c::trailer_digest(hold->fd(), static_cast<uint64_t>(archive.st_size));
  auto not_held = [&](bool damaged) {
    w.taken[src] = {source.st, archive, damaged};
    print_not_held(p, damaged);
    return std::nullopt;
  };
  if (inside && *inside != source.digest) return not_held(false);
  py::object file = py::module_::import("os.path").attr("relpath")(p, self.attr("root"));
  const auto view = ledger_view(self);
  const auto entry = view->tiered.find(fs_path(file));
  Tiered t;
  t.hold = hold;
  t.recorded_before = entry != view->tiered.end() && entry->second.out_bytes == archive.st_size &&
                      entry->second.sha256 == digest;
  if (t.recorded_before) {
    if (!truthy(self.attr("delete"))) return std::nullopt;
    t.record["file"] = file;
    t.record["sha256"] = py::str(digest);
    return t;
  }
  if (!decodes_to(archive_fs, digest, true)) return not_held(inside.has_value());
  py::module_ qz7 = py::module_::import("qz7");
  const bool delete_mode = truthy(self.attr("delete"));
  t.checked = true;
  {
    py::gil_scoped_release nogil;
    qw::mark_archive(hold->fd(), delete_mode);
  }
  t.record = tier_record(file, choose_codec(qz7, p).first, static_cast<long long>(source.st.st_size),
                         static_cast<long long>(archive.st_size), digest);
  call_log(self, "tier", py::module_::import("json").attr("dumps")(t.record, "sort_keys"_a = true));
  return t;
}

// The watcher's scratch folder in dir, held by its lock. Where the file system refuses
// locks, nothing could tell it from a stopped watcher's: the tiering is refused, in
// words that say so.
std::unique_ptr<ScratchFolder> scratch_folder(const std::string& dir) {
  try {
    return std::make_unique<ScratchFolder>(dir, qw::kScratchMark);
  } catch (const SysError& e) {
    if (e.err != ENOLCK && e.err != EOPNOTSUPP && e.err != ENOSYS && e.err != EINVAL) throw;
    raise_os_error(e.err,
                   std::string("refused, as the file system refuses locks (") + std::strerror(e.err) +
                       ") and the watcher writes archives only in a scratch folder it holds locked",
                   dir);
  }
}

// The source compressed through the gate into a scratch folder beside it and published
// under its archive's name, held, with its "tier" entry; nothing when the gate refused
// or the source changed meanwhile. A name taken meanwhile is taken up (take_up).
std::optional<Tiered> publish(py::handle self, py::handle p, const std::string& src, const FileState& source) {
  const std::string archive_fs = src + ".qz7";
  py::module_ qz7 = py::module_::import("qz7");
  auto [domain, delimiter] = choose_codec(qz7, p);
  if (!truthy(delimiter)) delimiter = py::str(",");
  const bool keep = queryable(domain);

  // The archive is written in a scratch folder beside the source and published under
  // its own name only when complete and on disk, never over anything that took the
  // name meanwhile. The folder is locked while this watcher lives (a later pass removes
  // one whose watcher was killed) and holds the encoder's own temporary file too; the
  // scan never walks into it.
  const std::string dir = qz7::watch::parent_dir(src);
  const std::unique_ptr<ScratchFolder> work = scratch_folder(dir);
  const std::string scratch = work->path() + "/" + scratch_stem(src.substr(src.rfind('/') + 1)) + ".qz7";
  try {
    qz7.attr("compress")(domain, p, fs_str(scratch), "delimiter"_a = delimiter, "quiet"_a = true,
                         "keep_queryable"_a = keep);
  } catch (py::error_already_set& e) {
    // Another watcher took the source while it was read.
    if (e.matches(PyExc_FileNotFoundError) && taken_by_another(self, p, src, &source.digest)) return std::nullopt;
    if (!e.matches(PyExc_SystemExit)) {
      // The source went while it was read (renamed by a rotation, removed): no failure,
      // nothing written; a later pass tiers what is there then.
      if (e.matches(PyExc_Exception) && gone_meanwhile(self, p, src, &source.digest)) {
        print_gone(p);
        return std::nullopt;
      }
      throw;
    }
    // The gate refused: nothing written; the file waits until it changes.
    self.attr("_refused")[p] = py::make_tuple(py::int_(static_cast<long long>(source.st.st_size)),
                                              py::int_(mtime_ns(source.st)));
    call_log(self, "refused", concat({p, py::str(":gate")}));
    print_line(concat({py::str("  !! gate refused "), p, py::str(" (left untouched)")}));
    return std::nullopt;
  }
  // A source replaced or written to since it was hashed: its archive holds content
  // that is not the file's (or not what the digest says), and would keep every later
  // pass from tiering the file. Nothing is published; the file waits until it settles
  // again. One that another watcher took meanwhile is its.
  bool unchanged;
  {
    py::gil_scoped_release nogil;
    unchanged = !changed_since(src, source) && archive_of(scratch, source.digest);
  }
  if (!unchanged) {
    struct stat st{};
    if (::lstat(src.c_str(), &st) != 0 && taken_by_another(self, p, src, &source.digest)) return std::nullopt;
    if (gone_meanwhile(self, p, src, &source.digest)) {
      print_gone(p);
      return std::nullopt;
    }
    print_line(concat({py::str("  !! "), p, py::str(" changed while it was tiered; left for a later pass")}));
    return std::nullopt;
  }
  const bool delete_mode = truthy(self.attr("delete"));
  // Held from before it has its name: another watcher that finds it there leaves it to
  // this one. Marked as this watcher's before it has its name too, so that even a stop
  // before its ledger entry leaves it known as the watcher's.
  Tiered t;
  t.hold = std::make_shared<qw::ArchiveHold>();
  {
    py::gil_scoped_release nogil;
    t.hold->take(scratch);
    qw::mark_archive(t.hold->fd(), delete_mode);
    if (::chmod(scratch.c_str(), source.st.st_mode & 0777) != 0) throw SysError(errno, scratch);
    qz7::watch::sync_file(scratch);
    if (!qz7::rename_no_replace(scratch, archive_fs)) {
      py::gil_scoped_acquire gil;
      return take_up(self, p, src, source, true);
    }
    qz7::watch::sync_dir(dir);
  }

  py::object file = py::module_::import("os.path").attr("relpath")(p, self.attr("root"));
  // The size that was hashed: the source may be gone by now (its owner removed it).
  t.record = tier_record(file, domain, static_cast<long long>(source.st.st_size),
                         static_cast<long long>(stat_path(archive_fs).st_size), digest_hex(source.digest));
  // An archive stands beside its file only with its "tier" entry: one whose entry
  // cannot be written (a full disk) is withdrawn, and a later pass tiers the file again.
  try {
    call_log(self, "tier", py::module_::import("json").attr("dumps")(t.record, "sort_keys"_a = true));
  } catch (...) {
    try {
      withdraw(archive_fs, dir);
    } catch (...) {
    }
    throw;
  }
  return t;
}

// The line of an original that an earlier pass tiered, removed now.
void print_removed(py::handle p, const std::string& archive) {
  print_line(concat({py::str("  removed "), p, py::str(": its archive "), fs_str(archive), py::str(" holds it")}));
}

}  // namespace

py::object tier(py::handle self, py::handle p) {
  const std::string src = fs_path(p);
  const std::string archive_fs = src + ".qz7";
  Watcher& w = self.cast<Watcher&>();
  // An archive of other bytes at the archive's name, and the source, as they were when
  // found so: named again without reading either.
  struct stat now{}, archive{};
  if (auto known = w.taken.find(src); known != w.taken.end()) {
    if (::lstat(src.c_str(), &now) == 0 && ::lstat(archive_fs.c_str(), &archive) == 0 &&
        qz7::same_file(now, known->second.file) && qz7::same_file(archive, known->second.archive)) {
      print_not_held(p, known->second.damaged);
      return py::none();
    }
    w.taken.erase(known);
  }
  // Which file the source is and what it holds: an original is removed only while its
  // path names this very file with these bytes. A file that another watcher took
  // meanwhile (tiered and removed, or on its way out) is its.
  FileState source;
  try {
    py::gil_scoped_release nogil;
    require_regular(src);
    source = read_file_state(src);
  } catch (const SysError& e) {
    if (e.err == ENOENT && taken_by_another(self, p, src)) return py::none();
    if (e.err == ENOENT && gone_meanwhile(self, p, src)) {
      print_gone(p);
      return py::none();
    }
    throw;
  }
  const std::string digest = digest_hex(source.digest);

  if (truthy(self.attr("dry"))) {
    const long long size = static_cast<long long>(source.st.st_size);
    print_line(concat({py::str("  would tier "), p, py::str(" ("), py::str(group(size)), py::str(" B)")}));
    return py::none();
  }

  std::optional<Tiered> got = ::lstat(archive_fs.c_str(), &archive) == 0 ? take_up(self, p, src, source, false)
                                                                            : publish(self, p, src, source);
  if (!got) return py::none();
  py::dict record = got->record;
  const std::string dir = qz7::watch::parent_dir(src);

  bool deleted = false;
  if (truthy(self.attr("delete"))) {
    // The re-check: the archive decoded again, its bytes hashed as they come (quietly
    // when a pass takes up an earlier one's archive).
    if (!got->checked && decoded_digest(archive_fs, got->recorded_before) != digest) {
      call_log(self, "delete-refused", concat({record["file"], py::str(":verify-mismatch")}));
      print_line(concat({py::str("  !! re-verify failed for "), p, py::str("; original KEPT")}));
    } else {
      // Right before the removal: the path must still name the file whose bytes the
      // archive holds, and no other process may have it open for writing.
      const qw::RecordStaging stage_it = record_staging(self, record["file"], record["sha256"]);
      const qw::RecordRemoval record_it = record_deletion(self, record["file"], record["sha256"]);
      qw::Removal removal;
      struct stat moved{};
      {
        py::gil_scoped_release nogil;
        removal = qw::remove_original(src, source, stage_it, record_it, moved);
      }
      if (removal == qw::Removal::staged) {
        w.staged.push_back({py::reinterpret_borrow<py::object>(p), record, src, archive_fs, dir, moved, got->hold,
                            got->recorded_before});
        const py::object done = got->recorded_before ? py::object(py::none()) : py::object(record);
        // Outside a pass the look is made for this file alone, now.
        if (!w.in_pass) return finish_staged(self).empty() ? done : py::object(py::none());
        return done;
      }
      if (!removal_done(self, p, record, src, archive_fs, dir, removal, got->recorded_before)) return py::none();
      deleted = true;
    }
  }
  if (got->recorded_before) {
    if (deleted) print_removed(p, archive_fs);
    return py::none();
  }
  print_tiered(record, deleted);
  return record;
}

namespace {

// A SHA-256 written as 64 hex digits, or nothing for any other text.
std::optional<Sha256Digest> digest_of_hex(const std::string& hex) {
  if (hex.size() != 64) return std::nullopt;
  Sha256Digest d{};
  for (size_t i = 0; i < d.size(); ++i) {
    unsigned value = 0;
    for (char c : {hex[2 * i], hex[2 * i + 1]}) {
      const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (v < 0) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(v);
    }
    d[i] = static_cast<uint8_t>(value);
  }
  return d;
}

// The line of an original left on its way out that went back under its name.
std::string kept_because(qw::Removal removal) {
  switch (removal) {
    case qw::Removal::writing: return " in use (open for writing); original KEPT";
    case qw::Removal::unknown: return std::string(" ") + qw::kCannotTell + "; original KEPT";
    default: return " changed while it was removed; original KEPT";
  }
}

// Why an original left on its way out stays there.
std::string stays_because(qw::Removal removal) {
  switch (removal) {
    case qw::Removal::writing: return ", and it is in use (open for writing)";
    case qw::Removal::unknown: return std::string(", and it ") + qw::kCannotTell;
    default: return ", and it holds what its archive does not";
  }
}

}  // namespace

std::optional<std::string> settle_left(py::handle self, py::handle shown, const std::string& staged,
                                       qw::OpenWriters& look) {
  const std::string original = qw::original_of_staged(staged), archive = original + ".qz7";
  const std::string dir = qw::parent_dir(original);
  py::object rel = py::module_::import("os.path").attr("relpath")(fs_str(original), self.attr("root"));
  try {
    const auto view = ledger_view(self);
    const auto staging = view->staged.find(fs_path(rel));
    if (staging == view->staged.end()) return std::nullopt;
    const std::string sha = staging->second.sha256;
    const bool removed = staging->second.removed;
    struct stat st{};
    // Only the very file the ledger says a watcher staged is a watcher's, until its
    // removal was recorded; from then on, only a file with the bytes that removal
    // vouches for is taken for the one it left (a stop before its last step).
    if (::lstat(staged.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (!removed && static_cast<unsigned long long>(st.st_ino) != staging->second.inode) return std::nullopt;
    if (removed) {
      std::string holds;
      {
        py::gil_scoped_release nogil;
        holds = digest_hex(qz7::sha256_of_file(staged).digest);
      }
      if (holds != sha) return std::nullopt;
    }
    qw::ArchiveHold hold;
    qw::ArchiveHold::Got got;
    {
      py::gil_scoped_release nogil;
      got = hold.take(archive);
    }
    // Another watcher is at work on it (it staged the file in its pass).
    if (got == qw::ArchiveHold::Got::busy) return std::nullopt;
    std::optional<Sha256Digest> digest;
    // Only an archive that holds what the staging records stands for the original.
    if (got == qw::ArchiveHold::Got::held && decodes_to(archive, sha, true)) digest = digest_of_hex(sha);
    auto say_removed = [&] {
      print_line(concat({py::str("  removed "), shown, py::str(": an original left on its way out; its archive "),
                         fs_str(archive), py::str(" holds it")}));
    };
    if (removed) {
      // A removal stopped after its entry: the file goes while the archive holds its
      // bytes (and no process has it open for writing), without a second entry;
      // otherwise it is left as it is.
      qw::Removal removal = qw::Removal::changed;
      if (digest) {
        py::gil_scoped_release nogil;
        removal = qw::remove_left(staged, *digest, look, [] {});
      }
      if (removal == qw::Removal::removed) say_removed();
      return std::nullopt;
    }
    if (!digest) {
      bool back;
      {
        py::gil_scoped_release nogil;
        back = qw::restore_staged(staged);
      }
      if (back) return std::nullopt;
      return std::string();
    }
    const qw::RecordRemoval record_it = record_deletion(self, rel, fs_str(sha));
    qw::Removal removal;
    {
      py::gil_scoped_release nogil;
      removal = qw::remove_left(staged, *digest, look, record_it);
    }
    if (removal == qw::Removal::removed) {
      say_removed();
      return std::nullopt;
    }
    if (removal == qw::Removal::missing) return std::nullopt;
    bool back;
    {
      py::gil_scoped_release nogil;
      back = qw::restore_staged(staged);
    }
    if (!back) return stays_because(removal);
    // Back under its name, as the writer has it: the archive of what it held goes, as
    // for any original that stays, and the file is tiered again once it settles.
    withdraw(archive, dir);
    call_log(self, "delete-refused", concat({rel, py::str(refusal(removal))}));
    print_line(concat({py::str("  !! "), fs_str(original), py::str(kept_because(removal))}));
    return std::nullopt;
  } catch (const SysError& e) {
    return std::string(", and it could not be settled: ") + std::strerror(e.err);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return ", and it could not be settled: " + failure_text(e);
  }
}

py::list finish_staged(py::handle self) {
  Watcher& w = self.cast<Watcher&>();
  std::vector<Watcher::Staged> staged;
  staged.swap(w.staged);
  py::list kept;
  if (staged.empty()) return kept;
  // One look for them all, made after the last of them lost its name: a process that
  // opened one before that is seen.
  qw::OpenWriters look;
  for (const Watcher::Staged& s : staged) {
    qw::Removal removal;
    const qw::RecordRemoval record_it = record_deletion(self, s.record["file"], s.record["sha256"]);
    try {
      py::gil_scoped_release nogil;
      removal = qw::finish_staged(s.src, s.moved, look, record_it);
    } catch (const SysError& e) {
      print_line(concat({py::str("  !! error removing "), s.p, py::str(": "), py::str(std::strerror(e.err))}));
      kept.append(s.record);
      continue;
    }
    if (!removal_done(self, s.p, s.record, s.src, s.archive, s.dir, removal, s.recorded_before))
      kept.append(s.record);
    else if (s.recorded_before)
      print_removed(s.p, s.archive);
    else
      print_tiered(s.record, true);
  }
  return kept;
}

}  // namespace qz7::py::watch
