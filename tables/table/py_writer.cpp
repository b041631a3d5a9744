// What the two writers of a table (append, compaction) share: the writer's turn, the
// checks before they touch a file, the batches stopped writers left, putting a
// finished segment under its name, and the save that records it.
//
// A writer builds a segment under a scratch name of its own in the table folder and
// moves it to seg_<id>.qz7 only when it is complete, with a rename that never replaces
// a file: no writer, not even one killed halfway whose child lives on, can put its
// bytes under a name a record holds.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "framework/pybridge/errors.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/text.h"
#include "framework/support/errors.h"
#include "framework/support/file_io.h"
#include "framework/support/scratch_files.h"
#include "tables/table/py_table.h"
#include "tables/table/segment_files.h"

namespace qz7::py::table {

namespace tb = qz7::table;

namespace {

[[noreturn]] void raise_value_error(const std::string& message) {
  PyErr_SetString(PyExc_ValueError, message.c_str());
  throw py::error_already_set();
}

// Refuses a manifest whose records share a file name or an id: an append would add a
// third, a compaction would merge the same rows twice.
void refuse_repeats(py::handle records) {
  py::set files, ids;
  for (py::handle record : records) {
    if (!PyDict_Check(record.ptr())) continue;  // the operations that read it refuse it
    py::handle file(PyDict_GetItemString(record.ptr(), "file"));
    if (file && PyUnicode_Check(file.ptr())) {
      if (files.contains(file))
        raise_value_error("the manifest lists " + utf8_text(file) + " in two segment records; table unchanged");
      files.add(file);
    }
    py::handle id(PyDict_GetItemString(record.ptr(), "id"));
    if (id && PyLong_Check(id.ptr()) && !PyBool_Check(id.ptr())) {
      if (ids.contains(id))
        raise_value_error("the manifest has two segment records with id " + utf8_text(id) + "; table unchanged");
      ids.add(id);
    }
  }
}

// True when a segment record or an event of the manifest names the segment file.
bool manifest_names(py::handle manifest, const std::string& segment) {
  py::str name(segment);
  for (py::handle record : py::reinterpret_borrow<py::object>(manifest)["segments"]) {
    if (!PyDict_Check(record.ptr())) continue;
    py::handle file(PyDict_GetItemString(record.ptr(), "file"));
    if (file && PyUnicode_Check(file.ptr()) && name.equal(file)) return true;
  }
  for (py::handle event : events_of(manifest)) {
    if (!PyDict_Check(event.ptr())) continue;
    py::handle detail(PyDict_GetItemString(event.ptr(), "detail"));
    if (detail && PyUnicode_Check(detail.ptr()) && segment == tb::detail_fields(utf8_text(detail))[0]) return true;
  }
  return false;
}

// A stopped writer's batch, found in the table folder.
struct Stranded {
  tb::BatchName name;
  int64_t mtime_ns = 0;
};

// The batches in dir whose writers no longer run (no one holds their lock), oldest
// first.
std::vector<Stranded> stranded_batches(const std::string& dir) {
  std::vector<Stranded> found;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return found;
  while (const dirent* e = ::readdir(d)) {
    std::optional<tb::BatchName> name = tb::parse_batch_name(e->d_name);
    if (!name) continue;
    const std::string path = dir + "/" + e->d_name;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !work_unlocked(path)) continue;
    found.push_back({*name, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec});
  }
  ::closedir(d);
  std::sort(found.begin(), found.end(), [](const Stranded& a, const Stranded& b) {
    return a.mtime_ns != b.mtime_ns ? a.mtime_ns < b.mtime_ns : a.name.stem < b.name.stem;
  });
  return found;
}

uint64_t lines_of(const std::string& path) {
  try {
    py::gil_scoped_release nogil;
    return tb::count_lines(path);
  } catch (const SysError&) {
    return 0;
  }
}

void say(const std::string& line) { print_err("qz7_table: " + line); }

// True when the manifest file in dir names the segment file (as a record's "file" or
// at the start of an event's detail). Before a writer saves, no text of the manifest
// holds the name of the segment it is adding: its id is above every id there.
bool saved_manifest_names(const std::string& dir, const std::string& segment) {
  std::string text;
  try {
    text = read_file(dir + "/" + kManifest);
  } catch (const SysError&) {
    return false;
  }
  const std::string quoted = "\"" + segment;
  for (size_t at = text.find(quoted); at != std::string::npos; at = text.find(quoted, at + 1)) {
    const size_t next = at + quoted.size();
    if (next < text.size() && (text[next] == '"' || text[next] == ':')) return true;
  }
  return false;
}

}  // namespace

WriterTurn::WriterTurn(py::object self) {
  const std::string dir = fs_path(self.attr("dir"));
  {
    py::gil_scoped_release nogil;
    lock_.emplace(dir, tb::FolderLock::Mode::exclusive, [] {
      py::gil_scoped_acquire gil;
      check_signals();
    });
  }
  reload_if_changed(self);
}

void prepare_write(py::object self) {
  refuse_repeats(self.attr("manifest")["segments"]);
  const std::string dir = fs_path(self.attr("dir"));
  {
    py::gil_scoped_release nogil;
    remove_unlocked_scratch(dir);
  }
  retire_pending(self);
  clear_leftover_segments(self);
  record_missing_zone_digests(self);
}

std::string BatchFile::path() const { return dir + "/" + name.file_name(); }

BatchClaim::~BatchClaim() {
  if (done_ || !batch_ || batch_->name.segment.empty()) return;
  // A save that failed after its rename (syncing the folder) did record the segment:
  // the batch is stored then, and goes.
  if (saved_manifest_names(batch_->dir, batch_->name.segment)) {
    tb::remove_quietly(batch_->path());
    return;
  }
  // Not recorded: the batch waits under its pending name again.
  BatchFile pending = *batch_;
  pending.name.segment.clear();
  ::rename(batch_->path().c_str(), pending.path().c_str());
}

