// Module qz7_table on Python objects: AppendableTable, a folder of immutable
// queryable segments under a manifest with a hash-chained history.
//
// The table is a plain Python class (instance attributes dir, row_group, mpath and
// manifest; subclassable) whose methods are the C++ functions below. Methods call
// each other through the instance (self._save(), self.scan(...)), as Python methods
// do. The manifest stays a Python dict: other tools read it, and members the table
// does not know keep their values and places.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <string_view>

#include "tables/table/segment_files.h"

namespace qz7::py::table {

namespace py = pybind11;

// The manifest's file name in a table folder.
inline constexpr const char* kManifest = "_manifest.json";

// ---- shared helpers (py_manifest.cpp) ----

// A new reference from the C API; the pending Python error when it is null.
py::object steal(PyObject* p);
// a <op> b by the interpreter's rich comparison (Py_LT, Py_GT, Py_NE, ...).
bool compare(py::handle a, py::handle b, int op);

// manifest.get(key, fallback)
py::object get_member(py::handle manifest, const char* key, py::handle fallback);
// The "events" list of a manifest; an empty list when the member is missing.
py::object events_of(py::handle manifest);
// The file name of a segment id (an integer, not negative), as Python str.
py::str segment_name(py::handle id);
// name when it is a str of the form seg_<digits>.qz7; ValueError otherwise. Every name
// read from a manifest or a history passes here before a file is touched.
py::str checked_segment_name(py::handle name);
// os.path.join(dir, name)
py::object join_path(py::handle dir, py::handle name);
// True when a file-system entry exists at path (os.path.exists).
bool path_exists(const std::string& path);
// Raises RuntimeError(message).
[[noreturn]] void raise_runtime_error(const std::string& message);
// The UTF-8 bytes of str(obj), strict (the interpreter's UnicodeEncodeError otherwise).
std::string utf8_text(py::handle obj);

// A segment record: "id", "file", "rows", "bytes", "sha256", "added" (now), in order.
py::dict segment_record(py::handle id, py::handle name, py::handle rows, const qz7::table::SegmentDigest& digest);

// ---- the writers' steps (py_writer.cpp) ----

// Before a writer (append, compaction) touches any file: refuses (ValueError) a
// manifest whose segment records share a file or an id, and removes the scratch files
// that writers no longer running left in the table folder.
void prepare_write(py::object self);

// A finished segment put under its name.
struct Published {
  py::object id;
  py::str name;
  std::string path;  // the table folder joined with name, for the file system
  qz7::table::SealedFile sealed;
};

// Syncs and hashes the finished segment in the scratch file, then renames it to the
// name of id without replacing anything; a name that is taken (by a file no record
// names) makes it draw the next id with _next_id, until one is free.
Published publish_segment(py::object self, py::object id, const std::string& scratch);

// Saves the manifest that records segment, once the file is proven to be the one that
// was hashed, unchanged; otherwise undo() takes the record and its event back out of
// the manifest in memory and RuntimeError says the segment was not recorded.
void save_recorded(py::object self, const Published& segment, const std::function<void()>& undo);

// ---- methods ----

// Manifest, ids and history (py_manifest.cpp).
void init(py::object self, py::object directory, py::object row_group);
py::object load(py::object self);
void save(py::object self);
py::object next_id(py::object self);
void chain(py::object self, py::object op, py::object detail);
bool verify_chain(py::object self);
bool verify_immutable(py::object self);
py::dict stats(py::object self);
py::list segment_paths(py::object self);

// Appending (py_append.cpp).
py::object append_csv(py::object self, py::object csv_path, py::object header);
py::int_ count_rows(py::handle csv_path);

// Scans, extraction and time travel (py_scan.cpp).
py::tuple scan(py::object self, py::object where, py::object select);
py::dict extract(py::object self, py::object out_qz7, py::object where, py::object select, py::object as_of);
py::list segments_as_of(py::object self, py::object event_idx);
py::tuple scan_as_of(py::object self, py::object event_idx, py::object where, py::object select);

// Compaction (py_compact.cpp).
py::object compact(py::object self, py::object upto);

// The command line's usage line (py_main.cpp).
extern const std::string_view kUsage;

// The command line (py_main.cpp): argv without the program name (None: sys.argv[1:]);
// returns the exit status.
py::int_ main(py::object argv);

// Defines AppendableTable on m.
void add_table_class(py::module_& m);

}  // namespace qz7::py::table
