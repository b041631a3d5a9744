#include "query/py_query.h"

#include <algorithm>
#include <deque>
#include <vector>

#include "framework/container/py_container.h"
#include "framework/pipeline/py_report.h"
#include "framework/pushdown/py_answer.h"
#include "framework/pushdown/py_predicates.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/ints.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/objects.h"
#include "framework/pybridge/text.h"
#include "framework/support/errors.h"
#include "framework/support/csv_field.h"
#include "framework/support/file_io.h"
#include "framework/support/run_scratch.h"
#include "query/py_extract.h"
#include "readers/common/py_readers.h"

namespace qz7::py {

namespace {

using namespace pybind11::literals;

constexpr size_t kPrintPiece = 1 << 16;

[[noreturn]] void raise_key_error(const std::string& message) {
  PyErr_SetObject(PyExc_KeyError, py::str(message).ptr());
  throw py::error_already_set();
}

// text.split(sep) (maxsplit -1 for every separator), with exactly `want` parts;
// otherwise ValueError "<option> '<text>' is not <form>".
py::list split_exactly(py::handle text, const char* sep, int maxsplit, size_t want, const char* option,
                       const char* form) {
  py::list parts = py::reinterpret_borrow<py::object>(text).attr("split")(sep, maxsplit);
  if (parts.size() != want)
    throw ValueError(std::string(option) + " " + text_of(py::repr(text)) + " is not " + form);
  return parts;
}

// A text of the command line as the reader holds text: one character per byte of its
// UTF-8 form (names, cells). ASCII text and other values unchanged.
py::object reader_form(py::handle text) {
  if (!PyUnicode_Check(text.ptr()) || PyUnicode_IS_ASCII(text.ptr())) return py::reinterpret_borrow<py::object>(text);
  return latin1_str(text_of(text));
}

// Column references resolved by the reader; an index the file does not have is
// refused like a name it does not have (KeyError), so no scan ever addresses the
// blocks of another column or row group.
class Resolver {
 public:
  explicit Resolver(py::handle reader) : reader_(reader) {}

  py::object operator()(py::handle ref) {
    py::object col;
    try {
      col = reader_.attr("resolve")(reader_form(ref));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_KeyError) || !PyUnicode_Check(ref.ptr()) || borne_by_several(ref) || ambiguous(e)) throw;
      unknown(ref);
    }
    if (!PyLong_Check(col.ptr())) return col;
    const int64_t n = columns();
    const int64_t c = clamp_int(col);
    if (c < 0 || c >= n)
      raise_key_error("column " + text_of(col) + " is out of range; " +
                      (n ? "available: 0.." + std::to_string(n - 1) : std::string("the file has no columns")));
    return col;
  }

 private:
  int64_t columns() {
    if (ncols_ < 0) ncols_ = clamp_int(reader_.attr("_columns"));
    return ncols_;
  }
  // Whether the reader refused a name as one that several paths end (mag for a.mag and
  // b.mag): its own refusal stands.
  static bool ambiguous(const py::error_already_set& e) {
    py::object args = e.value().attr("args");
    if (py::len(args) != 1 || !PyUnicode_Check(args[py::int_(0)].ptr())) return false;
    const std::string message = text_of(args[py::int_(0)]);
    return message.rfind("column name ", 0) == 0 && message.find(" is ambiguous: ") != std::string::npos;
  }
  // Whether several columns bear the name ref (the reader refuses it as such).
  bool borne_by_several(py::handle ref) {
    py::object got = reader_.attr("column_names")();
    return !got.is_none() && py::list(got).attr("count")(reader_form(ref)).cast<int64_t>() > 1;
  }
  // The reader's KeyError for a reference it does not know, naming the reference as
  // written and the names as UTF-8 text.
  [[noreturn]] void unknown(py::handle ref) {
    raise_key_error("unknown column/field " + text_of(py::repr(ref)) + "; available: " +
                    available_names(reader_.attr("column_names")()));
  }

