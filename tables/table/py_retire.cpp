// Segment files a table no longer needs: those a compaction replaced, deleted once no
// reader may still read them, and those writers stopped before their save left
// behind. Both are cleared by writers, in their turn, so that no such file stays for
// good and no writer ever waits for a reader.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "framework/pybridge/io.h"
#include "tables/table/history_replay.h"
#include "tables/table/py_event_chain.h"
#include "tables/table/py_table.h"
#include "tables/table/reader_pin.h"
#include "tables/table/segment_files.h"
#include "tables/table/segment_names.h"

namespace qz7::py::table {

namespace tb = qz7::table;

namespace {

// The text of a str member of a mapping; nullopt when the mapping or the member is of
// another kind.
std::optional<std::string> text_member(py::handle mapping, const char* key) {
  if (!PyDict_Check(mapping.ptr())) return std::nullopt;
  py::handle v(PyDict_GetItemString(mapping.ptr(), key));
  if (!v || !PyUnicode_Check(v.ptr())) return std::nullopt;
  return utf8_text(v);
}

// The files the manifest's segment records name.
std::set<std::string> recorded_files(py::handle manifest) {
  std::set<std::string> files;
  for (py::handle record : py::reinterpret_borrow<py::object>(manifest)["segments"])
    if (auto file = text_member(record, "file")) files.insert(*file);
  return files;
}

// A parity byte (0 or 1) member of a pending entry; -1 when it is not one.
int parity_member(py::handle entry, const char* key) {
  py::handle v(PyDict_GetItemString(entry.ptr(), key));
  if (!v || !PyLong_Check(v.ptr()) || PyBool_Check(v.ptr())) return -1;
  const long parity = PyLong_AsLong(v.ptr());
  if (parity == -1 && PyErr_Occurred()) PyErr_Clear();
  return parity == 0 || parity == 1 ? static_cast<int>(parity) : -1;
}

// The bytes whose readers a pending entry waits for (bit 0: byte 0, bit 1: byte 1); 0
// for an entry that is not one this table writes.
unsigned readers_of(py::handle entry) {
  if (!PyDict_Check(entry.ptr())) return 0;
  const int parity = parity_member(entry, "readers");
  if (parity < 0) return 0;
  unsigned mask = 1u << parity;
  if (PyDict_GetItemString(entry.ptr(), "also_readers")) {
    const int also = parity_member(entry, "also_readers");
    if (also < 0) return 0;
    mask |= 1u << also;
  }
  return mask;
}

void say(const std::string& line) { print_err("qz7_table: " + line); }

}  // namespace

namespace {

// Deletes the files of the manifest's pending deletion entries whose readers have all
// finished (never a file a segment record names); returns the entries left, or nullopt
// when none was taken.
std::optional<py::list> delete_unread(py::handle manifest, const std::string& dir) {
  py::handle pending(PyDict_GetItemString(manifest.ptr(), kPendingDeletion));
  if (!pending || !PyList_Check(pending.ptr()) || PyList_GET_SIZE(pending.ptr()) == 0) return std::nullopt;
  bool held[2];
  {
    py::gil_scoped_release nogil;
    held[0] = tb::readers_hold(dir, 0);
    held[1] = tb::readers_hold(dir, 1);
  }
  const std::set<std::string> live = recorded_files(manifest);
  py::list kept;
  bool taken = false;
  for (py::handle entry : py::reinterpret_borrow<py::list>(pending)) {
    const auto file = text_member(entry, "file");
    const unsigned bytes = readers_of(entry);
    // An entry this table did not write is left as it is: nothing is deleted on its word.
    if (!file || !tb::is_segment_file_name(*file) || bytes == 0 || ((bytes & 1) && held[0]) ||
        ((bytes & 2) && held[1])) {
      kept.append(entry);
      continue;
    }
    if (!live.count(*file)) tb::remove_quietly(dir + "/" + *file);
    taken = true;
  }
  if (!taken) return std::nullopt;
  return kept;
}

}  // namespace

bool retire_pending(py::object self) {
  py::object manifest = self.attr("manifest");
  std::optional<py::list> kept = delete_unread(manifest, fs_path(self.attr("dir")));
  if (!kept) return false;
  if (kept->empty())
    manifest.attr("pop")(kPendingDeletion);
  else
    manifest[kPendingDeletion] = *kept;
  drop_unnamed_joined_records(manifest);
  return true;
}

void drop_unnamed_joined_records(py::handle manifest) {
  py::handle joined(PyDict_GetItemString(manifest.ptr(), kJoinedRecords));
  if (!joined || !PyDict_Check(joined.ptr())) return;
  std::set<std::string> named = recorded_files(manifest);
  py::handle pending(PyDict_GetItemString(manifest.ptr(), kPendingDeletion));
  if (pending && PyList_Check(pending.ptr()))
    for (py::handle entry : py::reinterpret_borrow<py::list>(pending))
      if (auto file = text_member(entry, "file")) named.insert(*file);
  py::dict kept;
  for (auto [file, ends] : py::reinterpret_borrow<py::dict>(joined))
    if (PyUnicode_Check(file.ptr()) && named.count(utf8_text(file))) kept[file] = ends;
  if (py::len(kept) == py::len(joined)) return;
  restore_member(manifest, kJoinedRecords, kept.empty() ? py::object(py::none()) : py::object(kept));
}

void delete_unread_pending(py::handle manifest, const std::string& dir) noexcept {
  try {
    delete_unread(manifest, dir);
  } catch (py::error_already_set&) {
    // A later writer deletes them.
  } catch (const std::exception&) {
  }
}

void clear_leftover_segments(py::object self) {
  py::object manifest = self.attr("manifest");
  const std::string dir = fs_path(self.attr("dir"));
  std::set<std::string> named = recorded_files(manifest);
  py::handle pending(PyDict_GetItemString(manifest.ptr(), kPendingDeletion));
  if (pending && PyList_Check(pending.ptr()))
    for (py::handle entry : py::reinterpret_borrow<py::list>(pending))
      if (auto file = text_member(entry, "file")) named.insert(*file);
  std::vector<std::string> found;
  {
    py::gil_scoped_release nogil;
    found = tb::unclaimed_segment_files(dir);
  }
  std::erase_if(found, [&named](const std::string& name) { return named.count(name) > 0; });
  if (found.empty()) return;
  // The files the history names, and of those the ones its compactions replaced (none
  // when it does not replay).
  py::object events = events_of(manifest);
  std::set<std::string> in_history, replaced;
  for (py::handle event : events)
    if (auto detail = text_member(event, "detail")) in_history.insert(std::string(tb::detail_fields(*detail)[0]));
  std::string why;
  if (const auto live = implied_by_history(events, &why)) {
    replaced = in_history;
    for (const tb::ImpliedSegment& s : *live) replaced.erase(s.file);
  }
  bool readers = false;
  {
    py::gil_scoped_release nogil;
    readers = tb::readers_hold(dir, 0) || tb::readers_hold(dir, 1);
  }
  for (const std::string& name : found) {
    const std::string path = dir + "/" + name;
    if (!in_history.count(name)) {
      // No manifest ever named it, so no reader opens it: the segment of a writer
      // stopped before its save, whose rows were never acknowledged.
      tb::remove_quietly(path);
      say("removed " + path + ": no record or event of the table names it");
    } else if (replaced.count(name) && !readers) {
      // Replaced by a compaction that recorded no pending deletion: a reader of an
      // older manifest may hold either byte, so it goes only when none reads at all.
      tb::remove_quietly(path);
      say("removed " + path + ": a compaction replaced it");
    }
    // A file the history holds live that no record names is kept: the manifest and its
    // history disagree, and the file is the evidence.
  }
}

}  // namespace qz7::py::table
