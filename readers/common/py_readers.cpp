/*
 * Joins the C++ archive readers to Python: it resolves column references, runs scans, describes an
 * archive's schema and turns C++ failures into Python exceptions. A scan follows one path: Python
 * arguments become matchers, a projection and limits while the GIL is held, the GIL is released
 * for the decoding, and it is taken again to build Python rows and statistics. ScanFooter carries
 * the parsed footer, the streams it views and the per-column memos that the column questions
 * share. ScanBatches runs the same path window by window behind a Python iterator.
 */
#include "readers/common/py_readers.h"

#include <sys/stat.h>

#include <cstdio>

#include <algorithm>
#include <vector>

#include "codecs/qjson/layout.h"
#include "framework/container/directory.h"
#include "framework/container/format.h"
#include "framework/container/py_container.h"
#include "framework/pushdown/py_answer.h"
#include "framework/pushdown/py_predicates.h"
#include "framework/pybridge/buffer.h"
#include "framework/pybridge/command_line.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/imports.h"
#include "framework/pybridge/ints.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/text.h"
#include "framework/support/memory.h"
#include "readers/common/blank_rows.h"
#include "readers/common/column_names.h"
#include "readers/common/range_file.h"

namespace qz7::readers::py {

// Looked up in the Python module at each call, so a value changed there counts from the next scan
// on. The lookup needs the GIL.
int64_t decode_workers() {
  return qz7::py::clamp_int(qz7::py::import_name("codec_qcolumnar", "DECODE_WORKERS"));
}

// A negative setting becomes 0 here, since the cast alone would turn -1 into the largest 64-bit
// ceiling. Callers read it before they release the GIL, because it touches Python.
uint64_t max_block_out() {
  const int64_t v = qz7::py::clamp_int(qz7::py::import_name("codec_qcolumnar", "_MAX_BLOCK_OUT"));
  return v < 0 ? 0 : static_cast<uint64_t>(v);
}

namespace {

// What a file that ends inside its head or stream directory is, in a user's terms.
constexpr const char* kCutShort = "damaged archive: cut short";

// Raises QZ7Error(text), with cause as its __cause__ when there is one.
[[noreturn]] void raise_damage(const std::string& text, py::handle cause = py::handle()) {
  PyErr_SetObject(qz7::py::qz7_error_class().ptr(), py::str(text).ptr());
  if (cause) {
    PyObject *type, *value, *trace;
    // The pending error has to be normalized first, because PyException_SetCause needs an
    // exception instance as value. That call steals a reference to the cause, hence the inc_ref,
    // and PyErr_Restore takes back the three references fetched here.
    PyErr_Fetch(&type, &value, &trace);
    PyErr_NormalizeException(&type, &value, &trace);
    PyException_SetCause(value, cause.inc_ref().ptr());
    PyErr_Restore(type, value, trace);
  }
  throw py::error_already_set();
}

// Adds the prefix once: "bad index" becomes "damaged archive: bad index", while a text that
// already starts with "damaged archive" stays as it is.
std::string as_damage(const std::string& what) {
  return what.rfind("damaged archive", 0) == 0 ? what : "damaged archive: " + what;
}

}  // namespace

// Runs open and recasts the failures that mean a broken archive as QZ7Error. The first matching
// clause wins, so the general qz7::Error clause has to stay last, after system errors and
// cancellation, which pass through unchanged.
void open_archive(const std::function<void()>& open) {
  try {
    open();
  } catch (py::error_already_set& e) {
    // These Python errors keep their type: those outside Exception such as KeyboardInterrupt,
    // errors already worded as QZ7Error, operating system and memory errors, and NotQueryable. Any
    // other one, say a KeyError met while parsing, becomes a QZ7Error with the original as its
    // cause.
    if (!e.matches(PyExc_Exception) || e.matches(qz7::py::qz7_error_class().ptr()) || e.matches(PyExc_OSError) ||
        e.matches(PyExc_MemoryError) || e.matches(qz7::py::import_name("qz7reader", "NotQueryable").ptr()))
      throw;
    const std::string text = qz7::py::damage_text(e);
    raise_damage(text, e.value());
  } catch (const container::ContainerError& e) {
    if (e.reason == container::DIRECTORY_DAMAGED) raise_damage(as_damage(e.what()));
    throw;
  } catch (const qz7::SysError&) {
    throw;
  } catch (const container::StreamNameError&) {
    raise_damage("damaged archive: stream directory unreadable");
  } catch (const TruncatedVarint&) {
    raise_damage(kCutShort);
  } catch (const CutShort&) {
    raise_damage(kCutShort);
  } catch (const qz7::MissingStream& e) {
    raise_damage(std::string("damaged archive: no stream '") + e.what() + "'");
  } catch (const qz7::Cancelled&) {
    throw;
  } catch (const qz7::Error& e) {
    raise_damage(as_damage(e.what()));
  }
}

void install_reader_error_translators() {
  qz7::py::install_error_translators();
  qz7::py::install_container_error_translator();
  // Registered last, so tried first.
  py::register_local_exception_translator([](std::exception_ptr p) {
    // What no clause takes, and a ContainerError of another reason that is rethrown below, leaves
    // this translator and is offered to those registered before it. Unlike open_archive, the two
    // cut-short errors keep the Python types EOFError and IndexError here and get the damage text
    // as an added reason.
    try {
      if (p) std::rethrow_exception(p);
    } catch (const TruncatedVarint& e) {
      PyErr_SetString(PyExc_EOFError, e.what());
      qz7::py::add_reason_to_pending(kCutShort);
    } catch (const CutShort& e) {
      PyErr_SetString(PyExc_IndexError, e.what());
      qz7::py::add_reason_to_pending(kCutShort);
    } catch (const container::ContainerError& e) {
      // A stream directory that runs past the file ("stream body out of range", ...) is
      // damage, said as such like every other damaged part of an archive.
      if (e.reason != container::DIRECTORY_DAMAGED) throw;
      PyErr_SetString(qz7::py::qz7_error_class().ptr(), as_damage(e.what()).c_str());
      qz7::py::add_reason_to_pending(e.reason);
    }
  });
}

Kind queryable_kind(py::handle codec_ids, std::string_view head, py::handle path) {
  std::optional<Kind> k;
  // At least five bytes are needed: four of magic, then the codec id. The cast to uint8_t keeps an
  // id of 128 or more from turning negative where char is signed. A short head, another magic and
  // an unknown id all end in the same NotQueryable error.
  if (head.substr(0, 4) == container::MAGIC && head.size() > 4) k = kind_of_id(codec_ids, static_cast<uint8_t>(head[4]));
  if (!k)
    raise_not_queryable(repr_text(path) +
                        " is not a queryable QZ-7 file; re-compress with `qz7 compress qcolumnar ...` (CSV) or "
                        "`qz7 compress qjson ...` (NDJSON)");
  return *k;
}

void raise_not_queryable(const std::string& message) {
  py::object cls = qz7::py::import_name("qz7reader", "NotQueryable");
  PyErr_SetObject(cls.ptr(), py::str(message).ptr());
  throw py::error_already_set();
}

std::string repr_text(py::handle obj) { return qz7::py::text_of(py::repr(obj)); }

// The ids come from the mapping the caller passes and are compared by Python equality, so no id is
// fixed in this code. A mapping that lacks either name can raise from the lookup itself.
std::optional<Kind> kind_of_id(py::handle codec_ids, int id) {
  py::object ids = py::reinterpret_borrow<py::object>(codec_ids);
  py::int_ value(id);
  if (equals(value, ids[py::str("qcolumnar")])) return Kind::qcolumnar;
  if (equals(value, ids[py::str("qjson")])) return Kind::qjson;
  return std::nullopt;
}

// A str, or an instance of a subclass of it, is returned as it is; any other object is taken by
// its str().
py::str reference_text(py::handle col) {
  if (PyUnicode_Check(col.ptr())) return py::reinterpret_borrow<py::str>(col);
  return py::reinterpret_steal<py::str>(steal(PyObject_Str(col.ptr())).release());
}

// Works on any Python mapping, not just a dict. Only a KeyError becomes MissingStream, which
// open_archive words as a missing stream; an error of another type raised by the lookup is passed
// on untouched.
py::object required_stream(py::handle streams, const char* name) {
  PyObject* v = PyObject_GetItem(streams.ptr(), py::str(name).ptr());
  if (!v) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
    throw MissingStream(name);
  }
  return py::reinterpret_steal<py::object>(v);
}