  py::handle reader_;
  int64_t ncols_ = -1;
};

// Whether an equality text is a text in single or double quotes.
bool quoted_text(const std::string& t) {
  return t.size() >= 2 && (t.front() == '\'' || t.front() == '"') && t.back() == t.front();
}

// The number an equality text spells when it starts like one (a digit, or a sign or
// point then a digit) and int() or float() reads it; a null object otherwise.
py::object number_of(py::handle text) {
  const std::string t = text_of(text);
  size_t d = 0;
  if (d < t.size() && (t[d] == '-' || t[d] == '+')) ++d;
  if (d < t.size() && t[d] == '.') ++d;
  if (d >= t.size() || t[d] < '0' || t[d] > '9') return py::object();
  return number_or_null(text);
}

// The value an equality text stands for: a text in single or double quotes is the
// text inside them; a text that reads as a number (number_of) is that int or float,
// compared with the cells by value; any other text is itself. Texts are in the
// reader's form (one character per UTF-8 byte).
py::object equality_value(py::handle text) {
  if (quoted_text(text_of(text)))
    return reader_form(py::reinterpret_borrow<py::str>(text)[py::slice(1, PyUnicode_GET_LENGTH(text.ptr()) - 1, 1)]);
  if (py::object n = number_of(text)) return n;
  return reader_form(text);
}

// The condition record of an equality text, as qz7 sql writes one: a quoted text and
// any text that is no number are text literals, a number a number literal.
py::dict equality_record(py::handle text) {
  py::dict rec;
  if (quoted_text(text_of(text))) {
    rec["eq"] = py::make_tuple("str", py::reinterpret_borrow<py::str>(text)[py::slice(
                                          1, PyUnicode_GET_LENGTH(text.ptr()) - 1, 1)]);
  } else {
    rec["eq"] = py::make_tuple(number_of(text) ? "num" : "str", text);
  }
  return rec;
}

// A --where bound as the SQL front-end reads one: the integer its text spells (int()),
// else the decimal (float()); the codec then rounds a fractional bound of an integer
// column inward. A text that is neither is a ValueError naming the accepted forms.
py::object range_bound(py::handle text, py::handle where_text) {
  if (PyObject* i = PyLong_FromUnicodeObject(text.ptr(), 10)) return py::reinterpret_steal<py::object>(i);
  if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
  PyErr_Clear();
  if (PyObject* f = PyFloat_FromString(text.ptr())) return py::reinterpret_steal<py::object>(f);
  if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
  PyErr_Clear();
  throw ValueError("bound " + text_of(py::repr(text)) + " of --where " + text_of(py::repr(where_text)) +
                   " is not a number (an integer or a decimal such as 2.5)");
}

// The predicate of a condition record on column col (written as the command line
// writes it) where the column's type decides how its literals compare, as qz7 sql
// compares them (its module decides, at run time): a literal as a value of the type a
// SQL engine reading the file gives the column ('05' is 5 on an integer column, an
// integer past 64 bits exact), an equality on a BOOLEAN, DATE or TIMESTAMP column as a
// value of that type; ValueError for a literal that is no value of the column's type.
// A null object where the type changes nothing.
py::object typed_predicate(py::handle reader, py::handle col, py::handle written, py::handle rec) {
  if (!PyLong_Check(col.ptr())) return py::object();
  py::object p = py::module_::import("qz7_sql").attr("_typed_predicate")(reader, written, col, rec);
  return p.is_none() ? py::object() : p;
}

// The predicate of a condition record on column col (written as the command line
// writes it) when the column is one of NDJSON dates or timestamps, as qz7 sql compares
// it (its module decides, at run time); ValueError for a bound that is no value of the
// column's type. A null object for any other column.
py::object temporal_predicate(py::handle reader, py::handle col, py::handle written, py::handle rec) {
  if (!PyLong_Check(col.ptr())) return py::object();
  py::object p = py::module_::import("qz7_sql").attr("_temporal_predicate")(reader, written, col, rec);
  return p.is_none() ? py::object() : p;
}

