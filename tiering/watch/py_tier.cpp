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
#include "framework/pybridge/memory_text.h"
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

long long mtime_ns(const struct stat& st) {
  return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

// True when the path no longer names the file of the state as it was then (another
// file, other times or size); its bytes are not read.
bool changed_since(const std::string& path, const FileState& source) {
  struct stat now{};
  return ::stat(path.c_str(), &now) != 0 || now.st_dev != source.st.st_dev || now.st_ino != source.st.st_ino ||
         now.st_size != source.st.st_size || now.st_ctim.tv_sec != source.st.st_ctim.tv_sec ||
         now.st_ctim.tv_nsec != source.st.st_ctim.tv_nsec || mtime_ns(now) != mtime_ns(source.st);
}

// True when the archive's integrity trailer names the digest: the encoder read the
// bytes that were hashed at the start, not a later version of the file.
bool archive_of(const std::string& archive, const Sha256Digest& digest) {
  InputFile f(archive);
  std::string tail;
  if (f.size() < c::INTEG_LEN || !f.read_at(f.size() - c::INTEG_LEN, c::INTEG_LEN, tail)) return false;
  const auto split = c::split_integrity(tail);
  return split.digest && *split.digest == digest_bytes(digest);
}

// Removes an archive this step published, so that the file is offered again (another
// watcher that put the original back may have withdrawn it already).
void withdraw(const std::string& archive, const std::string& dir) {
  py::gil_scoped_release nogil;
  if (::unlink(archive.c_str()) != 0 && errno != ENOENT) throw SysError(errno, archive);
  qz7::watch::sync_dir(dir);
}

FileState state_of(const std::string& path) {
  py::gil_scoped_release nogil;
  return read_file_state(path);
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
// the scan, or removed), and the archive of what it held goes: left in place it would
// keep every later pass from tiering the file, or stand for an original that no longer
// exists.
bool removal_done(py::handle self, py::handle p, py::handle record, const std::string& src,
                  const std::string& archive_fs, const std::string& dir, qw::Removal removal) {
  if (removal == qw::Removal::removed || removal == qw::Removal::gone) return true;
  if (removal != qw::Removal::stuck) withdraw(archive_fs, dir);
  call_log(self, "delete-refused", concat({record["file"], py::str(refusal(removal))}));
  std::string said;
  switch (removal) {
    case qw::Removal::missing: said = " was removed while it was tiered; archive withdrawn"; break;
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

py::object tier(py::handle self, py::handle p) {
  const std::string src = fs_path(p);
  {
    py::gil_scoped_release nogil;
    require_regular(src);
  }
  // Which file the source is and what it holds: an original is removed only while its
  // path names this very file with these bytes.
  const FileState source = state_of(src);
  const std::string digest = digest_hex(source.digest);
  py::str archive = concat({p, py::str(".qz7")});
  const std::string archive_fs = src + ".qz7";

  if (truthy(self.attr("dry"))) {
    const long long size = static_cast<long long>(source.st.st_size);
    print_line(concat({py::str("  would tier "), p, py::str(" ("), py::str(group(size)), py::str(" B)")}));
    return py::none();
  }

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
  const ScratchFolder work(dir, qw::kScratchMark);
  const std::string scratch = work.path() + "/" + scratch_stem(src.substr(src.rfind('/') + 1)) + ".qz7";
  try {
    qz7.attr("compress")(domain, p, fs_str(scratch), "delimiter"_a = delimiter, "quiet"_a = true,
                         "keep_queryable"_a = keep);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_SystemExit)) throw;
    // The gate refused: nothing written; the file waits until it changes.
    self.attr("_refused")[p] = py::make_tuple(py::int_(static_cast<long long>(source.st.st_size)),
                                              py::int_(mtime_ns(source.st)));
    call_log(self, "refused", concat({p, py::str(":gate")}));
    print_line(concat({py::str("  !! gate refused "), p, py::str(" (left untouched)")}));
    return py::none();
  }
  // A source replaced or written to since it was hashed: its archive holds content
  // that is not the file's (or not what the digest says), and would keep every later
  // pass from tiering the file. Nothing is published; the file waits until it settles
  // again.
  bool unchanged;
  {
    py::gil_scoped_release nogil;
    unchanged = !changed_since(src, source) && archive_of(scratch, source.digest);
  }
  if (!unchanged) {
    print_line(concat({py::str("  !! "), p, py::str(" changed while it was tiered; left for a later pass")}));
    return py::none();
  }
  {
    py::gil_scoped_release nogil;
    if (::chmod(scratch.c_str(), source.st.st_mode & 0777) != 0) throw SysError(errno, scratch);
    qz7::watch::sync_file(scratch);
    qz7::watch::rename_no_replace(scratch, archive_fs);
    qz7::watch::sync_dir(dir);
  }

  py::object file = py::module_::import("os.path").attr("relpath")(p, self.attr("root"));
  // The size that was hashed: the source may be gone by now (its owner removed it).
  const long long in_bytes = static_cast<long long>(source.st.st_size);
  const long long out_bytes = static_cast<long long>(stat_path(archive_fs).st_size);
  py::dict record;
  record["file"] = file;
  record["codec"] = domain;
  record["in_bytes"] = py::int_(in_bytes);
  record["out_bytes"] = py::int_(out_bytes);
  record["sha256"] = py::str(digest);
  // An archive stands beside its file only with its "tier" entry: one whose entry
  // cannot be written (a full disk) is withdrawn, and a later pass tiers the file again.
  try {
    call_log(self, "tier", py::module_::import("json").attr("dumps")(record, "sort_keys"_a = true));
  } catch (...) {
    try {
      withdraw(archive_fs, dir);
    } catch (...) {
    }
    throw;
  }

  bool deleted = false;
  if (truthy(self.attr("delete"))) {
    // The re-check: the archive decoded again, its bytes hashed as they come.
    if (decoded_digest(archive_fs, false) != digest) {
      call_log(self, "delete-refused", concat({file, py::str(":verify-mismatch")}));
      print_line(concat({py::str("  !! re-verify failed for "), p, py::str("; original KEPT")}));
    } else {
      // Right before the removal: the path must still name the file whose bytes the
      // archive holds, and no other process may have it open for writing.
      const qw::RecordRemoval record_it = record_deletion(self, file, record["sha256"]);
      qw::Removal removal;
      struct stat moved{};
      {
        py::gil_scoped_release nogil;
        removal = qw::remove_original(src, source, record_it, moved);
      }
      if (removal == qw::Removal::staged) {
        Watcher& w = self.cast<Watcher&>();
        w.staged.push_back({py::reinterpret_borrow<py::object>(p), record, src, archive_fs, dir, moved});
        // Outside a pass the look is made for this file alone, now.
        if (!w.in_pass) return finish_staged(self).empty() ? py::object(record) : py::object(py::none());
        return record;
      }
      if (!removal_done(self, p, record, src, archive_fs, dir, removal)) return py::none();
      deleted = true;
    }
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
                                       qw::OpenWriters& look, std::optional<std::map<std::string, FileEvents>>& files) {
  const std::string original = qw::original_of_staged(staged), archive = original + ".qz7";
  const std::string dir = qw::parent_dir(original);
  py::object rel = py::module_::import("os.path").attr("relpath")(fs_str(original), self.attr("root"));
  try {
    if (!files) files = ledger_files(self);
    auto entry = files->find(fs_path(rel));
    std::optional<Sha256Digest> digest;
    struct stat st{};
    if (entry != files->end() && ::lstat(archive.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      digest = digest_of_hex(entry->second.sha256);
    // Only an archive that holds what its entry records stands for the original.
    if (digest && !decodes_to(archive, entry->second.sha256, true)) digest.reset();
    if (!digest) {
      bool back;
      {
        py::gil_scoped_release nogil;
        back = qw::restore_staged(staged);
      }
      if (back) return std::nullopt;
      return std::string();
    }
    FileEvents& events = entry->second;
    py::str sha = fs_str(events.sha256);
    // A removal stopped after its entry was written is finished without a second one.
    const qw::RecordRemoval record_it = events.deleted ? qw::RecordRemoval([] {}) : record_deletion(self, rel, sha);
    qw::Removal removal;
    {
      py::gil_scoped_release nogil;
      removal = qw::remove_left(staged, *digest, look, record_it);
    }
    if (removal == qw::Removal::removed) {
      events.deleted = true;
      print_line(concat({py::str("  removed "), shown, py::str(": an original left on its way out; its archive "),
                         fs_str(archive), py::str(" holds it")}));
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
    events.deleted = false;
    print_line(concat({py::str("  !! "), fs_str(original), py::str(kept_because(removal))}));
    return std::nullopt;
  } catch (const SysError& e) {
    return std::string(", and it could not be settled: ") + std::strerror(e.err);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return ", and it could not be settled: " + text_of(failure_line_text(error_kind_text(e)));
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
    if (removal_done(self, s.p, s.record, s.src, s.archive, s.dir, removal))
      print_tiered(s.record, true);
    else
      kept.append(s.record);
  }
  return kept;
}

}  // namespace qz7::py::watch
