// The table folder, its manifest, segment ids and the event chain; the checks and
// figures that read only the manifest and the segment files.
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "framework/pybridge/io.h"
#include "framework/pybridge/text.h"
#include "framework/support/file_io.h"
#include "framework/support/sha256.h"
#include "framework/support/utf8.h"
#include "tables/table/event_chain.h"
#include "tables/table/manifest_text.h"
#include "tables/table/py_event_chain.h"
#include "tables/table/py_table.h"
#include "tables/table/segment_files.h"
#include "tables/table/segment_names.h"

namespace qz7::py::table {

using namespace pybind11::literals;
namespace tb = qz7::table;

namespace {

bool greater(py::handle a, py::handle b) { return compare(a, b, Py_GT); }
bool not_equal(py::handle a, py::handle b) { return compare(a, b, Py_NE); }

py::object item(py::handle mapping, const char* key) { return py::reinterpret_borrow<py::object>(mapping)[key]; }

// The largest of the ids a manifest has ever handed out, as max() picks it, or None:
// every segment record's "id" and the id in the name each event's detail begins with.
py::object largest_id(py::handle manifest) {
  py::object best = py::none();
  auto offer = [&best](py::handle id) {
    if (best.is_none() || greater(id, best)) best = py::reinterpret_borrow<py::object>(id);
  };
  // The id in a segment file name (an event's detail begins with one), if any.
  auto offer_name = [&offer](py::handle text) {
    if (!PyUnicode_Check(text.ptr())) return;  // names no segment
    const std::string name = utf8_text(text);
    if (auto id = tb::detail_segment_id(name)) offer(steal(PyLong_FromString(std::string(*id).c_str(), nullptr, 10)));
  };
  for (py::handle record : item(manifest, "segments")) {
    offer(item(record, "id"));
    // A record whose file is not seg_<its id> still holds that name.
    if (PyDict_Check(record.ptr())) offer_name(get_member(record, "file", py::none()));
  }
  for (py::handle event : events_of(manifest)) offer_name(item(event, "detail"));
  return best;
}

[[noreturn]] void raise_malformed(const std::string& what, const std::string& path) {
  PyErr_SetString(PyExc_ValueError, ("table manifest " + what + ": " + path).c_str());
  throw py::error_already_set();
}

// The kind of a parsed JSON value, as a message names it.
std::string json_kind(py::handle v) {
  if (PyDict_Check(v.ptr())) return "an object";
  if (PyList_Check(v.ptr())) return "an array";
  if (PyUnicode_Check(v.ptr())) return "a string";
  if (PyBool_Check(v.ptr())) return "a boolean";
  if (PyLong_Check(v.ptr())) return "an integer";
  if (PyFloat_Check(v.ptr())) return "a number";
  if (v.is_none()) return "null";
  return "a " + py::type::handle_of(v).attr("__name__").cast<std::string>();
}

bool is_integer(py::handle v) { return PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr()); }

// A member of a parsed object, or a null handle when it has none.
py::handle member(py::handle object, const char* key) { return PyDict_GetItemString(object.ptr(), key); }

// The members the operations read with a fixed type: "segments" an array of objects
// whose "id", "rows" and "bytes" are integers, "events" an array of objects, "next_id"
// an integer or null. Missing members are left to the operations that need them.
void check_structure(py::handle manifest, const std::string& path) {
  if (!PyDict_Check(manifest.ptr())) raise_malformed("is " + json_kind(manifest) + ", not an object", path);
  auto array_of_objects = [&path](py::handle list, const char* name, const std::string& item) {
    if (!PyList_Check(list.ptr()))
      raise_malformed(std::string("member \"") + name + "\" is " + json_kind(list) + ", not an array", path);
    size_t i = 0;
    for (py::handle v : list) {
      if (!PyDict_Check(v.ptr()))
        raise_malformed(item + " " + std::to_string(i) + " is " + json_kind(v) + ", not an object", path);
      ++i;
    }
  };
  if (py::handle segments = member(manifest, "segments")) {
    array_of_objects(segments, "segments", "segment record");
    size_t i = 0;
    for (py::handle record : segments) {
      for (const char* key : {"id", "rows", "bytes"}) {
        py::handle v = member(record, key);
        if (v && !is_integer(v))
          raise_malformed("segment record " + std::to_string(i) + " member \"" + key + "\" is " + json_kind(v) +
                              ", not an integer",
                          path);
      }
      ++i;
    }
  }
  if (py::handle events = member(manifest, "events")) array_of_objects(events, "events", "event");
  if (py::handle pending = member(manifest, kPendingDeletion))
    array_of_objects(pending, kPendingDeletion, "pending deletion entry");
  py::handle next = member(manifest, "next_id");
  if (next && !next.is_none() && !is_integer(next))
    raise_malformed("member \"next_id\" is " + json_kind(next) + ", not an integer", path);
}

// The manifest parsed from the bytes of its file, or ValueError naming what is wrong
// with it and the file: empty, not UTF-8, nested too deeply, not JSON, or members of
// the wrong kind.
py::object parse_manifest(std::string_view text, const std::string& path) {
  text = without_byte_order_mark(text);  // a byte-order mark an editor added
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) raise_malformed("is empty", path);
  if (!valid_utf8(text)) raise_malformed("is not UTF-8 text", path);
  if (tb::json_nesting_depth(text) > tb::kManifestMaxDepth)
    raise_malformed("nests deeper than " + std::to_string(tb::kManifestMaxDepth) + " levels", path);
  py::object manifest;
  try {
    manifest = py::module_::import("json").attr("loads")(utf8_str_strict(text));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    raise_malformed("is not JSON (" + text_of(e.value()) + ")", path);
  }
  check_structure(manifest, path);
  return manifest;
}

}  // namespace