// Takes text made of minus signs followed by digits as an integer: "12" gives 12 and "-3" gives
// -3. It returns a null object for anything else, including "", "-" and forms that int() would
// accept such as "+5" or "1_000", so those can still be looked up as names.
py::object digit_reference(py::handle text) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
  const int kind = PyUnicode_KIND(text.ptr());
  const void* data = PyUnicode_DATA(text.ptr());
  Py_ssize_t i = 0;
  while (i < n && PyUnicode_READ(kind, data, i) == '-') ++i;
  if (i == n) return py::object();
  for (Py_ssize_t k = i; k < n; ++k)
    if (!Py_UNICODE_ISDIGIT(PyUnicode_READ(kind, data, k))) return py::object();
  PyObject* k = PyLong_FromUnicodeObject(text.ptr(), 10);
  if (k) return py::reinterpret_steal<py::object>(k);
  // Only a ValueError means that the text is no number. Another error, such as running out of
  // memory, has to reach the caller as it is.
  if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
  PyErr_Clear();
  // Two minus signs, or digits of other scripts (superscripts) that no index is written in.
  throw py::value_error("column " + repr_text(text) + " is neither a column index nor a column name");
}

namespace {

// The position of the one path in names that text ends after a "." (KeyError naming
// them when several do), or -1 when none does.
Py_ssize_t path_end_position(py::handle names, py::handle text) {
  // Called by name_position once no whole name matched. The "." put before the text makes the
  // match start at a key boundary: "code" finds "o.code" but not "o.barcode".
  if (!PyUnicode_Check(text.ptr())) return -1;
  const py::str end = py::str(".") + py::reinterpret_borrow<py::str>(text);
  const Py_ssize_t n = PyList_GET_SIZE(names.ptr());
  std::vector<Py_ssize_t> bearers;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* name = PyList_GET_ITEM(names.ptr(), i);
    if (!PyUnicode_Check(name)) continue;
    // The last argument, 1, asks for a match at the end of the name. The result is -1 on error, so
    // it is tested before it is used as a truth value.
    const Py_ssize_t hit = PyUnicode_Tailmatch(name, end.ptr(), 0, PY_SSIZE_T_MAX, 1);
    if (hit < 0) throw py::error_already_set();
    if (hit) bearers.push_back(i);
  }
  if (bearers.empty()) return -1;
  if (bearers.size() > 1) {
    std::vector<std::string> paths;
    for (Py_ssize_t i : bearers) paths.push_back(repr_text(PyList_GET_ITEM(names.ptr(), i)));
    PyErr_SetObject(PyExc_KeyError, py::str(ambiguous_path_end_message(repr_text(text), paths)).ptr());
    throw py::error_already_set();
  }
  return bearers[0];
}

}  // namespace

