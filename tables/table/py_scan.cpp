// Scans of the live segments, extraction into a new archive, and time travel: the
// segment list after any past event, rebuilt from the history and proven against
// its chained digests.
#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "codecs/qcolumnar/cells.h"
#include "framework/pybridge/ints.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/objects.h"
#include "framework/support/errors.h"
#include "framework/support/sha256.h"
#include "tables/table/py_table.h"
#include "tables/table/segment_files.h"
#include "tables/table/segment_names.h"

namespace qz7::py::table {

using namespace pybind11::literals;
namespace tb = qz7::table;

namespace {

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

// The catalogue of a table's segments, in the order of paths: every line of a batch is
// a row, a first line that a segment records as its header row included (segments
// written before tables asked for none). A segment that does not open as a queryable
// container is an error naming it (NotQueryable), never left out. Opening it reads the
// metadata of each segment, never its blocks.
py::object segment_catalog(py::handle paths) {
  return py::module_::import("qz7_catalog")
      .attr("QZ7Catalog")(paths, "lines_are_rows"_a = true, "skip_not_queryable"_a = false);
}

// A scan of the table's segments through the catalogue, each segment it reads rows
// from held to the digest recorded for it: a file copied over a segment (another
// segment of this table, one of another table) is still a valid container, and would
// answer rows that are not the table's. What is checked is what is read: the catalogue
// reads each such segment through the one descriptor its digest was taken through, so
// a file renamed over the name meanwhile is never read, and the file is held unchanged
// until its rows are read. Only the segments the catalogue reads (those whose bounds
// can match where) are hashed: a point query pays for the segments it answers from, not
// for the table; a file hashed before in this process and unchanged since is not read
// again (identified_digest). The segments the catalogue skips give no row: their
// bounds decided that, and each is held to its recorded size and zone digest, which
// the catalogue read of it (no read of its own).
class SegmentScan {
 public:
  // names[i] and digests[i] are the file name and recorded digest of the catalogue's
  // entry i (the segments in the order the catalogue was given them).
  // joined: the manifest's kJoinedRecords (None when it has none).
  SegmentScan(py::object catalog, std::vector<std::string> names, std::vector<std::string> digests,
              const char* digest_kind, py::object joined)
      : catalog_(std::move(catalog)),
        names_(std::move(names)),
        digests_(std::move(digests)),
        kind_(digest_kind),
        joined_(std::move(joined)),
        opened_(names_.size(), false) {}

  // The catalogue's scan; RuntimeError naming the first segment read whose bytes
  // differ from their record, or that changed before its rows were read; the file
  // error of one that is missing or cannot be read.
  py::tuple run(py::handle where, py::handle select) {
    py::cpp_function open_file([this](size_t i) { return open(i); });
    py::tuple result = catalog_.attr("scan")("where"_a = where, "select"_a = select, "open_file"_a = open_file);
    let_go();
    return result;
  }

  // The segments the scan skipped, each held to its size recorded (sizes[i], None for
  // no sizes) and its zone digest (digests, kZoneDigests), as the catalogue read them.
  // A segment without a zone digest recorded (written before tables kept them) is
  // hashed whole.
  void check_skipped(py::handle sizes, py::handle digests) {
    py::list entries = catalog_.attr("entries");
    for (size_t i = 0; i < entries.size() && i < names_.size(); ++i) {
      if (opened_[i]) continue;
      py::object entry = entries[i];
      if (!sizes.is_none() && !entry["size"].equal(sizes[py::int_(i)])) refuse(i);
      py::object recorded = PyDict_Check(digests.ptr())
                                ? py::reinterpret_borrow<py::object>(digests).attr("get")(py::str(names_[i]))
                                : py::object(py::none());
      if (recorded.is_none()) {
        tb::SegmentDigest digest;
        {
          const std::string path = fs_path(entry["path"]);
          py::gil_scoped_release nogil;
          digest = tb::identified_digest(path);
        }
        if (digest.sha256 != digests_[i]) refuse(i);
        continue;
      }
      if (!zone_digest(entry).equal(recorded)) refuse(i);
    }
  }

 private:
  [[noreturn]] void refuse(size_t i) const {
    raise_runtime_error("segment " + names_[i] + " does not match its " + kind_ + " digest -- refusing");
  }

  // Entry i opened for its rows: the file hashed through its descriptor and held to its
  // record, then handed to a reader through that descriptor.
  py::object open(size_t i) {
    if (i >= names_.size()) raise_runtime_error("the catalogue read a file that is no segment of the table");
    let_go();
    py::object path = catalog_.attr("entries")[py::int_(i)]["path"];
    const std::string path_fs = fs_path(path);
    tb::SegmentDigest digest;
    {
      py::gil_scoped_release nogil;
      held_.emplace(path_fs);
      digest = held_->digest();
    }
    held_index_ = i;
    opened_[i] = true;
    if (digest.sha256 != digests_[i]) refuse(i);
    py::object reader = py::module_::import("qz7_catalog").attr("RangeReader")(path, "fd"_a = held_->fd());
    // A segment whose batches hold records of several lines answers each as one row.
    if (PyDict_Check(joined_.ptr())) {
      py::str name(names_[i]);
      py::handle ends(PyDict_GetItemWithError(joined_.ptr(), name.ptr()));
      if (PyErr_Occurred()) throw py::error_already_set();
      if (ends) {
        batch_ends_of(ends, name);
        reader.attr("_join_records")(ends);
      }
    }
    return reader;
  }

