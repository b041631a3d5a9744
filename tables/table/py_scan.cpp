// Scans of the live segments, extraction into a new archive, and time travel: the
// segment list after any past event, rebuilt from the history and proven against
// its chained digests.
#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "framework/pybridge/io.h"
#include "framework/support/errors.h"
#include "tables/table/py_table.h"
#include "tables/table/segment_files.h"
#include "tables/table/segment_names.h"

namespace qz7::py::table {

using namespace pybind11::literals;
namespace tb = qz7::table;

namespace {

// A catalogue scan of segments: every line of a batch is a row, a first line that a
// segment records as its header row included (segments written before tables asked
// for none); the rows stored verbatim are counted in "not_searched". A segment that
// does not open as a queryable container is an error naming it (NotQueryable), never
// left out.
py::object catalog_scan(py::handle paths, py::handle where, py::handle select) {
  py::object catalog = py::module_::import("qz7_catalog")
                           .attr("QZ7Catalog")(paths, "lines_are_rows"_a = true, "skip_not_queryable"_a = false);
  return catalog.attr("scan")("where"_a = where, "select"_a = select);
}

// stats[to] = stats.pop(from, fallback), the new key last.
void rename_key(py::dict& stats, const char* from, const char* to, py::handle fallback) {
  py::object value = stats.attr("pop")(from, fallback);
  stats[to] = value;
}

// dict(mapping): a new dict, the mapping itself unchanged.
py::dict copy_dict(py::handle mapping) {
  PyObject* d = PyDict_New();
  if (!d) throw py::error_already_set();
  py::dict out = py::reinterpret_steal<py::dict>(d);
  if (PyDict_Merge(d, mapping.ptr(), 1) != 0) throw py::error_already_set();
  return out;
}

// list(iterable): a new list.
py::list new_list(py::handle iterable) {
  PyObject* l = PySequence_List(iterable.ptr());
  if (!l) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(l);
}

bool less(py::handle a, py::handle b) { return compare(a, b, Py_LT); }

[[noreturn]] void raise_index_error(const std::string& message) {
  PyErr_SetString(PyExc_IndexError, message.c_str());
  throw py::error_already_set();
}

// The replay of a history up to an event: live segment names in replay order and the
// digest the history recorded for each name.
struct Replay {
  std::vector<std::string> segs;
  std::map<std::string, std::string> digests;
};

// The file names of the ids of a compact detail ("from=[0, 1, 2]").
std::vector<std::string> compacted_names(std::string_view detail) {
  std::optional<std::string> ids = tb::compacted_ids_text(detail);
  if (!ids) raise_index_error("list index out of range");
  std::vector<std::string> names;
  py::object list = py::module_::import("json").attr("loads")(py::str(*ids));
  for (py::handle id : list) {
    py::int_ index = py::reinterpret_steal<py::int_>(PyNumber_Index(id.ptr()));
    if (!index) throw py::error_already_set();
    // A negative id names no segment the table could hold.
    if (less(index, py::int_(0))) continue;
    names.push_back(std::string(segment_name(index)));
  }
  return names;
}

// Holds each live segment file against the digest its record holds, before any answer
// comes from it: a file copied over a segment (another segment of this table, one of
// another table) is still a valid container, and would answer rows that are not the
// table's. RuntimeError naming the first that differs; the file error of one that is
// missing or cannot be read.
void refuse_unrecorded(py::handle records, py::handle paths) {
  py::list listed = new_list(paths);
  size_t i = 0;
  for (py::handle record : records) {
    if (i == listed.size()) break;
    py::object name = record["file"];
    const std::string path = fs_path(listed[i++]);
    tb::SegmentDigest digest;
    {
      py::gil_scoped_release nogil;
      digest = tb::identified_digest(path);
    }
    if (!py::str(digest.sha256).equal(record["sha256"]))
      raise_runtime_error("segment " + utf8_text(name) + " does not match its recorded digest -- refusing");
  }
}

Replay replay(py::handle events, long long last) {
  Replay r;
  for (long long i = 0; i <= last; ++i) {
    py::object event = events[py::int_(i)];
    py::object detail_obj = event["detail"];
    const std::string detail = utf8_text(detail_obj);
    const std::vector<std::string_view> fields = tb::detail_fields(detail);
    if (fields.size() < 2) raise_index_error("list index out of range");
    const std::string file(fields[0]);
    r.digests[file] = std::string(fields[1]);
    py::object op = event["op"];
    const bool append = op.equal(py::str("append")), compact = !append && op.equal(py::str("compact"));
    if (!append && !compact) continue;
    if (compact) {
      const std::vector<std::string> gone = compacted_names(detail);
      std::erase_if(r.segs, [&gone](const std::string& s) { return std::find(gone.begin(), gone.end(), s) != gone.end(); });
    }
    checked_segment_name(py::str(file));
    r.segs.push_back(file);
  }
  return r;
}

}  // namespace

py::tuple scan(py::object self, py::object where, py::object select) {
  TableRead read(self);
  py::object paths = self.attr("segment_paths")();
  py::tuple result = catalog_scan(paths, where, select);
  // Before any row is answered (after the catalogue, so that a file that is no
  // container at all is named as such).
  refuse_unrecorded(self.attr("manifest")["segments"], paths);
  py::dict stats = copy_dict(result[1]);  // the catalogue's mapping stays as it was
  rename_key(stats, "files_total", "segments_total", py::int_(py::len(self.attr("manifest")["segments"])));
  rename_key(stats, "files_skipped", "segments_skipped", py::int_(0));
  rename_key(stats, "files_scanned", "segments_scanned", py::int_(0));
  return py::make_tuple(result[0], stats);
}

py::dict extract(py::object self, py::object out_qz7, py::object where, py::object select, py::object as_of) {
  // One read: the rows and the names come from the same state of the table.
  TableRead read(self);
  if (PyUnicode_Check(select.ptr()) && py::len(select) > 0) {
    py::list names;
    for (py::handle piece : select.attr("split")(",")) names.append(piece.attr("strip")());
    select = names;
  }
  py::tuple result = as_of.is_none() ? py::tuple(self.attr("scan")(where, select))
                                     : py::tuple(self.attr("scan_as_of")(as_of, where, select));
  py::object rows = result[0], st = result[1];

  // The names of the current first segment, also for a past state; segments without
  // names (batches without a header line) give an extract without a names line.
  py::list header;
  py::list paths = self.attr("segment_paths")();
  if (!paths.empty()) {
    py::object names = py::module_::import("qz7reader").attr("QZ7Reader")(paths[0]).attr("column_names")();
    if (!names.is_none() && py::bool_(names)) header = py::bool_(select) ? new_list(select) : new_list(names);
  }
  py::module_::import("qz7").attr("_extract_rows")(out_qz7, header, rows, "quiet"_a = true);

  py::dict summary;
  summary["out"] = out_qz7;
  summary["rows"] = py::int_(py::len(rows));
  summary["matched"] = st.attr("get")("matched", py::int_(py::len(rows)));
  return summary;
}

py::list segments_as_of(py::object self, py::object event_idx) {
  TableRead read(self);
  if (!self.attr("verify_chain")().cast<bool>())
    raise_runtime_error("event chain verification failed -- history may be tampered");
  py::object events = events_of(self.attr("manifest"));
  const long long count = static_cast<long long>(py::len(events));
  py::int_ index = py::reinterpret_steal<py::int_>(PyNumber_Index(event_idx.ptr()));
  if (!index) throw py::error_already_set();
  if (less(index, py::int_(-1)) || !less(index, py::int_(count)))
    raise_index_error("event_idx out of range (have " + std::to_string(count) + " events)");

  const Replay r = replay(events, index.cast<long long>());
  py::object dir = self.attr("dir");
  std::vector<std::string> files;
  py::list paths;
  for (const std::string& name : r.segs) {
    py::object path = join_path(dir, py::str(name));
    paths.append(path);
    files.push_back(fs_path(path));
  }
  // The segments of that state that are gone, all named at once. A compaction that
  // saved before this read began may still be deleting the segments it replaced: one
  // that goes while it is read is reclaimed too.
  auto refuse_reclaimed = [&] {
    py::list missing;
    for (size_t i = 0; i < files.size(); ++i)
      if (!path_exists(files[i])) missing.append(py::str(r.segs[i]));
    if (missing.empty()) return;
    const std::string message = "time travel to event " + utf8_text(index) +
                                " needs reclaimed segment(s): " + utf8_text(py::repr(missing));
    PyErr_SetString(PyExc_FileNotFoundError, message.c_str());
    throw py::error_already_set();
  };
  refuse_reclaimed();
  for (size_t i = 0; i < r.segs.size(); ++i) {
    tb::SegmentDigest digest;
    try {
      py::gil_scoped_release nogil;
      digest = tb::segment_digest(files[i]);
    } catch (const SysError& e) {
      if (e.err == ENOENT) refuse_reclaimed();
      throw;
    }
    if (digest.sha256 != r.digests.at(r.segs[i]))
      raise_runtime_error("segment " + r.segs[i] + " does not match its chained digest -- refusing");
  }
  return paths;
}

py::tuple scan_as_of(py::object self, py::object event_idx, py::object where, py::object select) {
  TableRead read(self);
  py::object paths = self.attr("segments_as_of")(event_idx);
  py::tuple result;
  try {
    result = catalog_scan(paths, where, select);
  } catch (py::error_already_set& e) {
    // A segment reclaimed while it was read is said as such (segments_as_of).
    if (e.matches(PyExc_FileNotFoundError)) self.attr("segments_as_of")(event_idx);
    throw;
  }
  py::dict stats = copy_dict(result[1]);
  stats["as_of_event"] = event_idx;
  return py::make_tuple(result[0], stats);
}

}  // namespace qz7::py::table