py::object manifest_from_text(std::string_view text, py::handle mpath) { return parse_manifest(text, text_of(mpath)); }

void refuse_lost_manifest(py::handle self) {
  std::vector<std::string> found;
  {
    const std::string dir = fs_path(self.attr("dir"));
    py::gil_scoped_release nogil;
    found = tb::unclaimed_segment_files(dir);
  }
  if (found.empty()) return;
  const std::string what = "table manifest missing beside " + std::to_string(found.size()) + " segment file(s)";
  py::object err =
      py::reinterpret_borrow<py::object>(PyExc_OSError)(ENOENT, py::str(what), self.attr("mpath"));
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
  throw py::error_already_set();
}

int compaction_parity(py::handle manifest) {
  size_t compactions = 0;
  py::str compact("compact");
  for (py::handle event : events_of(manifest)) {
    if (!PyDict_Check(event.ptr())) continue;
    py::handle op(PyDict_GetItemString(event.ptr(), "op"));
    if (op && compact.equal(op)) ++compactions;
  }
  return static_cast<int>(compactions % 2);
}

size_t compactions_before(py::handle manifest, const std::optional<std::string>& file) {
  size_t compactions = 0, at_file = 0;
  bool found = false;
  py::str compact("compact");
  for (py::handle event : events_of(manifest)) {
    if (!PyDict_Check(event.ptr())) continue;
    if (file) {
      py::handle detail(PyDict_GetItemString(event.ptr(), "detail"));
      if (detail && PyUnicode_Check(detail.ptr())) {
        const std::string text = utf8_text(detail);
        if (text.size() > file->size() && text.compare(0, file->size(), *file) == 0 && text[file->size()] == ':') {
          at_file = compactions;
          found = true;
        }
      }
    }
    py::handle op(PyDict_GetItemString(event.ptr(), "op"));
    if (op && compact.equal(op)) ++compactions;
  }
  // A file the history does not name is taken as named by the oldest manifest.
  if (file) return found ? at_file : 0;
  return compactions;
}

py::object steal(PyObject* p) {
  if (!p) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(p);
}

bool compare(py::handle a, py::handle b, int op) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::dict segment_record(py::handle id, py::handle name, py::handle rows, const tb::SegmentDigest& digest) {
  py::dict record;
  record["id"] = id;
  record["file"] = name;
  record["rows"] = rows;
  record["bytes"] = py::int_(digest.size);
  record["sha256"] = digest.sha256;
  record["added"] = tb::utc_now();
  return record;
}