struct Request {
  py::dict where;
  py::object projection = py::none();
};

// Steps that turn the texts into the predicate mapping and the projection: ranges in
// order, then equalities, an index named again replacing its earlier entry.
Request build_request(py::handle reader, py::handle where, py::handle eq, py::handle select) {
  Resolver resolve(reader);
  Request r;
  if (truthy(where)) {
    for (py::handle text : py::iter(where)) {
      py::list p = split_exactly(text, ":", -1, 3, "--where", "COL:LO:HI (a column, its lowest and highest value)");
      py::object col = resolve(p[0]);
      if (py::str(p[1]).equal(py::str("="))) {  // COL:=:VALUE is the equality COL:VALUE
        py::object typed = typed_predicate(reader, col, p[0], equality_record(p[2]));
        r.where[col] = typed ? typed : pushdown::py::equality_predicate(equality_value(p[2]));
        continue;
      }
      py::dict rec;
      rec["lo"] = py::make_tuple("num", p[1]);
      rec["hi"] = py::make_tuple("num", p[2]);
      py::tuple bounds;
      try {
        bounds = py::make_tuple(range_bound(p[1], text), range_bound(p[2], text));
      } catch (const ValueError&) {
        // Dates and timestamps bound a column of them (the bounds of a column of any
        // other type are numbers).
        py::object moments = temporal_predicate(reader, col, p[0], rec);
        if (!moments) throw;
        r.where[col] = moments;
        continue;
      }
      py::object typed = typed_predicate(reader, col, p[0], rec);
      r.where[col] = typed ? typed : py::object(bounds);
    }
  }
  if (truthy(eq)) {
    for (py::handle text : py::iter(eq)) {
      py::list p = split_exactly(text, ":", 1, 2, "--eq", "COL:VALUE (a column and the value it equals)");
      py::object col = resolve(p[0]);
      py::object typed = typed_predicate(reader, col, p[0], equality_record(p[1]));
      r.where[col] = typed ? typed : pushdown::py::equality_predicate(equality_value(p[1]));
    }
  }
  if (truthy(select)) {
    py::list cols;
    for (py::handle part : py::list(py::reinterpret_borrow<py::object>(select).attr("split")(",")))
      cols.append(resolve(part));
    r.projection = cols;
  }
  return r;
}

// Whether the file's first structured row, whose cells are names (a table's column
// names), passes every predicate of where: then it is the first row of the scan.
bool first_row_matches(py::handle reader, const py::dict& where, const py::list& names) {
  py::dict meta = reader.attr("_meta");
  for (const auto& m : pushdown::py::matchers_from(pushdown::py::norm_predicates(where, meta["coltypes"]))) {
    if (m.column >= names.size() || !PyUnicode_Check(names[m.column].ptr())) return false;
    py::object name = names[m.column];
    if (PyUnicode_KIND(name.ptr()) != PyUnicode_1BYTE_KIND) return false;
    if (!m.accepts(latin1_view(name))) return false;
  }
  return true;
}

// The extract's header and the rows under it. The header is the reader's column names
// (got, as column_names gives them; of the projection, when there is one); without
// names (a table without a header row) it is empty, and the extract has no names line
// either. A table stored before
// its cells were read as CSV values names its columns by its first structured row:
// when that row matched, it is written once, as the header.
std::pair<py::list, py::list> extract_header(py::handle reader, const Request& req, const py::list& rows,
                                             py::handle got) {
  py::list names = (got.is_none() || !truthy(got)) ? py::list() : py::list(py::reinterpret_borrow<py::object>(got));
  py::list header;
  if (!req.projection.is_none() && !names.empty()) {
    for (py::handle c : req.projection) {
      const int64_t i = clamp_int(c);
      header.append(i >= 0 && static_cast<size_t>(i) < names.size() ? names[static_cast<size_t>(i)]
                                                                     : py::str("c" + std::to_string(i)));
    }
  } else if (!names.empty()) {
    header = names;
  }
  py::object meta = py::getattr(reader, "_meta", py::none());
  const bool cell_record = PyDict_Check(meta.ptr()) && py::dict(meta).contains("cells");
  const bool names_from_rows =
      !cell_record && py::str(py::getattr(reader, "kind", py::none())).equal(py::str("qcolumnar"));
  if (names_from_rows && !names.empty() && !rows.empty() && first_row_matches(reader, req.where, names) &&
      py::tuple(rows[0]).equal(py::tuple(header))) {
    py::list rest = py::reinterpret_steal<py::list>(PyList_GetSlice(rows.ptr(), 1, PY_SSIZE_T_MAX));
    if (!rest) throw py::error_already_set();
    return {header, rest};
  }
  return {header, rows};
}