// A whole name wins over a path's end: with the names "code" and "o.code", "code" gives 0 and is
// not ambiguous. A name borne by several columns raises KeyError with their positions, and -1
// means that nothing matched. names must be a list, since the size and item macros do not check.
Py_ssize_t name_position(py::handle names, py::handle text, bool paths) {
  const Py_ssize_t n = PyList_GET_SIZE(names.ptr());
  std::vector<size_t> bearers;
  for (Py_ssize_t i = 0; i < n; ++i)
    if (equals(PyList_GET_ITEM(names.ptr(), i), text)) bearers.push_back(static_cast<size_t>(i));
  if (bearers.empty()) return paths ? path_end_position(names, text) : -1;
  if (bearers.size() > 1) {
    PyErr_SetObject(PyExc_KeyError, py::str(ambiguous_name_message(repr_text(text), bearers)).ptr());
    throw py::error_already_set();
  }
  return static_cast<Py_ssize_t>(bearers[0]);
}

// Reads "c7" or "C7" as column 7. The letter alone, or one followed by anything but digits, as in
// "cost", gives a null object, which the caller takes as no alias. The range is checked by
// resolve_by_names, not here.
py::object column_alias(py::handle text) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
  const Py_UCS4 first = n >= 2 ? PyUnicode_READ_CHAR(text.ptr(), 0) : 0;
  if (first != 'c' && first != 'C') return py::object();
  for (Py_ssize_t i = 1; i < n; ++i)
    if (!Py_UNICODE_ISDIGIT(PyUnicode_READ_CHAR(text.ptr(), i))) return py::object();
  py::object rest = steal(PyUnicode_Substring(text.ptr(), 1, n));
  if (PyObject* number = PyLong_FromUnicodeObject(rest.ptr(), 10)) return py::reinterpret_steal<py::object>(number);
  if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
  PyErr_Clear();
  throw py::value_error("column " + repr_text(text) + " is neither a column index nor a column name");
}

// The order of the steps decides what a reference means. Digits are read before names, so "7" is
// an index even when a column is named "7"; names come before aliases, so a column really named
// "c1" is found by its name. Integers and digit texts are returned without a range check, which is
// left to the caller.
py::object resolve_by_names(py::handle col, py::handle names_arg, uint64_t ncols, bool paths) {
  if (PyLong_Check(col.ptr())) return py::reinterpret_borrow<py::object>(col);
  py::str text = reference_text(col);
  if (py::object k = digit_reference(text)) return k;
  py::list names = names_arg.is_none() ? py::list() : py::list(py::reinterpret_borrow<py::object>(names_arg));
  const Py_ssize_t at = name_position(names, text, paths);
  if (at >= 0) return py::int_(at);
  if (py::object k = column_alias(text)) {
    // Compared as Python integers, so an alias with many digits cannot overflow. With three
    // columns "c2" gives 2, while "c3" falls through to the unknown column error.
    const int below = PyObject_RichCompareBool(k.ptr(), py::int_(ncols).ptr(), Py_LT);
    if (below < 0) throw py::error_already_set();
    if (below) return k;
  }
  std::string msg = "unknown column/field " + repr_text(col) + "; available: " +
                    (names.empty() ? std::string("use integer indices") : repr_text(names));
  PyErr_SetObject(PyExc_KeyError, py::str(msg).ptr());
  throw py::error_already_set();
}

// Stricter than indexing a Python list: a negative index is refused instead of counting from the
// end. With no columns each index is refused. Callers run it before releasing the GIL, because it
// reads a Python object and can raise.
size_t column_index(py::handle col, size_t ncols) {
  if (!PyLong_Check(col.ptr())) {
    PyErr_Format(PyExc_TypeError, "list indices must be integers or slices, not %.200s", Py_TYPE(col.ptr())->tp_name);
    throw py::error_already_set();
  }
  const int64_t c = qz7::py::clamp_int(col);
  if (c < 0 || static_cast<uint64_t>(c) >= ncols)
    throw IndexError("column " + qz7::py::text_of(col) + " is outside 0.." + std::to_string(int64_t(ncols) - 1) +
                     " (the table has " + std::to_string(ncols) + " columns)");
  return static_cast<size_t>(c);
}

