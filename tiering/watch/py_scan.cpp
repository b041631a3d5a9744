// The watcher's settings, its candidate files in one pass, the pass and the loop.
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/pybridge/command_line.h"
#include "framework/pybridge/memory_text.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/objects.h"
#include "framework/pybridge/text.h"
#include "framework/support/errors.h"
#include "framework/support/file_io.h"
#include "framework/support/file_state.h"
#include "framework/support/format.h"
#include "framework/support/scratch_files.h"
#include "py_watch.h"
#include "tables/table/manifest_text.h"
#include "tables/table/segment_names.h"
#include "tiering/migrate/tree_walk.h"
#include "tiering/watch/open_writers.h"
#include "tiering/watch/original_removal.h"
#include "tiering/watch/own_scratch.h"

namespace qz7::py::watch {
namespace {

using namespace pybind11::literals;

constexpr std::string_view kLedger = ".qz7_watch_ledger.jsonl";
constexpr std::string_view kSkip[] = {".qz7", ".gz",  ".zst", ".xz",  ".zip", ".bz2",
                                      ".7z",  ".png", ".jpg", ".jpeg", ".mp4", ".pdf"};

// The suffix of a file name as os.path.splitext gives it: from the last "." on, unless
// only dots come before that one.
std::string_view name_suffix(std::string_view n) {
  const size_t dot = n.rfind('.');
  if (dot == std::string_view::npos) return {};
  for (size_t i = 0; i < dot; ++i)
    if (n[i] != '.') return n.substr(dot);
  return {};
}

bool skipped_suffix(std::string_view n) {
  const std::string_view ext = name_suffix(n);
  if (ext.empty()) return false;
  std::string lower;
  if (std::all_of(ext.begin(), ext.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    lower.assign(ext);
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  } else {
    // The interpreter's full Unicode lower-casing (a Kelvin sign becomes "k").
    py::object low = fs_str(ext).attr("lower")();
    lower = py::str(low).attr("encode")("utf-8", "surrogateescape").cast<std::string>();
  }
  return std::find(std::begin(kSkip), std::end(kSkip), lower) != std::end(kSkip);
}

bool stat_no_follow(const std::string& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0; }

// st_mtime as the interpreter computes it.
double mtime_seconds(const struct stat& st) {
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
}

std::string join(const std::string& dir, std::string_view name) {
  return (!dir.empty() && dir.back() == '/') ? dir + std::string(name) : dir + "/" + std::string(name);
}

// One pass over the tree: a top-down walk that lists each directory when it reaches
// it, enters subdirectories in the platform's order and takes the files of each
// directory in code-point order of their names.
class Candidates {
 public:
  explicit Candidates(py::object self) : self_(std::move(self)) {}

  py::object next() {
    if (!started_) start();
    while (true) {
      while (index_ < names_.size()) {
        py::object p = consider(names_[index_++]);
        if (p) return p;
      }
      if (pending_.empty()) {
        if (!said_) say_tables();
        said_ = true;
        throw py::stop_iteration();
      }
      open_dir();
    }
  }

 private:
  struct Dir {
    py::str path;
    std::string bytes;
  };

  void start() {
    started_ = true;
    now_ = py::module_::import("time").attr("time")().cast<double>();
    older_ = PyFloat_AsDouble(self_.attr("older").ptr());
    if (older_ == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    include_ = py::list(self_.attr("include"));
    sizes_ = self_.attr("sizes");
    refused_ = self_.attr("_refused");
    in_use_ = self_.attr("_in_use");
    dry_ = truthy(self_.attr("dry"));
    delete_ = truthy(self_.attr("delete"));
    py::object root = self_.attr("root");
    root_ = fs_path(root);
    pending_.push_back({py::str(root), root_});
    fnmatch_ = py::module_::import("fnmatch").attr("fnmatch");
  }

  void open_dir() {
    dir_ = std::move(pending_.back());
    pending_.pop_back();
    names_.clear();
    index_ = 0;
    migrate::DirListing listing;
    bool ok;
    {
      py::gil_scoped_release nogil;
      ok = migrate::list_directory(dir_.bytes, listing);
    }
    if (!ok) return;
    // An appendable table's folder: its files (manifest, segments, batches waiting to
    // be sealed, a writer's work) are the table's, and none is tiered, moved or
    // removed. Folders below it are walked as any other.
    const bool table = is_table_folder(self_, dir_.bytes, listing.files);
    {
      py::gil_scoped_release nogil;
      drop_scratch(listing.files, !table);
      drop_scratch(listing.subdirs, !table);
    }
    if (table) {
      tables_.push_back(dir_.bytes.size() > root_.size() ? below_root(dir_.bytes) : ".");
      listing.files.clear();
    }
    py::list names;
    for (const auto& n : listing.files) names.append(fs_str(n));
    if (PyList_Sort(names.ptr()) != 0) throw py::error_already_set();
    for (py::handle n : names) names_.push_back(py::reinterpret_borrow<py::str>(n));
    // Pushed last to first, so the first subdirectory is walked next.
    for (auto it = listing.subdirs.rbegin(); it != listing.subdirs.rend(); ++it) {
      const std::string sub = join(dir_.bytes, *it);
      pending_.push_back({fs_str(sub), sub});
    }
  }

  // Scratch files and folders (of watchers, tables, writers) are neither candidates nor
  // walked; a watcher's own that no watcher holds locked any more (killed while it
  // tiered) are removed (remove), except in a dry run, which changes nothing. Another
  // program's are its own to clean up: a table keeps a segment in an unlocked scratch
  // file under the table's lock.
  void drop_scratch(std::vector<std::string>& names, bool remove) const {
    std::erase_if(names, [this, remove](const std::string& n) {
      if (!scratch_owner(n)) return false;
      if (remove && !dry_) qz7::watch::remove_own_scratch(dir_.bytes, n);
      return true;
    });
  }

  // The table folders of this pass, named in one line when they are not the ones the
  // last pass named.
  void say_tables() {
    Watcher& w = self_.cast<Watcher&>();
    std::sort(tables_.begin(), tables_.end());
    if (tables_ == w.tables_named) return;
    w.tables_named = tables_;
    if (tables_.empty()) return;
    std::string names;
    for (const std::string& t : tables_) names += (names.empty() ? "" : ", ") + t;
    print_line(concat({py::str("  appendable tables left as they are: "), fs_str(names)}));
  }

  // An original left under its staged name (a watcher stopped while removing it, or a
  // writer came and a new file took its name): settled by what its archive holds, else
  // named once while it stays.
  void settle(const py::str& name, const std::string& n) {
    py::str path = concat({dir_.path, py::str(dir_.bytes.ends_with('/') ? "" : "/"), name});
    const auto why = settle_left(self_, path, join(dir_.bytes, n), writers_);
    if (!why) {
      in_use_.attr("discard")(path);
      return;
    }
    if (in_use_.contains(path)) return;
    in_use_.add(path);
    print_line(concat({py::str("  !! "), path, py::str(" is an original whose name was taken while it was removed"),
                       fs_str(*why), py::str("; left as it is")}));
  }

  // A path below the root as the ledger names it.
  std::string below_root(const std::string& path) const {
    return path.substr(root_.size() + (root_.ends_with('/') ? 0 : 1));
  }

  // Whether the ledger's last "tier" entry of the file n in this folder records the
  // archive found beside it (by its size).
  bool accounted(const std::string& n, const struct stat& archive) {
    if (!S_ISREG(archive.st_mode)) return false;
    if (!view_) view_ = ledger_view(self_);
    const std::string path = join(dir_.bytes, n);
    const auto entry = view_->tiered.find(below_root(path));
    return entry != view_->tiered.end() && entry->second.out_bytes == static_cast<long long>(archive.st_size);
  }

  // The file path when the name passes every test, else a null object.
  py::object consider(const py::str& name) {
    const std::string n = fs_path(name);
    if (qz7::watch::is_staged_name(n)) {
      if (!dry_) settle(name, n);
      return {};
    }
    if (never_tiered(n)) return {};
    const std::string p = join(dir_.bytes, n);
    struct stat st{};
    // Regular files only: a symbolic link is never tiered (its target may lie outside
    // the tree, and the archive would be written beside the link).
    if (!stat_no_follow(p, st) || !S_ISREG(st.st_mode)) return {};
    struct stat taken{};
    // Even a dangling link takes the archive's name: such a file is no candidate. An
    // archive made after the file's last change (of its bytes, its name or its status)
    // and accounted for by the ledger is this file's: an original kept beside its
    // archive, left alone in keep mode. Otherwise, once the file is ready, the pass
    // hands it to the tiering step after the candidates, which decides by what the
    // archive holds: an original kept beside an archive that holds it is removed in
    // delete mode, an archive a stopped run published without its entry is recorded,
    // and a file that came to this name or changed since (a numbered rotation's new
    // "app.log.1" where "app.log.1" was tiered before) is named in each pass, never
    // skipped in silence. A dry run only names a file changed since.
    bool pair = false, name_taken = false;
    if (stat_no_follow(p + ".qz7", taken)) {
      const bool kept = ctime_ns(st) <= mtime_ns(taken);
      if (kept && (dry_ || (!delete_ && accounted(n, taken)))) return {};
      pair = true;
      name_taken = dry_;
    }
    if (st.st_size == 0) return {};
    if (!include_.empty()) {
      bool hit = false;
      for (py::handle pat : include_)
        if (truthy(fnmatch_(name, pat))) {
          hit = true;
          break;
        }
      if (!hit) return {};
    }
    if (now_ - mtime_seconds(st) < older_) return {};
    // The size again, now; a file gone meanwhile is simply not offered.
    if (!stat_no_follow(p, st) || !S_ISREG(st.st_mode)) return {};
    py::str path = concat({dir_.path, py::str(dir_.bytes.ends_with('/') ? "" : "/"), name});
    py::int_ size(static_cast<long long>(st.st_size));
    py::object seen = sizes_.attr("get")(path);
    if (seen.is_none() || !equals(seen, size)) {
      sizes_[path] = size;
      return {};
    }
    // A file the gate refused waits until it changes.
    py::object refusal = refused_.attr("get")(path);
    if (!refusal.is_none()) {
      if (equals(refusal, py::make_tuple(size, py::int_(mtime_ns(st))))) return {};
      refused_.attr("pop")(path, py::none());
    }
    if (name_taken) {
      print_line(concat({py::str("  !! "), path, py::str(": its archive's name is taken by "), path,
                         py::str(".qz7, an archive of what the file held before; left as it is (move that archive "
                                 "away to tier it)")}));
      return {};
    }
    // A file another process still writes to waits until it is closed: its next write
    // would go to an original that tiering deletes. So does one of which neither a
    // lease nor the process listing can tell. Named once while it stays so.
    qz7::watch::Use use;
    {
      py::gil_scoped_release nogil;
      use = writers_.in_use(p);
    }
    if (use != qz7::watch::Use::closed) {
      if (!in_use_.contains(path)) {
        in_use_.add(path);
        print_line(concat({py::str("  !! "), path,
                           py::str(use == qz7::watch::Use::writing
                                       ? " in use (open for writing); left for a later pass"
                                       : std::string(" ") + qz7::watch::kCannotTell + "; left for a later pass")}));
      }
      return {};
    }
    in_use_.attr("discard")(path);
    if (pair) {
      self_.cast<Watcher&>().taken_names.push_back(path);
      return {};
    }
    return path;
  }

  py::object self_, sizes_, refused_, fnmatch_;
  py::set in_use_;
  qz7::watch::OpenWriters writers_;
  // The ledger's view, read when the pass first needs it.
  std::shared_ptr<const LedgerView> view_;
  py::list include_;
  double now_ = 0, older_ = 0;
  bool started_ = false, dry_ = false, delete_ = false, said_ = false;
  std::vector<std::string> tables_;  // table folders found, below the root
  std::string root_;
  std::vector<Dir> pending_;
  Dir dir_;
  std::vector<py::str> names_;
  size_t index_ = 0;
};

// Whether the text of a "_manifest.json" reads as a table's manifest.
bool reads_as_manifest(const std::string& text) {
  if (qz7::table::json_nesting_depth(text) > qz7::table::kManifestMaxDepth) return false;
  try {
    py::object manifest = py::module_::import("json").attr("loads")(py::bytes(text));
    if (!PyDict_Check(manifest.ptr())) return false;
    py::handle segments(PyDict_GetItemString(manifest.ptr(), "segments"));
    if (!segments || !PyList_Check(segments.ptr())) return false;
    for (py::handle record : segments)
      if (!PyDict_Check(record.ptr())) return false;
    return true;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return false;
  }
}

}  // namespace

// The most of a file named as a table's manifest that is read to tell whether it is
// one (a larger file is none).
constexpr size_t kManifestReadCap = size_t{64} << 20;

bool is_table_folder(py::handle self, const std::string& dir, const std::vector<std::string>& names) {
  bool manifest = false;
  for (const std::string& n : names) {
    if (qz7::table::is_table_written_name(n)) return true;
    manifest = manifest || n == qz7::table::kManifestName;
  }
  if (!manifest) return false;
  const std::string path = join(dir, qz7::table::kManifestName);
  auto& seen = self.cast<Watcher&>().manifests;
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (auto known = seen.find(path); known != seen.end() && qz7::same_file(known->second.file, st))
    return known->second.table;
  std::string text;
  try {
    py::gil_scoped_release nogil;
    // Only a regular file, read without blocking (the name may meanwhile be a FIFO or a
    // link to a device), and no more of it than any table's manifest takes.
    text = read_regular_file_prefix(path, kManifestReadCap + 1);
  } catch (const SysError&) {
    return false;
  }
  const bool table = text.size() <= kManifestReadCap && reads_as_manifest(text);
  seen[path] = {st, table};
  return table;
}

bool never_tiered(std::string_view name) {
  return name == kLedger || skipped_suffix(name) || qz7::watch::is_staged_name(name);
}

void init_watcher(Watcher& w, py::handle root, py::handle older_than, py::handle include, py::handle delete_original,
                  py::handle dry_run) {
  py::module_ os_path = py::module_::import("os.path");
  w.root = os_path.attr("abspath")(root);
  w.older = py::reinterpret_borrow<py::object>(older_than);
  py::list patterns;
  if (!include.is_none() && truthy(include))
    for (py::handle piece : include.attr("split")(",")) {
      py::object pat = piece.attr("strip")();
      if (truthy(pat)) patterns.append(pat);
    }
  w.include = patterns;
  w.delete_original = py::reinterpret_borrow<py::object>(delete_original);
  w.dry = py::reinterpret_borrow<py::object>(dry_run);
  w.sizes = py::dict();
  w.lpath = os_path.attr("join")(w.root, py::str(kLedger.data(), kLedger.size()));
}

py::object candidates(py::handle self) {
  return py::module_::import("qz7_watch").attr("_Candidates")(self);
}

void bind_candidates(py::module_& m) {
  py::class_<Candidates>(m, "_Candidates", "The candidate files of one pass, found as the caller advances.")
      .def(py::init<py::object>(), py::arg("watcher"))
      .def("__iter__", [](py::object it) { return it; })
      .def("__next__", &Candidates::next);
}

py::list scan_once(py::handle self) {
  Watcher& w = self.cast<Watcher&>();
  // A ledger that is a link (or no file) is refused before any file is touched.
  refuse_odd_ledger(self);
  w.taken_names.clear();
  py::list paths(self.attr("candidates")());
  // Then the files whose archive's name was taken, for the step to decide by what the
  // archive holds.
  std::vector<py::str> taken;
  taken.swap(w.taken_names);
  for (const py::str& p : taken) paths.append(p);
  py::list done;
  py::object failed = self.attr("_failed");
  failed.attr("clear")();
  py::object tier_fn = self.attr("tier");
  w.in_pass = true;
  // The originals staged on the way are finished however the pass ends.
  struct PassEnd {
    py::handle self;
    Watcher& w;
    py::list* done;
    bool finished = false;
    void finish() {
      finished = true;
      w.in_pass = false;
      py::list kept = finish_staged(self);
      for (py::handle r : kept)
        if (done->contains(r)) done->attr("remove")(r);
    }
    ~PassEnd() {
      if (finished) return;
      try {
        finish();
      } catch (...) {
      }
    }
  } end{self, w, &done};
  for (py::handle p : paths) {
    try {
      py::object r = tier_fn(p);
      if (truthy(r)) done.append(r);
    } catch (py::error_already_set& e) {
      // One file that cannot be tiered (unreadable, vanished, a codec error) does not
      // stop the pass: no ledger entry, and the next file follows.
      if (!e.matches(PyExc_Exception)) throw;
      py::str reason =
          e.matches(PyExc_MemoryError) ? py::str(not_enough_memory("tier", p)) : py::str(failure_text(e));
      print_line(concat({py::str("  !! error tiering "), p, py::str(": "), reason}));
      failed.attr("append")(p);
    }
  }
  end.finish();
  return done;
}

void run(py::handle self, py::handle interval) {
  const double older = self.attr("older").cast<double>();
  const char* mode = truthy(self.attr("dry"))               ? "DRY RUN"
                     : truthy(self.attr("delete")) ? "delete-original"
                                                            : "keep originals";
  print_line(concat({py::str("qz7_watch: "), self.attr("root"), py::str(" (older than "), py::str(fixed(older, 0)),
              py::str("s, every "), py::str(interval), py::str("s, "), py::str(mode), py::str(")")}));
  py::object sleep = py::module_::import("time").attr("sleep");
  while (true) {
    py::list done = self.attr("scan_once")();
    if (!done.empty()) {
      py::object tot_in = py::int_(0), tot_out = py::int_(0);
      for (py::handle r : done) {
        tot_in = tot_in + r["in_bytes"];
        tot_out = tot_out + r["out_bytes"];
      }
      print_line(concat({py::str("  scan: tiered "), py::str(py::int_(done.size())), py::str(" file(s), "),
                  py::str(group(tot_in.cast<long long>())), py::str(" -> "), py::str(group(tot_out.cast<long long>())),
                  py::str(" B")}));
    }
    sleep(interval);
  }
}

}  // namespace qz7::py::watch