void BatchClaim::claim(const std::string& segment) {
  if (!batch_) return;
  BatchFile named = *batch_;
  named.name.segment = segment;
  if (::rename(batch_->path().c_str(), named.path().c_str()) != 0) throw SysError(errno, batch_->path());
  batch_ = named;
}

void BatchClaim::recorded() {
  done_ = true;
  if (batch_) tb::remove_quietly(batch_->path());
}

std::optional<BatchFile> pending_batch_of(py::handle self, py::handle csv_path) {
  py::object path = py::module_::import("os").attr("fspath")(csv_path);
  const std::string fs = fs_path(path);
  const size_t slash = fs.rfind('/');
  std::optional<tb::BatchName> name = tb::parse_batch_name(slash == std::string::npos ? fs : fs.substr(slash + 1));
  if (!name || !name->segment.empty()) return std::nullopt;
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : fs.substr(0, slash);
  const std::string dir = fs_path(py::reinterpret_borrow<py::object>(self).attr("dir"));
  struct stat a{}, b{};
  if (::stat(folder.c_str(), &a) != 0 || ::stat(dir.c_str(), &b) != 0 || a.st_dev != b.st_dev || a.st_ino != b.st_ino)
    return std::nullopt;
  return BatchFile{dir, *name};
}

void seal_stranded_batches(py::object self) {
  const std::string dir = fs_path(self.attr("dir"));
  std::vector<Stranded> found;
  {
    py::gil_scoped_release nogil;
    found = stranded_batches(dir);
  }
  for (const Stranded& s : found) {
    BatchFile batch{dir, s.name};
    const std::string path = batch.path();
    if (!batch.name.segment.empty()) {
      const uint64_t lines = lines_of(path);
      if (manifest_names(self.attr("manifest"), batch.name.segment)) {
        // Stopped after its save: the lines are stored.
        tb::remove_quietly(path);
        say("removed " + path + ": its " + std::to_string(lines) + " line(s) were already stored in " +
            batch.name.segment);
        continue;
      }
      // Stopped before its save: a segment file it may have put under that name is
      // named by nothing and holds nothing the table recorded.
      tb::remove_quietly(dir + "/" + batch.name.segment);
      BatchFile pending = batch;
      pending.name.segment.clear();
      if (::rename(path.c_str(), pending.path().c_str()) != 0) continue;
      batch = pending;
    }
    const std::string pending_path = batch.path();
    // A writer stopped before it wrote its batch's first byte: nothing to store.
    struct stat st{};
    if (::lstat(pending_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
      tb::remove_quietly(pending_path);
      continue;
    }
    // A line its writer stopped in the middle of is no row: alone, it waits for a live
    // writer to join the rest to it; after complete lines, it moves to a batch of its
    // own first.
    try {
      py::gil_scoped_release nogil;
      const tb::BatchEnd end = tb::batch_end(pending_path);
      if (end == tb::BatchEnd::torn_only) continue;
      if (end == tb::BatchEnd::torn_after_lines) tb::split_torn_tail(dir, batch.name);
    } catch (const SysError& e) {
      say("could not set apart the unfinished last line a stopped writer left in " + pending_path + " (" +
          std::strerror(e.err) + "); kept there for the next writer");
      continue;
    }
    const uint64_t lines = lines_of(pending_path);
    try {
      py::dict record = append_in_turn(self, fs_str(pending_path), batch);
      say("sealed " + std::to_string(lines) + " line(s) a stopped writer left in " + pending_path + " as " +
          utf8_text(record["file"]));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      say("could not seal " + std::to_string(lines) + " line(s) a stopped writer left in " + pending_path + " (" +
          text_of(error_kind_text(e)) + "); kept there for the next writer");
    }
  }
}

void seal_stranded(py::object self) {
  const std::string dir = fs_path(self.attr("dir"));
  bool any;
  {
    py::gil_scoped_release nogil;
    any = !stranded_batches(dir).empty();
  }
  if (!any) return;
  WriterTurn turn(self);
  prepare_write(self);
  seal_stranded_batches(self);
}

Published publish_segment(py::object self, py::object id, const std::string& scratch, BatchClaim* claim) {
  Published p;
  {
    py::gil_scoped_release nogil;
    p.sealed = tb::seal_file(scratch);
  }
  py::object dir = self.attr("dir");
  while (true) {
    p.name = segment_name(id);
    p.path = fs_path(join_path(dir, p.name));
    // A table's manifest is saved before its first segment takes a name, so that
    // segment files without a manifest always mean a lost manifest
    // (refuse_lost_manifest).
    if (!path_exists(fs_path(self.attr("mpath")))) save(self);
    // The batch is named after the segment before the segment has that name: a writer
    // stopped in between leaves a batch that says which file to look for.
    if (claim) claim->claim(utf8_text(p.name));
    bool moved;
    {
      py::gil_scoped_release nogil;
      moved = rename_no_replace(scratch, p.path);
      if (moved) tb::sync_parent_folder(p.path);
    }
    if (moved) break;
    // A file that no record names holds the name (left by an append whose save failed,
    // or put there by hand): it stays as it is, and the segment takes the next id.
    id = self.attr("_next_id")();
  }
  p.id = id;
  return p;
}

void save_recorded(py::object self, const Published& segment, const std::function<void()>& undo) {
  if (!tb::still_sealed(segment.path, segment.sealed)) {
    undo();
    raise_runtime_error("segment " + utf8_text(segment.name) + " changed after it was hashed; not recorded");
  }
  self.attr("_save")();
}

}  // namespace qz7::py::table