py::list coltypes_list(const Footer& f) { return pushdown::py::coltypes_list(f.coltypes); }

py::tuple scan(const Footer& f, py::handle coltypes, const QueryStreams& streams, py::handle where,
               py::handle select, int64_t workers, const qcolumnar::BlockFetch* fetch, bool header_is_row,
               const std::shared_ptr<const VerbatimRecords>& lines) {
  // Matchers, projection and ceiling are all built before the GIL is released, because they read
  // Python objects. A malformed condition therefore raises before any block is decoded.
  std::vector<pushdown::Matcher> matchers = pushdown::py::matchers_from(pushdown::py::norm_predicates(where, coltypes));
  std::optional<std::vector<int64_t>> projection = pushdown::py::projection_of(select);
  const uint64_t ceiling = readers::py::max_block_out();
  qcolumnar::QueryResult result;
  {
    py::gil_scoped_release nogil;
    // Nothing inside this block may touch a Python object. The result is declared outside it, so
    // that the rows can be built once the GIL is held again.
    result = run_scan(f, streams, std::move(matchers), std::move(projection), workers, ceiling, fetch, header_is_row,
                      lines);
  }
  return py::make_tuple(pushdown::py::rows_list(result), pushdown::py::stats_dict(result.stats));
}

py::tuple scan_records(const Footer& f, py::handle coltypes, const QueryStreams& streams, py::handle where,
                       int64_t workers, const qcolumnar::BlockFetch* fetch) {
  std::vector<pushdown::Matcher> matchers = pushdown::py::matchers_from(pushdown::py::norm_predicates(where, coltypes));
  const uint64_t ceiling = readers::py::max_block_out();
  qcolumnar::QueryResult result;
  {
    py::gil_scoped_release nogil;
    // Qualified because the plain name would find the wrapper being defined here. No projection is
    // passed, as the rows are whole records.
    result = readers::scan_records(f, streams, std::move(matchers), workers, ceiling, fetch);
  }
  return py::make_tuple(pushdown::py::rows_list(result), pushdown::py::stats_dict(result.stats));
}

namespace {

// The cells back to back (data) and the offset where each ends (ends, a little-endian
// 64-bit integer each), as column_cells gives them.
void pack_cells(const std::vector<std::string_view>& cells, std::string& data, std::string& ends) {
  // The total is summed first so that data is allocated at most once per call. clear() usually
  // keeps the capacity, which helps column_windows, where the same two strings are filled for each
  // window. The cells "ab", "" and "c" give the data "abc" and the ends 2, 2 and 3, so an empty
  // cell repeats the end before it.
  size_t total = 0;
  for (std::string_view cell : cells) total += cell.size();
  data.clear();
  ends.clear();
  data.reserve(total);
  ends.reserve(cells.size() * 8);
  for (std::string_view cell : cells) {
    data.append(cell);
    const uint64_t end = data.size();
    // Shifting out one byte at a time, lowest first, gives little-endian output whatever the byte
    // order of the machine.
    for (int b = 0; b < 8; ++b) ends.push_back(static_cast<char>((end >> (8 * b)) & 0xFF));
  }
}

}  // namespace

py::tuple column_cells(const Footer& f, const QueryStreams& streams, py::handle col, int64_t workers,
                       const qcolumnar::BlockFetch* fetch) {
  const int64_t c = qz7::py::clamp_int(col);
  const uint64_t ceiling = readers::py::max_block_out();
  std::string data, ends;
  {
    py::gil_scoped_release nogil;
    // Runs with no matchers and a projection of one column, so each cell stands for one row. The
    // cells are views, so they are packed into data and ends while the result they came with is
    // still alive.
    const qcolumnar::QueryResult cells = run_scan(f, streams, {}, std::vector<int64_t>{c}, workers, ceiling, fetch);
    pack_cells(cells.cells, data, ends);
  }
  return py::make_tuple(qz7::py::to_bytes(data), qz7::py::to_bytes(ends), py::bool_(f.cells.csv_values),
                        py::bool_(f.kind == Kind::qjson));
}

void column_windows(const Footer& f, const QueryStreams& streams, py::handle col, int64_t workers, py::handle see,
                    const qcolumnar::BlockFetch* fetch) {
  const size_t c = column_index(col, columns(f));
  const uint64_t ceiling = readers::py::max_block_out();
  const py::bool_ values(f.cells.csv_values), json(f.kind == Kind::qjson);
  std::string data, ends;
  // Declared after the Python values above on purpose: locals are destroyed in reverse order, so
  // the GIL is held again before values and json drop their references, also when an exception
  // leaves the function.
  py::gil_scoped_release nogil;
  each_column_window(f, streams, c, workers, ceiling, fetch, [&](const std::vector<std::string_view>& cells) {
    // Packing needs no Python and is done before the GIL is taken. data and ends are shared by all
    // calls of this callback, so the calls must come one after another.
    pack_cells(cells, data, ends);
    py::gil_scoped_acquire gil;
    // more is declared after gil and so is released while the GIL is still held. The truth of what
    // see returns is handed back to each_column_window, and an exception it raises travels out
    // through the scan.
    py::object more = py::reinterpret_borrow<py::object>(see)(qz7::py::to_bytes(data), qz7::py::to_bytes(ends),
                                                              values, json);
    return qz7::py::truthy(more);
  });
}

