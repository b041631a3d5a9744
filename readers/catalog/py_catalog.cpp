#include "readers/catalog/py_catalog.h"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "framework/pushdown/predicates.h"
#include "framework/pushdown/py_predicates.h"
#include "framework/pybridge/ints.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/text.h"
#include "framework/support/errors.h"
#include "readers/catalog/catalog_files.h"
#include "readers/common/py_readers.h"
#include "readers/common/verbatim_records.h"

namespace qz7::readers::py {

using pushdown::Num;

namespace {

py::object module_attr(const char* name) { return py::module_::import("qz7_catalog").attr(name); }

py::object item(py::handle mapping, const char* key) {
  return py::reinterpret_borrow<py::object>(mapping)[py::str(key)];
}

bool less(py::handle a, py::handle b) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::object add(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }

// A reader of the file at path.
py::object range_reader(py::handle path) { return module_attr("RangeReader")(path); }

// A reader, closed however the block holding it ends (on success through close(), so
// that its errors are seen).
class OpenReader {
 public:
  explicit OpenReader(py::object reader) : reader_(std::move(reader)) {}
  OpenReader(const OpenReader&) = delete;
  OpenReader& operator=(const OpenReader&) = delete;
  ~OpenReader() {
    if (!reader_) return;
    try {
      reader_.attr("close")();
    } catch (py::error_already_set&) {
      // The error that ends the block is the one to report.
    }
  }
  py::object& get() { return reader_; }
  void close() {
    py::object r = std::move(reader_);
    r.attr("close")();
  }