std::string utf8_text(py::handle obj) {
  py::str s(obj);
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
  if (!p) throw py::error_already_set();
  return std::string(p, static_cast<size_t>(n));
}

py::object get_member(py::handle manifest, const char* key, py::handle fallback) {
  return manifest.attr("get")(key, fallback);
}

py::object events_of(py::handle manifest) { return get_member(manifest, "events", py::list()); }

py::str segment_name(py::handle id) {
  py::object index = steal(PyNumber_Index(id.ptr()));
  if (greater(py::int_(0), index)) throw py::value_error("segment id must not be negative: " + utf8_text(index));
  return py::str(tb::segment_file_name(utf8_text(index)));
}

py::str checked_segment_name(py::handle name) {
  if (PyUnicode_Check(name.ptr())) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(name.ptr(), &n);
    if (p && tb::is_segment_file_name(std::string_view(p, static_cast<size_t>(n))))
      return py::reinterpret_borrow<py::str>(name);
    PyErr_Clear();
  }
  throw py::value_error("not a segment file name: " + utf8_text(py::repr(name)) +
                        " (a table names its segments seg_<id>.qz7, inside the table folder)");
}

py::object join_path(py::handle dir, py::handle name) {
  return py::module_::import("os").attr("path").attr("join")(dir, name);
}

bool path_exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

void raise_runtime_error(const std::string& message) {
  PyErr_SetString(PyExc_RuntimeError, message.c_str());
  throw py::error_already_set();
}

void init(py::object self, py::object directory, py::object row_group) {
  self.attr("dir") = directory;
  py::module_::import("os").attr("makedirs")(directory, "exist_ok"_a = true);
  self.attr("row_group") = row_group;
  self.attr("mpath") = join_path(directory, py::str(kManifest));
  self.attr("manifest") = self.attr("_load")();
}

py::object file_identity(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return py::none();
  auto ns = [](const timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; };
  return py::make_tuple(static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
                        static_cast<long long>(st.st_size), ns(st.st_mtim), ns(st.st_ctim));
}

py::object load(py::object self) {
  const std::string mpath = fs_path(self.attr("mpath"));
  if (path_exists(mpath)) {
    py::object before = file_identity(mpath);
    const std::string text = read_file(mpath);
    py::object manifest = parse_manifest(text, text_of(self.attr("mpath")));
    self.attr(kManifestSeen) = digest_hex(sha256(text));
    // The text is the file's when the file did not change while it was read.
    py::object after = file_identity(mpath);
    self.attr(kManifestIdentity) = !before.is_none() && before.equal(after) ? after : py::none();
    return manifest;
  }
  refuse_lost_manifest(self);
  self.attr(kManifestSeen) = py::none();
  self.attr(kManifestIdentity) = py::none();
  py::dict manifest;
  manifest["created"] = tb::utc_now();
  manifest["segments"] = py::list();
  manifest["events"] = py::list();
  return manifest;
}

void save(py::object self) {
  // Serialised first: a manifest the writer refuses leaves every file untouched.
  const std::string text = utf8_text(py::module_::import("json").attr("dumps")(self.attr("manifest"), "indent"_a = 2));
  const std::string mpath = fs_path(self.attr("mpath"));
  {
    py::gil_scoped_release nogil;
    tb::replace_durably(mpath, text);
  }
  self.attr(kManifestSeen) = digest_hex(sha256(text));
  // Saved in the writer's turn: no other writer replaced it since.
  self.attr(kManifestIdentity) = file_identity(mpath);
}

void reload_if_changed(py::object self) {
  const std::string mpath = fs_path(self.attr("mpath"));
  py::object now = py::none();
  if (path_exists(mpath)) {
    std::string digest;
    {
      py::gil_scoped_release nogil;
      digest = digest_hex(sha256_of_file(mpath).digest);
    }
    now = py::str(digest);
  } else {
    refuse_lost_manifest(self);
  }
  // An object that never recorded what it read (a _load of a subclass) reads again.
  py::object seen = py::getattr(self, kManifestSeen, py::str(""));
  if (!now.equal(seen)) self.attr("manifest") = self.attr("_load")();
}