namespace {

// The iterator scan_batches gives.
class ScanBatches {
 public:
  ScanBatches(py::object owner, const Footer& f, const QueryStreams& streams, std::vector<pushdown::Matcher> matchers,
              std::optional<std::vector<int64_t>> projection, int64_t workers, bool records,
              qcolumnar::BlockFetch fetch, StatsFinish finish)
      : owner_(std::move(owner)), fetch_(std::move(fetch)), finish_(std::move(finish)) {
    const uint64_t ceiling = readers::py::max_block_out();
    // Points at the member, not at the moved-from argument, so the object must stay at its address
    // while windows_ lives. An empty fetch is passed as a null pointer.
    const qcolumnar::BlockFetch* through = fetch_ ? &fetch_ : nullptr;
    windows_.emplace(f, streams, std::move(matchers), std::move(projection), workers, ceiling, through, records);
  }

  // Gives the rows of the current window in lists of at most kBatchRows; were that 1000, a window
  // of 2500 rows would come as 1000, 1000 and 500. A window without rows makes the loop go on to
  // the next one, so an empty list is not given.
  py::list next() {
    while (true) {
      if (window_ && at_ < pushdown::py::row_count(*window_)) {
        const size_t end = std::min(at_ + kBatchRows, pushdown::py::row_count(*window_));
        py::list rows = pushdown::py::rows_list(*window_, at_, end);
        given_ += end - at_;
        at_ = end;
        return rows;
      }
      // The finished window is dropped before the next is decoded, so this object does not hold
      // two windows at once. at_ has to go back to 0 with it, since it counts within one window.
      window_.reset();
      at_ = 0;
      if (done_) throw py::stop_iteration();
      {
        py::gil_scoped_release nogil;
        window_ = windows_->next();
      }
      if (!window_) {
        // Remembered so that later calls raise StopIteration again without asking windows_ for
        // more, as Python expects of a finished iterator.
        done_ = true;
        throw py::stop_iteration();
      }
      // A copy taken with the GIL held, so stats() need not read windows_, which may be at work
      // without the GIL on another thread. The last copy stays readable after the scan has ended.
      stats_ = windows_->stats();
    }
  }

  // Builds a new dict at each call, so a caller may change it freely; finish_, when set, is called
  // on it before it is returned.
  py::dict stats() const {
    py::dict d = pushdown::py::stats_dict(stats_);
    if (finish_) finish_(d);
    return d;
  }

  size_t given() const { return given_; }

 private:
  // Keeps the owner alive as long as the iterator. Members are destroyed in reverse order, so this
  // reference is dropped after windows_, which was built from the footer and streams passed in.
  py::object owner_;
  qcolumnar::BlockFetch fetch_;
  StatsFinish finish_;
  std::optional<ScanWindows> windows_;
  std::optional<qcolumnar::QueryResult> window_;  // the window whose rows are being given
  size_t at_ = 0, given_ = 0;
  bool done_ = false;
  pushdown::ScanStats stats_;
};

}  // namespace

py::object scan_batches(py::object owner, const Footer& f, py::handle coltypes, const QueryStreams& streams,
                        py::handle where, py::handle select, int64_t workers, bool records,
                        qcolumnar::BlockFetch fetch, StatsFinish finish) {
  // The condition is parsed here, so a bad one raises at this call and not at the first step of
  // the iteration. With records set, select is ignored and no projection is made.
  std::vector<pushdown::Matcher> matchers = pushdown::py::matchers_from(pushdown::py::norm_predicates(where, coltypes));
  std::optional<std::vector<int64_t>> projection = records ? std::nullopt : pushdown::py::projection_of(select);
  return py::cast(std::make_unique<ScanBatches>(std::move(owner), f, streams, std::move(matchers),
                                                std::move(projection), workers, records, std::move(fetch),
                                                std::move(finish)));
}

// Must have run before scan_batches is called, since the cast there needs the registered class.
// module_local keeps the registration to this extension module, so another one may bind the same
// type.
void bind_scan_batches(py::module_& m) {
  py::class_<ScanBatches>(m, "_ScanBatches", py::module_local())
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &ScanBatches::next)
      .def_property_readonly("stats", &ScanBatches::stats,
                             "The statistics of the rows given so far; once the last list is given, the scan's.")
      .def_property_readonly("rows", &ScanBatches::given, "The rows given so far.");
}

