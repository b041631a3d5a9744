// The active data files of a Delta table: the reader library, or a replay of the log.
#include <string>

#include "coldtier/delta/delta_paths.h"
#include "coldtier/delta/py_delta.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/text.h"
#include "framework/support/errors.h"

namespace qz7::py::delta {

using namespace pybind11::literals;

namespace {

// Delta may clean up commit files that a checkpoint covers, so an add that stood only in one of
// those is not seen by a replay.
constexpr const char* kCheckpointWarning =
    "warning: table has a checkpoint; install 'deltalake' for an authoritative active-file set (the JSON-only "
    "fallback may under-count).";

// os.path.normpath(os.path.abspath(p)).
py::str absolute(py::handle p) {
  py::object ospath = py::module_::import("os").attr("path");
  return ospath.attr("normpath")(ospath.attr("abspath")(p));
}

// The file a log action's path names, as text.
py::str decoded(py::handle path) {
  // The value comes straight from parsed JSON, so it may be a number or null; this is caught
  // before it is used as a path.
  if (!PyUnicode_Check(path.ptr())) throw TypeError("a commit action's path must be text");
  return fs_str(qz7::delta::log_path_to_file(fs_path(path)));
}

// Callers test that the member exists first; a member such as "add": null still ends here as a
// TypeError.
py::dict action_member(py::handle action, const char* name) {
  py::object inner = action[name];
  if (!PyDict_Check(inner.ptr())) throw TypeError(std::string("a commit action's \"") + name + "\" is not an object");
  return py::reinterpret_borrow<py::dict>(inner);
}

// Replays the commit files of the log folder in name order into active (decoded path ->
// the size of its latest add, or None). Warns once of a checkpoint when asked.
void replay(const py::str& table, py::dict& active, bool warn) {
  py::module_ os = py::module_::import("os");
  py::object log_dir = os.attr("path").attr("join")(table, "_delta_log");
  if (!py::bool_(os.attr("path").attr("isdir")(log_dir))) {
    // The exception is built and set as Python's current error, which error_already_set then picks
    // up; recorded_sizes relies on this exact type to tell a missing log from a broken one.
    py::object err = py::reinterpret_borrow<py::object>(PyExc_FileNotFoundError)(
        "not a Delta table (no _delta_log): " + text_of(table));
    PyErr_SetObject(PyExc_FileNotFoundError, err.ptr());
    throw py::error_already_set();
  }
  py::list names = os.attr("listdir")(log_dir);
  // listdir gives no fixed order. Commit names are zero-padded version numbers, so name order is
  // version order, and a remove must be replayed after the add it cancels.
  names.attr("sort")();
  bool checkpoint = false;
  py::list commits;
  for (py::handle n : names) {
    const std::string name = text_of(n);
    if (name.starts_with('.')) continue;
    if (name.ends_with(".checkpoint.parquet")) checkpoint = true;
    if (name.ends_with(".json")) commits.append(n);
  }
  // Printed after the scan, so several checkpoints still give one warning.
  if (checkpoint && warn) print_err(kCheckpointWarning);
  py::object json_loads = py::module_::import("json").attr("loads");
  py::object open = py::module_::import("io").attr("open");
  for (py::handle n : commits) {
    py::object path = os.attr("path").attr("join")(log_dir, n);
    py::object f = open(path, "r", "encoding"_a = "utf-8");
    py::list lines;
    // Reading can fail on bytes that are not UTF-8; the file is closed before the error goes on.
    try {
      lines = f.attr("readlines")();
    } catch (...) {
      f.attr("close")();
      throw;
    }
    f.attr("close")();
    for (py::handle raw : lines) {
      py::object line = raw.attr("strip")();
      if (py::len(line) == 0) continue;
      py::object action = json_loads(line);
      if (!PyDict_Check(action.ptr()))
        throw TypeError("not a commit action (a JSON object): " + text_of(path));
      // Other actions, such as commitInfo, metaData or protocol, do not change the file set and
      // are passed over.
      if (action.contains("add")) {
        py::dict add = action_member(action, "add");
        py::str key = decoded(add["path"]);
        py::object size = add.contains("size") ? py::object(add["size"]) : py::object(py::none());
        // The dict keeps the position of a key that is still there: add a, add b, add a gives a,
        // b. After add a, add b, remove a, add a the order is b, a.
        active[key] = size;  // a path added again keeps its first place
      } else if (action.contains("remove")) {
        py::dict remove = action_member(action, "remove");
        // The None default lets a remove pass when its path is not in the dict, as when the
        // matching add stood in a commit file that is gone.
        active.attr("pop")(decoded(remove["path"]), py::none());
      }
    }
  }
}

// The absolute paths of the keys of a replay, in its order.
py::list paths_of(const py::str& table, const py::dict& active) {
  py::module_ os = py::module_::import("os");
  py::object sep = os.attr("sep");
  py::list out;
  for (auto item : active) {
    // Log paths use "/" on every platform. A path that is already absolute survives the join
    // below, because os.path.join then drops the table folder.
    py::object rel = item.first.attr("replace")("/", sep);
    out.append(absolute(os.attr("path").attr("join")(table, rel)));
  }
  return out;
}

}  // namespace

py::list active_from_log(py::handle table_path) {
  py::str table = absolute(table_path);
  py::dict active;
  replay(table, active, true);
  return paths_of(table, active);
}

py::list active_data_files(py::handle table_path) {
  py::str table = absolute(table_path);
  py::object uris;
  // Both the import and the table read are inside the try, but only an ImportError leads to the
  // replay; an error about the table itself reaches the caller.
  try {
    py::object delta_table = py::module_::import("deltalake").attr("DeltaTable");
    uris = delta_table(table).attr("file_uris")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    return active_from_log(table);
  }
  py::list out;
  for (py::handle uri : uris) {
    if (!PyUnicode_Check(uri.ptr())) throw TypeError("the reader library gave a data file that is not text");
    out.append(absolute(fs_str(qz7::delta::library_uri_to_file(fs_path(uri)))));
  }
  return out;
}

// The keys are built by the same absolute() as the results of active_data_files, so callers can
// look up a path from that list directly.
py::dict recorded_sizes(const std::string& table) {
  py::str t = fs_str(table);
  py::dict active, out;
  try {
    replay(t, active, false);
  } catch (py::error_already_set& e) {
    // Only a missing log means no sizes; a malformed commit still fails the call.
    if (!e.matches(PyExc_FileNotFoundError)) throw;
    return out;
  }
  py::list paths = paths_of(t, active);
  size_t i = 0;
  // paths_of walks the same dict and gives one path per key, so index i pairs each size with its
  // path. An add without a size is left out, and callers then use their own fallback.
  for (auto item : active) {
    if (!item.second.is_none()) out[paths[i]] = item.second;
    ++i;
  }
  return out;
}

}  // namespace qz7::py::delta