// Writes text to sys.stdout.
void write_out(std::string_view utf8) {
  PyObject* f = PySys_GetObject("stdout");  // borrowed
  if (!f || f == Py_None) return;
  PyObject* s = PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "replace");
  if (!s) throw py::error_already_set();
  py::handle(f).attr("write")(py::reinterpret_steal<py::str>(s));
}

// How printed rows are written: a table whose cells are CSV values is written back
// as CSV in its own dialect (its delimiter; a value that holds the delimiter, a
// double quote, a CR or an LF quoted); any other archive's cells are its stored
// texts, written as they are between delimiters.
struct RowDialect {
  std::string delim = ",";
  bool values = false;
};

RowDialect row_dialect(py::handle reader) {
  RowDialect d;
  py::object meta = py::getattr(reader, "_meta", py::none());
  if (!PyDict_Check(meta.ptr())) return d;
  PyObject* delim = PyDict_GetItemString(meta.ptr(), "delim");  // borrowed
  if (delim && PyUnicode_Check(delim) && PyUnicode_GET_LENGTH(delim) > 0) d.delim = text_of(delim);
  PyObject* cells = PyDict_GetItemString(meta.ptr(), "cells");  // borrowed
  d.values = cells && PyUnicode_Check(cells) && PyUnicode_CompareWithASCIIString(cells, "csv") == 0;
  return d;
}

// Prints the first rows, one line each, as the dialect writes them; None as an empty
// cell. A reader's cell is its source bytes, shown as UTF-8 text.
void print_rows(const py::list& rows, int64_t count, const RowDialect& dialect) {
  std::string batch;
  for (int64_t r = 0; r < count; ++r) {
    py::object seq =
        py::reinterpret_steal<py::object>(PySequence_Fast(rows[static_cast<size_t>(r)].ptr(), "a row must be iterable"));
    if (!seq) throw py::error_already_set();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    PyObject** cells = PySequence_Fast_ITEMS(seq.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (i) batch.append(dialect.delim);
      PyObject* cell = cells[i];
      if (cell == Py_None) continue;
      std::string converted;
      std::string_view text;
      if (PyUnicode_Check(cell) && PyUnicode_KIND(cell) == PyUnicode_1BYTE_KIND) {
        text = std::string_view(static_cast<const char*>(PyUnicode_DATA(cell)), static_cast<size_t>(PyUnicode_GET_LENGTH(cell)));
      } else {
        converted = text_of(cell);
        text = converted;
      }
      if (!dialect.values) {
        batch.append(text);
      } else if (n == 1 && text.empty()) {
        batch.append("\"\"");  // a row of one empty value is no empty line
      } else {
        append_csv_field(batch, text, dialect.delim);
      }
    }
    batch.push_back('\n');
    if (batch.size() >= kPrintPiece) {
      write_out(batch);
      batch.clear();
    }
  }
  if (!batch.empty()) write_out(batch);
}