// The structured count includes the header line when meta says there is one, so it is taken off:
// an n_struct of 101 gives 100 data rows. A meta that is not a dict has its count returned
// unchanged.
py::object structured_rows(py::handle meta) {
  py::object m = py::reinterpret_borrow<py::object>(meta);
  py::object count = m[py::str("n_struct")];
  if (!PyDict_Check(m.ptr())) return count;
  PyObject* header = PyDict_GetItemString(m.ptr(), "header");  // borrowed
  if (!header || PyObject_IsTrue(header) != 1) return count;
  return steal(PyNumber_Subtract(count.ptr(), py::int_(1).ptr()));
}

py::object data_rows(Kind k, py::handle meta, py::handle streams, const Footer* footer, u128* unread) {
  py::object verbatim = PyDict_Check(streams.ptr()) ? verbatim_stream(streams) : py::object();
  u128 kept = verbatim ? verbatim_data_rows(k, bytes_view(verbatim)) : 0, absorbed = 0;
  py::object row_modes = verbatim ? bytes_stream(streams, "row_modes") : py::object();
  // Records read from the verbatim lines count once each, however many lines they take.
  py::object meta_stream = verbatim ? bytes_stream(streams, "meta") : py::object();
  std::shared_ptr<const VerbatimRecords> records;
  if (footer) {
    // The footer's records are reused when there is a footer. Without one they are read from the
    // streams, which needs both row_modes and meta; the blocks are passed along only when there is
    // an index and they are not empty.
    records = footer->records;
  } else if (row_modes && meta_stream) {
    py::object index = bytes_stream(streams, "index"), blocks = bytes_stream(streams, "blocks");
    std::optional<BlockBytes> block;
    if (index && blocks && PyBytes_GET_SIZE(blocks.ptr()) > 0) block = blocks_in(bytes_view(blocks));
    records = read_records(k, bytes_view(meta_stream), bytes_view(verbatim), bytes_view(row_modes),
                           index ? bytes_view(index) : std::string_view(), block ? &*block : nullptr,
                           max_block_out());
  }
  // Replaces the count made from the verbatim lines. Records that could not be read still count as
  // rows, and their number goes out through unread, which is set to 0 when there are no records.
  if (records) kept = records->size() + records->unread, absorbed = records->absorbed.size();
  if (unread) *unread = records ? records->unread : 0;
  // A table of one column: its blank lines after the first that is not blank are rows.
  if (k == Kind::qcolumnar && row_modes && PyDict_Check(meta.ptr())) {
    const size_t ncols = py::len(py::reinterpret_borrow<py::dict>(meta)[py::str("coltypes")]);
    if (blank_lines_are_rows(ncols)) kept += blank_row_places(bytes_view(row_modes), bytes_view(verbatim)).size();
  }
  // Summed as Python integers, so no width limits the result: 100 structured rows, 5 kept and 2
  // absorbed give 103.
  py::object sum = steal(PyNumber_Add(structured_rows(meta).ptr(), qz7::py::int_from_u128(kept).ptr()));
  return steal(PyNumber_Subtract(sum.ptr(), qz7::py::int_from_u128(absorbed).ptr()));
}

// Dividing the budget instead of multiplying the size avoids overflow. With a budget of 1000 a
// file of 250 bytes is read in memory and one of 251 by seeking.
bool reads_by_seeking(uint64_t size, uint64_t budget) { return size > budget / 4; }