py::object next_id(py::object self) {
  py::object manifest = self.attr("manifest");
  py::object stored = get_member(manifest, "next_id", py::none());
  py::object largest = largest_id(manifest);
  // Above every id ever handed out, whatever the stored counter says: a counter
  // behind the ids in use would give a new segment the name of a live one.
  py::object value = largest.is_none() ? py::object(py::int_(0)) : steal(PyNumber_Add(largest.ptr(), py::int_(1).ptr()));
  if (!stored.is_none() && !greater(value, stored)) value = stored;
  manifest["next_id"] = steal(PyNumber_Add(value.ptr(), py::int_(1).ptr()));
  return value;
}

void chain(py::object self, py::object op, py::object detail) {
  py::object manifest = self.attr("manifest");
  py::object events = manifest.attr("setdefault")("events", py::list());
  py::object prev = py::len(events) == 0 ? py::object(py::str(tb::kGenesis)) : item(events[py::int_(-1)], "chain");
  events.attr("append")(chain_event(prev, op, detail));
}

bool verify_chain(py::object self) {
  py::object running = py::str(tb::kGenesis);
  for (py::handle event : events_of(self.attr("manifest"))) {
    if (not_equal(item(event, "prev"), running)) return false;
    py::object link = item(event, "chain");
    if (not_equal(link, event_chain_link(running, item(event, "op"), item(event, "detail"), item(event, "at"))))
      return false;
    running = link;
  }
  return true;
}

py::list segment_paths(py::object self) {
  py::object dir = self.attr("dir");
  std::vector<py::str> names;
  for (py::handle record : item(self.attr("manifest"), "segments")) names.push_back(checked_segment_name(item(record, "file")));
  py::list paths;
  for (const py::str& name : names) paths.append(join_path(dir, name));
  return paths;
}

bool verify_immutable(py::object self) {
  TableRead read(self);
  py::object records = item(self.attr("manifest"), "segments");
  py::list paths = segment_paths(self);
  size_t i = 0;
  for (py::handle record : records) {
    const std::string path = fs_path(paths[i++]);
    if (!path_exists(path)) return false;
    tb::SegmentDigest digest;
    {
      py::gil_scoped_release nogil;
      digest = tb::segment_digest(path);
    }
    if (not_equal(py::str(digest.sha256), item(record, "sha256"))) return false;
  }
  return true;
}

py::dict stats(py::object self) {
  TableRead read(self);
  py::object records = item(self.attr("manifest"), "segments");
  py::list paths = segment_paths(self);
  py::object count = py::int_(py::len(records));
  py::object rows = py::int_(0), bytes = py::int_(0);
  py::object reader_of = py::module_::import("qz7_catalog").attr("RangeReader");
  size_t i = 0;
  for (py::handle record : records) {
    // What the segment holds, read from it: its size, and its lines (structured or
    // stored verbatim), as its writer counted the batch's.
    py::object path = paths[i++];
    const std::string path_fs = fs_path(path);
    struct stat st{};
    if (::stat(path_fs.c_str(), &st) != 0) {
      PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
      throw py::error_already_set();
    }
    py::object reader = reader_of(path);
    py::object lines = steal(PyNumber_Add(item(reader.attr("_meta"), "n_struct").ptr(),
                                          reader.attr("_verbatim_lines").ptr()));
    reader.attr("close")();
    py::object size = py::int_(static_cast<uint64_t>(st.st_size));
    auto refuse = [&](const char* what, py::handle held, const char* key) {
      raise_runtime_error("segment " + utf8_text(item(record, "file")) + " holds " + utf8_text(held) + " " + what +
                          "; its record says " + utf8_text(item(record, key)));
    };
    if (not_equal(lines, item(record, "rows"))) refuse("rows", lines, "rows");
    if (not_equal(size, item(record, "bytes"))) refuse("bytes", size, "bytes");
    rows = steal(PyNumber_Add(rows.ptr(), lines.ptr()));
    bytes = steal(PyNumber_Add(bytes.ptr(), size.ptr()));
  }
  py::dict out;
  out["segments"] = count;
  out["rows"] = rows;
  out["bytes"] = bytes;
  return out;
}

}  // namespace qz7::py::table