void print_stats(const py::dict& stats) {
  py::module_ builtins = py::module_::import("builtins");
  py::object ratio = builtins.attr("max")(stats["bytes_read"], 1);
  ratio = py::reinterpret_steal<py::object>(PyNumber_TrueDivide(stats["total_block_bytes"].ptr(), ratio.ptr()));
  if (!ratio) throw py::error_already_set();
  print_err("# matched " + grouped(stats["matched"]) + " rows | scanned " + text_of(stats["groups_scanned"]) + "/" +
            text_of(stats["total_groups"]) + " row-groups (skipped " + text_of(stats["groups_skipped"]) + ") | read " +
            grouped(stats["bytes_read"]) + "/" + grouped(stats["total_block_bytes"]) + " block bytes (" +
            text_of(builtins.attr("format")(ratio, ".0f")) + "x less I/O than full decode)");
  // Rows stored verbatim are never tested: the answer says so.
  pushdown::py::print_not_searched(stats);
}

bool is_decimal(Py_UCS4 ch) { return Py_UNICODE_ISDECIMAL(ch); }

}  // namespace

py::tuple query(py::handle input_path, py::handle where, py::handle eq, py::handle select, py::handle limit,
                py::handle extract, py::handle backend, bool keep_rows) {
  // An extract never replaces the archive it is taken from.
  if (truthy(extract)) refuse_extract_over_source(input_path, extract);
  py::module_ readers = py::module_::import("qz7reader");
  py::object not_queryable = readers.attr("NotQueryable");
  py::object reader;
  try {
    reader = qz7::readers::py::answer_reader(input_path);
  } catch (py::error_already_set& e) {
    if (!e.matches(not_queryable)) throw;
    print_err("error: " + text_of(e.value()));
    raise_exit(2);
  }
  Request req;
  try {
    req = build_request(reader, where, eq, select);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_KeyError)) throw;
    print_err("error: " + text_of(e.value()));
    raise_exit(2);
  }
  // The extract's form (whole records, or cells under the archive's names), as every
  // extract decides it.
  const ExtractForm form =
      truthy(extract) ? extract_form(input_path, reader, req.projection.is_none()) : ExtractForm();
  const bool records = form.records;
  py::object names = form.names;
  // The rows a few row groups at a time, printed or written as they come; the caller
  // that keeps them gets every one, as rows of cells whatever the extract holds.
  py::object batches = reader.attr("_scan_batches")(req.where, req.projection, "records"_a = records);
  py::object rows = py::none(), source = batches;
  if (keep_rows) {
    py::list all;
    if (records) {
      for (py::handle batch : reader.attr("_scan_batches")(req.where, req.projection)) all.attr("extend")(batch);
    } else {
      for (py::handle batch : batches) all.attr("extend")(batch);
      source = py::make_tuple(all);
    }
    rows = all;
  }
  py::iterator pieces = py::iter(source);

  if (truthy(extract)) {
    py::list first = py::module_::import("builtins").attr("next")(pieces, py::list());
    auto [header, under] =
        records ? std::pair<py::list, py::list>(py::list(), first) : extract_header(reader, req, first, names);
    const size_t dropped = first.size() - under.size();
    extract_rows(extract, header, rows_of_batches(under, pieces), backend, py::int_(9), reader, py::bool_(false),
                 records);
    py::object extracted = py::dict(batches.attr("stats"))["matched"];
    if (dropped) extracted = extracted - py::int_(dropped);
    print_out("extracted " + grouped(extracted) + " matching rows -> " + text_of(extract) +
              "  (a new verified, queryable .qz7 \xe2\x80\x94 source never rehydrated)");
  } else {
    // The first `limit` rows, printed once the scan is over (an archive that turns out
    // damaged prints none); or all but the last -limit, printed as the rows after them
    // come, those held back.
    const int64_t lim = clamp_int(limit);
    const RowDialect dialect = row_dialect(reader);
    std::deque<py::object> back;
    py::list out;
    int64_t n = 0;
    for (py::handle batch : pieces) {
      for (py::handle row : batch) {
        ++n;
        if (lim >= 0) {
          if (n <= lim) out.append(row);
        } else {
          back.push_back(py::reinterpret_borrow<py::object>(row));
          if (static_cast<int64_t>(back.size()) > -lim) {
            out.append(back.front());
            back.pop_front();
          }
        }
      }
      if (lim < 0) {
        print_rows(out, static_cast<int64_t>(out.size()), dialect);
        out = py::list();
      }
    }
    print_rows(out, static_cast<int64_t>(out.size()), dialect);
    // Standard output holds only rows, so a program reading them never takes this line for one.
    if (n > lim) print_err("... (" + grouped(py::int_(n)) + " rows total; showing " + text_of(limit) + ")");
  }
  py::dict stats = qz7::readers::py::reader_stats(batches.attr("stats"));
  print_stats(stats);
  return py::make_tuple(rows, stats);
}