 private:
  py::object reader_;
};

// What identifies a file's state: (size, modification time in nanoseconds).
py::object stamp_of(py::handle path) {
  py::object st = py::module_::import("os").attr("stat")(path);
  return py::make_tuple(st.attr("st_size"), st.attr("st_mtime_ns"));
}

bool is_nan(py::handle v) { return PyFloat_Check(v.ptr()) && std::isnan(PyFloat_AS_DOUBLE(v.ptr())); }

// The smallest and largest of the values at positions first, first + step, ... (count
// of them), as min() and max() pick them: the first of equals, a later value only
// when strictly smaller (larger). nullopt when a zone's extreme is NaN (a block whose
// first cell is NaN), which bounds none of its numbers.
std::optional<std::pair<py::object, py::object>> min_max(py::handle list, size_t first, size_t step, size_t count) {
  py::object lo, hi;
  for (size_t g = 0; g < count; ++g) {
    py::object e = py::reinterpret_borrow<py::object>(list)[py::int_(first + g * step)];
    py::object zmin = e[py::int_(2)], zmax = e[py::int_(3)];
    if (is_nan(zmin) || is_nan(zmax)) return std::nullopt;
    if (g == 0) {
      lo = zmin, hi = zmax;
      continue;
    }
    if (less(zmin, lo)) lo = zmin;
    if (less(hi, zmax)) hi = zmax;
  }
  return std::pair{lo, hi};
}

// What a catalogue keeps of a file beside its entry.
struct FileNotes {
  py::object stamp;         // the state it was catalogued in (stamp_of)
  py::object not_searched;  // its rows stored verbatim that no scan answers
  py::object unchecked;     // what of it no checksum covers
  // With lines_are_rows: whether it holds lines that are no structured row, whose
  // fields its bounds do not cover.
  bool beyond_bounds = false;
};

// The catalogue entry of the file at path, and in notes the number of its rows stored
// verbatim that no scan answers (with lines_are_rows: its lines that no scan answers)
// and what no checksum covers. The reader's errors (NotQueryable among them)
// propagate; the reader is closed in every case.
py::dict catalogue(py::handle path, FileNotes& notes, bool lines_are_rows) {
  OpenReader open(range_reader(path));
  py::object& r = open.get();
  notes.not_searched = r.attr(lines_are_rows ? "_lines_not_searched" : "_not_searched");
  notes.beyond_bounds = lines_are_rows && qz7::py::truthy(r.attr("_verbatim_lines"));
  notes.unchecked = r.attr("_unchecked");
  py::object m = r.attr("_meta");
  py::object ncols_obj = item(m, "ncols"), coltypes = item(m, "coltypes");
  const Kind k = py::str(r.attr("kind")).equal(py::str("qjson")) ? Kind::qjson : Kind::qcolumnar;
  py::object rows = data_rows(k, m, r.attr("_streams"));
  py::object names = r.attr("column_names")();
  // NDJSON records kept verbatim are rows with the columns of their keys, whose values
  // no zone map bounds: such a file has their columns and no bounds.
  const bool records = k == Kind::qjson && !equals(rows, structured_rows(m));
  if (records) {
    ncols_obj = py::int_(py::len(names));
    py::list types;
    for (size_t c = 0; c < py::len(names); ++c) types.append(r.attr("coltype")(c));
    coltypes = types;
  }
  const size_t ncols = static_cast<size_t>(qz7::py::clamp_int(ncols_obj));
  const size_t nrg = static_cast<size_t>(qz7::py::clamp_int(item(m, "nrg")));
  py::object index = r.attr("_entries");
  py::object t_int = module_attr("T_INT"), t_dec = module_attr("T_DEC");
  py::dict bounds;
  for (size_t c = 0; c < ncols && !records; ++c) {
    py::object t = coltypes[py::int_(c)];
    if (!equals(t, t_int) && !equals(t, t_dec)) continue;
    if (nrg == 0) continue;
    if (py::reinterpret_borrow<py::object>(index)[py::int_(c)][py::int_(2)].is_none()) continue;
    if (const auto lo_hi = min_max(index, c, ncols, nrg))
      bounds[py::int_(c)] = py::make_tuple(lo_hi->first, lo_hi->second);
  }
  py::dict e;
  e["path"] = path;
  e["kind"] = r.attr("kind");
  e["ncols"] = ncols_obj;
  e["names"] = names;
  e["coltypes"] = py::list(coltypes);
  e["rows"] = rows;
  e["bounds"] = bounds;
  e["size"] = r.attr("file_size");
  open.close();
  return e;
}

// The paths a text names: the *.qz7 files of a folder, or a pattern's matches,
// sorted by code point.
py::list pattern_paths(py::handle text) {
  py::module_ os = py::module_::import("os");
  py::object pattern = py::reinterpret_borrow<py::object>(text);
  if (qz7::py::truthy(os.attr("path").attr("isdir")(text))) pattern = os.attr("path").attr("join")(text, "*.qz7");
  std::vector<std::string> found = glob_paths(qz7::py::fs_path(pattern));
  py::list out;
  for (const std::string& p : found)
    out.append(steal(PyUnicode_DecodeFSDefaultAndSize(p.data(), static_cast<Py_ssize_t>(p.size()))));
  out.attr("sort")();
  return out;
}

// A predicate value as pruning compares it: integers and integer texts exactly, other
// values as the doubles _num gives; nullopt when it reads as no number.
std::optional<Num> predicate_value(py::handle x) {
  if (PyLong_Check(x.ptr())) return pushdown::py::num_from(x);
  if (PyUnicode_Check(x.ptr())) {
    py::object text = py::reinterpret_borrow<py::object>(x);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(x.ptr());
    if (n >= 2 && PyUnicode_READ_CHAR(x.ptr(), 0) == '"') text = steal(PyUnicode_Substring(x.ptr(), 1, n - 1));
    if (PyObject* v = PyLong_FromUnicodeObject(text.ptr(), 10)) return pushdown::py::num_from(steal(v));
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
    PyErr_Clear();
  }
  py::object v = catalog_num(x);
  if (v.is_none()) return std::nullopt;
  return Num::of_real(PyFloat_AS_DOUBLE(v.ptr()));
}

// The bounds of a column's values in a file, when the entry holds numeric ones.
struct ColumnBounds {
  Num lo, hi;
  bool maybe_nan = false;  // a decimal column, whose NaN cells no bound covers
  // Whether no value within them lies in [a, b] (the engine's order of numbers).
  bool misses(const Num& a, const Num& b) const { return pushdown::zone_misses(lo, hi, maybe_nan, a, b); }
};

// The bounds of a column, when the entry holds numeric ones. A decimal column's bounds
// are the nearest doubles of its extremes, which an exact value (an integer past 2^53)
// may lie up to half a step beyond: they count one step wider; its cells may be NaN
// beyond them.
std::optional<ColumnBounds> column_bounds_of(py::handle e, py::handle idx) {
  py::object b = item(e, "bounds").attr("get")(idx);
  if (b.is_none()) return std::nullopt;
  py::object lo = b[py::int_(0)], hi = b[py::int_(1)];
  auto numeric = [](py::handle v) { return PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()); };
  if (!numeric(lo) || !numeric(hi) || is_nan(lo) || is_nan(hi)) return std::nullopt;
  auto bound = [](py::handle v, double outward) {
    if (PyFloat_Check(v.ptr())) return Num::of_real(std::nextafter(PyFloat_AS_DOUBLE(v.ptr()), outward));
    return pushdown::py::num_from(v);
  };
  return ColumnBounds{bound(lo, -HUGE_VAL), bound(hi, HUGE_VAL), PyFloat_Check(lo.ptr()) || PyFloat_Check(hi.ptr())};
}

bool sequence(py::handle p) { return PyTuple_Check(p.ptr()) || PyList_Check(p.ptr()); }

py::object element(py::handle p, Py_ssize_t i) { return steal(PySequence_GetItem(p.ptr(), i)); }

bool compares(py::handle a, const char* text, int op) {
  const int r = PyObject_RichCompareBool(a.ptr(), py::str(text).ptr(), op);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

class QZ7Catalog {
 public:
  QZ7Catalog(py::handle files, bool lines_are_rows, bool skip_not_queryable);

  py::list entries;

  py::object idx(py::handle e, py::handle col) const;
  bool file_can_match(py::handle e, py::handle where) const;
  py::tuple scan(py::handle where, py::handle select, py::handle open_file);
  py::dict schema() const;

 private:
  // Whether a scan with where reads entry i: its bounds decide, but with
  // lines_are_rows not for a file holding lines of other shapes.
  bool reads(size_t i, py::handle where) const;

  // By position in entries.
  std::vector<FileNotes> notes_;
  bool lines_are_rows_;
};

QZ7Catalog::QZ7Catalog(py::handle files, bool lines_are_rows, bool skip_not_queryable)
    : lines_are_rows_(lines_are_rows) {
  py::object paths = PyUnicode_Check(files.ptr()) ? py::object(pattern_paths(files))
                                                  : py::reinterpret_borrow<py::object>(files);
  py::object not_queryable = module_attr("NotQueryable");
  for (py::handle path : py::iter(paths)) {
    FileNotes notes;
    notes.stamp = stamp_of(path);
    try {
      open_archive([&] { entries.append(catalogue(path, notes, lines_are_rows_)); });
    } catch (py::error_already_set& e) {
      if (skip_not_queryable && e.matches(not_queryable)) continue;
      throw;
    }
    notes_.push_back(std::move(notes));
  }
}

py::object QZ7Catalog::idx(py::handle e, py::handle col) const {
  if (PyLong_Check(col.ptr())) return py::reinterpret_borrow<py::object>(col);
  py::str text = reference_text(col);
  if (py::object k = digit_reference(text)) return k;
  py::object names = py::reinterpret_borrow<py::object>(e).attr("get")("names");
  if (!names.is_none()) {
    const bool paths = py::reinterpret_borrow<py::object>(e).attr("get")("kind").equal(py::str("qjson"));
    const Py_ssize_t at = name_position(py::list(names), col, paths);
    if (at >= 0) return py::int_(at);
  }
  // The alias of the range reader: c or C and a column number below the column count.
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
  const Py_UCS4 first = n >= 2 ? PyUnicode_READ_CHAR(text.ptr(), 0) : 0;
  if (first != 'c' && first != 'C') return py::none();
  for (Py_ssize_t i = 1; i < n; ++i)
    if (!Py_UNICODE_ISDIGIT(PyUnicode_READ_CHAR(text.ptr(), i))) return py::none();
  py::object k = steal(PyLong_FromUnicodeObject(steal(PyUnicode_Substring(text.ptr(), 1, n)).ptr(), 10));
  if (less(k, item(e, "ncols"))) return k;
  return py::none();
}

bool QZ7Catalog::file_can_match(py::handle e, py::handle where) const {
  if (where.is_none() || !qz7::py::truthy(where)) return true;
  for (py::handle kv : py::reinterpret_borrow<py::object>(where).attr("items")()) {
    py::object col = kv[py::int_(0)], p = kv[py::int_(1)];
    py::object k = idx(e, col);
    if (k.is_none()) return false;
    if (!sequence(p)) continue;
    const Py_ssize_t len = PySequence_Size(p.ptr());
    if (len < 0) throw py::error_already_set();
    if (len == 2 && compares(element(p, 0), "=", Py_NE)) {
      const std::optional<Num> lo = predicate_value(element(p, 0)), hi = predicate_value(element(p, 1));
      const auto b = column_bounds_of(e, k);
      if (b && lo && hi && b->misses(*lo, *hi)) return false;
    } else if (compares(element(p, 0), "=", Py_EQ)) {
      const std::optional<Num> v = predicate_value(element(p, 1));
      const auto b = column_bounds_of(e, k);
      if (b && v && b->misses(*v, *v)) return false;
    }
  }
  return true;
}

bool QZ7Catalog::reads(size_t i, py::handle where) const {
  py::object e = entries[i];
  if (!lines_are_rows_ || i >= notes_.size() || !notes_[i].beyond_bounds) return file_can_match(e, where);
  // Its other lines hold fields the bounds do not cover: only a column it cannot name
  // rules it out.
  if (where.is_none() || !qz7::py::truthy(where)) return true;
  for (py::handle col : py::reinterpret_borrow<py::object>(where))
    if (idx(e, col).is_none()) return false;
  return true;
}

py::tuple QZ7Catalog::scan(py::handle where, py::handle select, py::handle open_file) {
  py::list rows;
  py::object scanned = py::int_(0), skipped = py::int_(0), bytes_read = py::int_(0), matched = py::int_(0),
             not_searched = py::int_(0);
  std::string unchecked;
  for (size_t i = 0; i < entries.size(); ++i) {
    py::object e = entries[i];
    if (i < notes_.size() && open_file.is_none()) {
      // A file changed since it was catalogued is catalogued again before its bounds count.
      py::object path = item(e, "path");
      py::object stamp = stamp_of(path);
      if (!equals(stamp, notes_[i].stamp)) {
        e = catalogue(path, notes_[i], lines_are_rows_);
        entries[i] = e;
        notes_[i].stamp = stamp;
      }
    }
    if (i < notes_.size()) {
      // Rows stored verbatim are not searched, in a file skipped by its bounds too.
      not_searched = add(not_searched, notes_[i].not_searched);
      // A file skipped by its bounds is answered from its index as well.
      if (qz7::py::truthy(notes_[i].unchecked))
        unchecked += (unchecked.empty() ? "" : ", ") + qz7::py::text_of(notes_[i].unchecked) + " of " +
                     qz7::py::text_of(item(e, "path"));
    }
    if (!reads(i, where)) {
      skipped = add(skipped, py::int_(1));
      continue;
    }
    OpenReader open(open_file.is_none() ? range_reader(item(e, "path"))
                                        : py::reinterpret_borrow<py::object>(open_file)(i));
    py::tuple result = open.get().attr(lines_are_rows_ ? "_scan_lines" : "scan")(where, select);
    open.close();
    py::object file_stats = result[1];
    rows.attr("extend")(result[0]);
    scanned = add(scanned, py::int_(1));
    bytes_read = add(bytes_read, item(file_stats, "file_bytes_read"));
    matched = add(matched, item(file_stats, "matched"));
  }
  py::object total_size = py::int_(0);
  for (py::handle e : entries) total_size = add(total_size, item(e, "size"));
  py::dict stats;
  stats["files_total"] = py::int_(entries.size());
  stats["files_scanned"] = scanned;
  stats["files_skipped"] = skipped;
  stats["file_bytes_read"] = bytes_read;
  stats["total_size"] = total_size;
  stats["matched"] = matched;
  // Records that no scan can read as rows refuse the answer, naming how many, also
  // where their file was skipped by its bounds; the lines of a table's segments are
  // counted for its scan to refuse.
  if (qz7::py::truthy(not_searched) && !lines_are_rows_)
    throw ValueError(readers::unread_records_message(qz7::py::u128_from_int(not_searched)));
  if (qz7::py::truthy(not_searched)) stats["not_searched"] = not_searched;
  if (!unchecked.empty()) stats["unchecked"] = qz7::py::utf8_str(unchecked);
  return py::make_tuple(rows, stats);
}

py::dict QZ7Catalog::schema() const {
  py::dict out;
  if (entries.empty()) return out;
  py::object first = entries[0];
  out["files"] = py::int_(entries.size());
  out["kind"] = item(first, "kind");
  out["columns"] = item(first, "ncols");
  out["names"] = item(first, "names");
  py::object rows = py::int_(0);
  for (py::handle e : entries) rows = add(rows, item(e, "rows"));
  out["total_rows"] = rows;
  return out;
}

}  // namespace

py::object catalog_num(py::handle x) {
  py::object v = py::reinterpret_borrow<py::object>(x);
  if (PyUnicode_Check(x.ptr())) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(x.ptr());
    if (n >= 2 && PyUnicode_READ_CHAR(x.ptr(), 0) == '"') v = steal(PyUnicode_Substring(x.ptr(), 1, n - 1));
  }
  if (PyObject* f = PyNumber_Float(v.ptr())) return py::reinterpret_steal<py::object>(f);
  if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError) &&
      !PyErr_ExceptionMatches(PyExc_OverflowError))
    throw py::error_already_set();
  PyErr_Clear();
  return py::none();
}