  // The segment opened last, its rows read: RuntimeError when anything wrote to it
  // since it was hashed.
  void let_go() {
    if (!held_) return;
    bool same;
    {
      py::gil_scoped_release nogil;
      same = held_->unchanged();
    }
    held_.reset();
    if (!same) refuse(held_index_);
  }

  py::object catalog_;
  std::vector<std::string> names_, digests_;
  const char* kind_;
  py::object joined_;
  std::vector<bool> opened_;  // by entry: the scan read rows from it
  std::optional<tb::OpenedSegment> held_;
  size_t held_index_ = 0;
};

// The file names and recorded digests of the manifest's segment records, in order.
void recorded_digests(py::handle records, std::vector<std::string>& names, std::vector<std::string>& digests) {
  for (py::handle record : records) {
    names.push_back(utf8_text(record["file"]));
    digests.push_back(utf8_text(record["sha256"]));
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

// Every line of a batch is a row: a scan whose statistics count lines it did not
// answer fails, naming how many, instead of answering fewer rows.
void refuse_unanswered(py::handle stats) {
  py::object missing = py::reinterpret_borrow<py::object>(stats).attr("get")("not_searched", 0);
  if (!qz7::py::truthy(missing)) return;
  raise_runtime_error(utf8_text(missing) + " line(s) of the table's segments could not be read as rows");
}

}  // namespace

py::str zone_digest(py::handle entry) {
  py::object e = py::reinterpret_borrow<py::object>(entry);
  py::object bounds = py::module_::import("builtins").attr("sorted")(e["bounds"].attr("items")());
  py::tuple decided = py::make_tuple(e["kind"], e["ncols"], e["names"], e["coltypes"], bounds, e["rows"], e["size"]);
  const std::string text = utf8_text(py::repr(decided));
  return py::str(digest_hex(qz7::sha256(text)));
}

py::object record_zone_digest(py::handle manifest, py::handle name, const std::string& path) {
  py::list one;
  one.append(fs_str(path));
  py::list entries = segment_catalog(one).attr("entries");
  return set_entry(manifest, kZoneDigests, name, zone_digest(entries[0]));
}

void record_missing_zone_digests(py::object self) {
  py::object manifest = self.attr("manifest");
  py::object digests = get_member(manifest, kZoneDigests, py::none());
  py::object dir = self.attr("dir");
  for (py::handle record : manifest["segments"]) {
    if (!PyDict_Check(record.ptr())) continue;
    py::handle file(PyDict_GetItemString(record.ptr(), "file"));
    py::handle sha(PyDict_GetItemString(record.ptr(), "sha256"));
    if (!file || !sha || !PyUnicode_Check(file.ptr()) || !PyUnicode_Check(sha.ptr())) continue;
    if (PyDict_Check(digests.ptr()) && PyDict_Contains(digests.ptr(), file.ptr()) == 1) continue;
    if (!tb::is_segment_file_name(utf8_text(file))) continue;
    const std::string path = fs_path(join_path(dir, file));
    tb::SegmentDigest digest;
    try {
      py::gil_scoped_release nogil;
      digest = tb::identified_digest(path);
    } catch (const SysError&) {
      continue;  // missing or unreadable: the reads that need it say so
    }
    // Only the file its record names gets a digest; any other is refused by the reads.
    if (!py::str(digest.sha256).equal(sha)) continue;
    try {
      record_zone_digest(manifest, file, path);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;  // not a container the reader opens: no digest
    }
    digests = manifest[kZoneDigests];
  }
}

void restore_member(py::handle manifest, const char* key, py::handle before) {
  py::object m = py::reinterpret_borrow<py::object>(manifest);
  if (before.is_none())
    m.attr("pop")(key, py::none());
  else
    m[key] = before;
}

void restore_zone_digests(py::handle manifest, py::handle before) { restore_member(manifest, kZoneDigests, before); }

qz7::qcolumnar::LineRanges batch_ends_of(py::handle ends, py::handle file) {
  std::optional<qz7::qcolumnar::LineRanges> out = qz7::py::u64_pairs(ends);
  if (!out || !qz7::qcolumnar::well_formed(*out))
    throw py::value_error("the manifest's " + std::string(kJoinedRecords) + " of " + utf8_text(file) +
                          " are no ranges of line numbers");
  return *out;
}

py::object set_entry(py::handle manifest, const char* key, py::handle name, py::handle value) {
  py::object before = get_member(manifest, key, py::none());
  py::dict entries;
  if (PyDict_Check(before.ptr())) entries = py::reinterpret_steal<py::dict>(steal(PyDict_Copy(before.ptr())).release());
  entries[name] = value;
  py::reinterpret_borrow<py::object>(manifest)[key] = entries;
  return before;
}

py::tuple scan(py::object self, py::object where, py::object select) {
  TableRead read(self);
  py::object paths = self.attr("segment_paths")();
  // The catalogue first, so that a file that is no container at all is named as such.
  py::object catalog = segment_catalog(paths);
  std::vector<std::string> names, digests;
  py::object records = self.attr("manifest")["segments"];
  recorded_digests(records, names, digests);
  SegmentScan segments(catalog, std::move(names), std::move(digests), "recorded",
                       get_member(self.attr("manifest"), kJoinedRecords, py::none()));
  py::tuple result = segments.run(where, select);
  py::list sizes;
  for (py::handle record : records) sizes.append(record["bytes"]);
  segments.check_skipped(sizes, get_member(self.attr("manifest"), kZoneDigests, py::none()));
  refuse_unanswered(result[1]);
  py::dict stats = copy_dict(result[1]);  // the catalogue's mapping stays as it was
  rename_key(stats, "files_total", "segments_total", py::int_(py::len(records)));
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
    // Its metadata only: the rest of the table is never read for the names.
    py::object reader = py::module_::import("qz7_catalog").attr("RangeReader")(paths[0]);
    py::object names = reader.attr("column_names")();
    reader.attr("close")();
    if (!names.is_none() && py::bool_(names)) header = py::bool_(select) ? new_list(select) : new_list(names);
  }
  py::module_::import("qz7").attr("_extract_rows")(out_qz7, header, rows, "quiet"_a = true);

  py::dict summary;
  summary["out"] = out_qz7;
  summary["rows"] = py::int_(py::len(rows));
  summary["matched"] = st.attr("get")("matched", py::int_(py::len(rows)));
  return summary;
}

namespace {

// A past state of the table: its live segments after an event, each with the digest
// the history chained for it.
struct PastState {
  py::list paths;
  std::vector<std::string> names, digests, files;
};

// The state after event_idx, proven against the chain, every segment of it still
// there (FileNotFoundError naming those that are gone, all at once); no segment is read.
PastState past_state(py::object self, py::object event_idx) {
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
  PastState state;
  for (const std::string& name : r.segs) {
    py::object path = join_path(dir, py::str(name));
    state.paths.append(path);
    state.files.push_back(fs_path(path));
    state.names.push_back(name);
    state.digests.push_back(r.digests.at(name));
  }
  // The segments of that state that are gone, all named at once. A compaction that
  // saved before this read began may still be deleting the segments it replaced: one
  // that goes while it is read is reclaimed too.
  py::list missing;
  for (size_t i = 0; i < state.files.size(); ++i)
    if (!path_exists(state.files[i])) missing.append(py::str(state.names[i]));
  if (!missing.empty()) {
    const std::string message = "time travel to event " + utf8_text(index) +
                                " needs reclaimed segment(s): " + utf8_text(py::repr(missing));
    PyErr_SetString(PyExc_FileNotFoundError, message.c_str());
    throw py::error_already_set();
  }
  return state;
}

}  // namespace

py::list segments_as_of(py::object self, py::object event_idx) {
  TableRead read(self);
  PastState state = past_state(self, event_idx);
  for (size_t i = 0; i < state.files.size(); ++i) {
    tb::SegmentDigest digest;
    try {
      py::gil_scoped_release nogil;
      digest = tb::segment_digest(state.files[i]);
    } catch (const SysError& e) {
      if (e.err == ENOENT) past_state(self, event_idx);  // says which are gone
      throw;
    }
    if (digest.sha256 != state.digests[i])
      raise_runtime_error("segment " + state.names[i] + " does not match its chained digest -- refusing");
  }
  return state.paths;
}

py::tuple scan_as_of(py::object self, py::object event_idx, py::object where, py::object select) {
  TableRead read(self);
  PastState state = past_state(self, event_idx);
  py::tuple result;
  try {
    py::object catalog = segment_catalog(state.paths);
    SegmentScan segments(catalog, state.names, state.digests, "chained",
                         get_member(self.attr("manifest"), kJoinedRecords, py::none()));
    result = segments.run(where, select);
    try {
      segments.check_skipped(py::none(), get_member(self.attr("manifest"), kZoneDigests, py::none()));
    } catch (const SysError& e) {
      if (e.err == ENOENT) past_state(self, event_idx);  // says which are gone
      throw;
    }
    refuse_unanswered(result[1]);
  } catch (py::error_already_set& e) {
    // A segment reclaimed while it was read is said as such.
    if (e.matches(PyExc_FileNotFoundError)) past_state(self, event_idx);
    throw;
  }
  py::dict stats = copy_dict(result[1]);
  stats["as_of_event"] = event_idx;
  return py::make_tuple(result[0], stats);
}

}  // namespace qz7::py::table