query::Region parse_region(py::handle region) {
  if (!PyUnicode_Check(region.ptr())) {
    PyErr_Format(PyExc_TypeError, "region must be str, not %.200s", Py_TYPE(region.ptr())->tp_name);
    throw py::error_already_set();
  }
  PyObject* s = region.ptr();
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  auto at = [&](Py_ssize_t i) { return PyUnicode_READ(kind, data, i); };
  auto bad = [&]() { raise_qz7_error("bad region '" + text_of(region) + "', expected CHR:START-END"); };
  // ([^:]+) stops at the first colon; each \d+ at the first non-digit.
  Py_ssize_t colon = 0;
  while (colon < n && at(colon) != ':') ++colon;
  if (colon == 0 || colon == n) bad();
  Py_ssize_t i = colon + 1, start_end = i;
  while (start_end < n && is_decimal(at(start_end))) ++start_end;
  if (start_end == i || start_end == n || at(start_end) != '-') bad();
  Py_ssize_t end_begin = start_end + 1, end_end = end_begin;
  while (end_end < n && is_decimal(at(end_end))) ++end_end;
  if (end_end == end_begin) bad();
  if (!(end_end == n || (end_end + 1 == n && at(end_end) == '\n'))) bad();

  auto number = [&](Py_ssize_t from, Py_ssize_t to) {
    py::object digits = py::reinterpret_steal<py::object>(PyUnicode_Substring(s, from, to));
    if (!digits) throw py::error_already_set();
    py::object value = py::reinterpret_steal<py::object>(PyLong_FromUnicodeObject(digits.ptr(), 10));
    if (!value) throw py::error_already_set();
    return pushdown::py::num_from(value);
  };
  query::Region r;
  py::object chrom = py::reinterpret_steal<py::object>(PyUnicode_Substring(s, 0, colon));
  if (!chrom) throw py::error_already_set();
  PyObject* utf8 = PyUnicode_AsEncodedString(chrom.ptr(), "utf-8", "surrogateescape");
  if (!utf8) throw py::error_already_set();
  py::object keep = py::reinterpret_steal<py::object>(utf8);
  r.chrom.assign(PyBytes_AS_STRING(utf8), static_cast<size_t>(PyBytes_GET_SIZE(utf8)));
  r.start = number(i, start_end);
  r.end = number(end_begin, end_end);
  return r;
}

py::int_ extract_vcf_region(py::handle input_qz7, py::handle region, py::handle out_qz7, py::handle backend,
                            py::handle preset) {
  const query::Region r = parse_region(region);
  refuse_output_over_input(input_qz7, out_qz7);
  py::module_ qz7 = py::module_::import("qz7");
  // Both removed when this function is left, by an error or a request to end the
  // process too.
  RunTempFile source(temp_dir(), ".vcf"), kept(temp_dir(), ".vcf");
  source.close();
  kept.close();
  qz7.attr("decompress")(input_qz7, fs_str(source.path()));
  uint64_t count = 0;
  {
    py::gil_scoped_release nogil;
    count = query::filter_region_file(source.path(), kept.path(), r);
  }
  qz7.attr("compress")("vcf", fs_str(kept.path()), out_qz7, "preset"_a = preset, "backend"_a = backend);
  return py::int_(count);
}

}  // namespace qz7::py