void bind_catalog(py::module_& m) {
  py::class_<QZ7Catalog>(m, "QZ7Catalog", py::dynamic_attr(),
                         "Many queryable archives scanned as one table, whole files skipped by their zone-map "
                         "bounds before they are opened.")
      .def(py::init<py::handle, bool, bool>(), py::arg("files"), py::kw_only(), py::arg("lines_are_rows") = false,
           py::arg("skip_not_queryable") = true,
           "files: a list of paths, a folder (its *.qz7 files) or a pattern. lines_are_rows: every stored line of a "
           "file is a row, a first line it records as its header row too, and a line of another number of fields "
           "with the fields it has (the segments of an appendable table); a file holding such lines is read "
           "whatever its bounds, which do not cover them. "
           "skip_not_queryable: a file that is not a queryable container is left out; when false it is an error "
           "(NotQueryable naming it), as for the parts of a table.")
      .def_readonly("entries", &QZ7Catalog::entries)
      .def("_idx", &QZ7Catalog::idx, py::arg("e"), py::arg("col"),
           "The column index a reference names in the file of entry e, or None.")
      .def("_file_can_match", &QZ7Catalog::file_can_match, py::arg("e"), py::arg("where"),
           "False when the bounds of entry e rule out every row matching where.")
      .def("scan", &QZ7Catalog::scan, py::arg("where") = py::none(), py::arg("select") = py::none(),
           py::kw_only(), py::arg("open_file") = py::none(),
           "(rows, stats): the rows of every file that can match where, file after file; stats count files. "
           "ValueError naming how many when files hold records that cannot be read as rows (also a file its "
           "bounds rule out); with lines_are_rows, not_searched counts the lines no scan reads (no key when "
           "none). "
           "open_file: called as open_file(i) for each file the scan reads rows from (i its place in entries), "
           "it gives the reader (a RangeReader) to read them from; the entries are then taken as catalogued, a "
           "file changed since is not catalogued again (whoever opens the files holds them to what was "
           "catalogued).")
      .def("schema", &QZ7Catalog::schema, "{files, kind, columns, names, total_rows} of the set (kind, columns "
                                          "and names of the first file); empty without files.");
}

}  // namespace qz7::readers::py