py::object answer_reader(py::handle path, std::optional<uint64_t> budget) {
  struct stat st {};
  const std::optional<std::string> file = qz7::py::fs_path_if_any(path);
  // A path that names no file, one that stat refuses and anything but a regular file count as not
  // large, so they go to the in-memory reader.
  const bool large = file && ::stat(file->c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                     reads_by_seeking(static_cast<uint64_t>(st.st_size), budget ? *budget : budget_in_force());
  py::module_ memory = py::module_::import("qz7reader");
  if (!large) return memory.attr("QZ7Reader")(path);
  // A file that is no queryable archive is refused in the in-memory reader's words.
  char head[5] = {};
  size_t got = 0;
  if (FILE* f = std::fopen(file->c_str(), "rb")) {
    got = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
  }
  // Only the bytes really read are passed on, so a file shorter than five bytes is refused instead
  // of being judged by the zeros that fill head. Called for its exception; the kind it returns is
  // not needed.
  queryable_kind(memory.attr("CODEC_ID"), std::string_view(head, got), path);
  return py::module_::import("qz7_rangereader").attr("RangeReader")(path);
}

// Copies the statistics without the three byte counts of the file and its blocks; the dict passed
// in is not changed.
py::dict reader_stats(py::handle stats) {
  py::dict out;
  for (auto kv : py::reinterpret_borrow<py::dict>(stats)) {
    const std::string key = py::str(kv.first).cast<std::string>();
    if (key == "file_size" || key == "file_bytes_read" || key == "block_bytes_read") continue;
    out[kv.first] = kv.second;
  }
  return out;
}

py::dict schema_dict(Kind kind, py::handle meta, std::optional<uint64_t> blocks_len, py::handle codec,
                     py::handle streams, const Footer* footer) {
  py::object m = py::reinterpret_borrow<py::object>(meta);
  // Without a footer, an NDJSON file's records are read here: its columns are theirs.
  std::optional<Footer> read_here;
  // footer will point into read_here, which is why that optional is declared at function level and
  // outlives each use below. If one of the four required streams is missing, footer stays null and
  // the schema comes from meta and the codec.
  if (!footer && kind == Kind::qjson && PyDict_Check(streams.ptr())) {
    py::object meta_s = bytes_stream(streams, "meta"), index = bytes_stream(streams, "index");
    py::object verbatim = verbatim_stream(streams), row_modes = bytes_stream(streams, "row_modes");
    py::object blocks = bytes_stream(streams, "blocks"), template_stream = bytes_stream(streams, "template");
    if (meta_s && index && verbatim && row_modes) {
      const std::optional<BlockBytes> block =
          blocks ? std::optional<BlockBytes>(blocks_in(bytes_view(blocks))) : std::nullopt;
      read_here = parse_footer(kind, bytes_view(meta_s), bytes_view(index), bytes_view(verbatim), bytes_view(row_modes),
                               block ? &*block : nullptr, max_block_out(),
                               template_stream ? bytes_view(template_stream) : std::string_view());
      footer = &*read_here;
    }
  }
  py::dict schema;
  schema["kind"] = py::str(kind_name(kind));
  u128 unread = 0;
  // Comes after the footer was settled, so records already read are counted from it and not read a
  // second time.
  schema["rows"] = data_rows(kind, meta, streams, footer, &unread);
  schema["unread"] = qz7::py::int_from_u128(unread);
  schema["structured"] = structured_rows(meta);
  // NDJSON whose records are read: the columns of the records.
  const bool records = footer && !footer->names.empty();
  schema["columns"] = records ? py::object(py::int_(footer->names.size())) : py::object(m[py::str("ncols")]);
  py::list words;
  const py::int_ t_int(pushdown::T_INT), t_dec(pushdown::T_DEC);
  // Any code other than the integer and decimal ones is reported as "text".
  for (py::handle code : records ? py::object(coltypes_list(*footer)) : py::object(m[py::str("coltypes")]))
    words.append(py::str(equals(code, t_int) ? "int" : equals(code, t_dec) ? "dec" : "text"));
  schema["coltypes"] = words;
  schema["row_groups"] = m[py::str("nrg")];
  schema["row_group"] = m[py::str("rg")];
  // A missing blocks stream is an error, whereas a length of 0 is a valid answer.
  if (!blocks_len) throw MissingStream("blocks");
  schema["compressed_block_bytes"] = py::int_(*blocks_len);
  if (kind == Kind::qjson) {
    schema["fields"] = records ? py::object(text_list(footer->names)) : fields_of(kind, codec, streams);
  } else {
    schema["delimiter"] = m[py::str("delim")];
  }
  return schema;
}

py::object codec_for(py::handle self, Kind k) {
  return self.attr(k == Kind::qjson ? "QueryableJSON" : "QueryableColumnar")();
}

// None for anything but NDJSON. The names of the footer's records win when there are any;
// otherwise the codec is asked and its names are decoded.
py::object fields_of(Kind k, py::handle codec, py::handle streams, const Footer* footer) {
  if (k != Kind::qjson) return py::none();
  if (footer && !footer->names.empty()) return text_list(footer->names);
  // The codec names a column by its key as written; the records' columns are named by
  // the text their keys spell.
  py::object written = codec.attr("field_names")(streams);
  if (!PyList_Check(written.ptr())) return written;
  std::vector<std::string> names;
  for (py::handle name : written) {
    // latin1_view is used only on strings stored one byte per character. One name that is no such
    // string makes the function return the codec's whole list as it came, so decoded and undecoded
    // names are not mixed.
    if (!PyUnicode_Check(name.ptr()) || PyUnicode_KIND(name.ptr()) != PyUnicode_1BYTE_KIND) return written;
    names.push_back(qjson::key_text(qz7::py::latin1_view(name)));
  }
  return text_list(names);
}

namespace {

// parse_footer on the streams (bytes objects; verbatim and row_modes may be null), with
// the GIL released: reading blocks may wait on a server this process runs.
Footer parse_footer_nogil(Kind kind, py::handle meta, py::handle index, py::handle verbatim, py::handle row_modes,
                          const BlockBytes* block, py::handle template_stream) {
  // All views and the ceiling are taken while the GIL is held. They point into the callers' bytes
  // objects, which have to stay referenced until parsing ends.
  const std::string_view m = bytes_view(meta), i = bytes_view(index);
  const std::string_view v = verbatim ? bytes_view(verbatim) : std::string_view();
  const std::string_view r = row_modes ? bytes_view(row_modes) : std::string_view();
  const std::string_view t = template_stream ? bytes_view(template_stream) : std::string_view();
  const uint64_t ceiling = max_block_out();
  py::gil_scoped_release nogil;
  return parse_footer(kind, m, i, v, r, block, ceiling, t);
}

}  // namespace

// coltypes is built from footer, so footer must be declared before it in the class. The GIL is
// held again by then, since parse_footer_nogil gives it up only for its own run.
ScanFooter::ScanFooter(Kind kind, py::handle meta, py::handle index, py::handle bloom, py::handle verbatim,
                       py::handle row_modes, const BlockBytes* block, py::handle template_stream)
    : footer(parse_footer_nogil(kind, meta, index, verbatim, row_modes, block, template_stream)),
      coltypes(coltypes_list(footer)) {
  // streams.index is a view into this bytes object, so the reference is kept for as long as the
  // view. The bloom stream is held in the same way, and only for the columnar kind.
  held_index_ = py::reinterpret_borrow<py::object>(index);
  streams.index = bytes_view(held_index_);
  if (kind == Kind::qcolumnar && bloom) {
    held_bloom_ = py::reinterpret_borrow<py::object>(bloom);
    streams.bloom = bytes_view(held_bloom_);
  }
}

py::object bloom_stream(Kind k, py::handle streams) {
  if (k != Kind::qcolumnar) return py::object();
  PyObject* v = PyDict_GetItemString(streams.ptr(), "bloom");
  if (!v || !PyBytes_Check(v)) return py::object();
  return py::reinterpret_borrow<py::object>(v);
}

// Gives a null object both when the stream is absent and when it is not bytes, so callers need one
// test. streams must be a dict.
py::object bytes_stream(py::handle streams, const char* name) {
  PyObject* v = PyDict_GetItemString(streams.ptr(), name);
  if (!v || !PyBytes_Check(v)) return py::object();
  return py::reinterpret_borrow<py::object>(v);
}

py::list json_columns(const Footer& f) {
  py::list out;
  for (const size_t c : f.mixed) out.append(py::int_(c));
  return out;
}

std::optional<std::vector<std::string>> table_names(const Footer& f, const qcolumnar::BlockFetch& fetch) {
  const uint64_t ceiling = max_block_out();
  pybind11::gil_scoped_release nogil;
  // Qualified so as not to call this wrapper again. The lambda reduces an index entry to its
  // offset and length, and fetch runs without the GIL, so one that calls Python has to acquire it
  // itself.
  return readers::table_names(
      f, [&](const IndexEntry& e) { return fetch(e.off, e.clen); }, ceiling);
}

py::object header_record(const Footer& f, const qcolumnar::BlockFetch& fetch) {
  const uint64_t ceiling = max_block_out();
  std::optional<std::string> text;
  {
    pybind11::gil_scoped_release nogil;
    text = readers::header_record(
        f, [&](const IndexEntry& e) { return fetch(e.off, e.clen); }, ceiling);
  }
  // None says that there is no header record, which keeps it apart from one that is empty bytes.
  if (!text) return py::none();
  return qz7::py::to_bytes(*text);
}

bool json_column(const ScanFooter& f, py::handle col, const qcolumnar::BlockFetch* fetch) {
  const size_t c = column_index(col, columns(f.footer));
  const uint64_t ceiling = max_block_out();
  py::gil_scoped_release nogil;
  // The answer is worked out inside the memo's get with the GIL already released, so the callback
  // must not touch Python objects.
  return f.json_memo.get(c, [&] { return json_text_column(f.footer, f.streams, c, ceiling, fetch); });
}

py::object temporal_column(const ScanFooter& f, const QueryStreams& streams, py::handle col, int64_t workers,
                           const qcolumnar::BlockFetch* fetch) {
  const size_t c = column_index(col, columns(f.footer));
  const uint64_t ceiling = max_block_out();
  std::optional<pushdown::TemporalType> type;
  {
    py::gil_scoped_release nogil;
    // The memo knows an answer by its column alone. The streams, workers and fetch of a later call
    // do not count, so calls on one ScanFooter have to pass streams of the same archive.
    type = f.temporal_memo.get(
        c, [&] { return json_temporal_column(f.footer, streams, c, ceiling, workers, fetch); });
  }
  if (!type) return py::none();
  return py::make_tuple(pushdown::temporal_type_name(type->kind), pushdown::temporal_format_text(*type));
}

bool boolean_column(const ScanFooter& f, const QueryStreams& streams, py::handle col,
                    const qcolumnar::BlockFetch* fetch) {
  const size_t c = column_index(col, columns(f.footer));
  const uint64_t ceiling = max_block_out();
  py::gil_scoped_release nogil;
  return f.boolean_memo.get(c, [&] { return readers::boolean_column(f.footer, streams, c, ceiling, fetch); });
}

py::object recorded_type(const ScanFooter& f, py::handle col) {
  const size_t c = column_index(col, columns(f.footer));
  // None means that nothing is recorded for this column, either because the footer has no recorded
  // types or because its list ends before c.
  if (!f.footer.recorded || c >= f.footer.recorded->size()) return py::none();
  const arrow_export::RecordedColumn& r = (*f.footer.recorded)[c];
  return py::make_tuple(static_cast<int>(r.type.kind), py::bool_(r.bare_integers));
}

py::list text_list(const std::vector<std::string>& texts) {
  py::list out;
  for (const auto& t : texts) out.append(qz7::py::latin1_str(t));
  return out;
}

}  // namespace qz7::readers::py
