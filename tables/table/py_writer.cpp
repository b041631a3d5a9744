// What the two writers of a table (append, compaction) share: the checks before they
// touch a file, putting a finished segment under its name, and the save that records it.
//
// A writer builds a segment under a scratch name of its own in the table folder and
// moves it to seg_<id>.qz7 only when it is complete, with a rename that never replaces
// a file: no writer, not even one killed halfway whose child lives on, can put its
// bytes under a name a record holds.
#include <functional>
#include <string>

#include "framework/pybridge/io.h"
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

}  // namespace

void prepare_write(py::object self) {
  refuse_repeats(self.attr("manifest")["segments"]);
  const std::string dir = fs_path(self.attr("dir"));
  py::gil_scoped_release nogil;
  remove_abandoned_scratch(dir);
}

Published publish_segment(py::object self, py::object id, const std::string& scratch) {
  Published p;
  {
    py::gil_scoped_release nogil;
    p.sealed = tb::seal_file(scratch);
  }
  py::object dir = self.attr("dir");
  while (true) {
    p.name = segment_name(id);
    p.path = fs_path(join_path(dir, p.name));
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
