#include "services/cloud/py_sql.h"

#include <pybind11/detail/exception_translation.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "framework/pushdown/literal_values.h"
#include "framework/pushdown/py_predicates.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/ints.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/objects.h"
#include "framework/pybridge/text.h"
#include "framework/support/answer_bounds.h"
#include "framework/support/utf8.h"
#include "interop/sql/typed_cells.h"
#include "readers/common/column_names.h"
#include "readers/common/py_readers.h"
#include "services/cloud/row_filter.h"
#include "services/cloud/sql_parser.h"
#include "services/cloud/work_admission.h"
#include "services/s3_api/s3_documents.h"
#include "services/s3_api/s3_py.h"

namespace qz7::cloud::py {
namespace {

using sql::Literal;

PyObject* g_sql_error = nullptr;

using readers::py::equals;
using readers::py::steal;

bool is_text(py::handle s, const char* ascii) {
  return PyUnicode_Check(s.ptr()) && PyUnicode_CompareWithASCIIString(s.ptr(), ascii) == 0;
}

// The code points of a str (TypeError for anything else).
std::u32string code_points(py::handle s, const char* what) {
  if (!PyUnicode_Check(s.ptr())) {
    PyErr_Format(PyExc_TypeError, "%s must be str, not %.200s", what, Py_TYPE(s.ptr())->tp_name);
    throw py::error_already_set();
  }
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
  const int kind = PyUnicode_KIND(s.ptr());
  const void* data = PyUnicode_DATA(s.ptr());
  std::u32string out(static_cast<size_t>(n), U'\0');
  for (Py_ssize_t i = 0; i < n; ++i) out[static_cast<size_t>(i)] = PyUnicode_READ(kind, data, i);
  return out;
}

py::str str_of(std::u32string_view s) {
  return py::reinterpret_steal<py::str>(
      steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, s.data(), static_cast<Py_ssize_t>(s.size()))).release());
}

// UTF-8 of code points, a lone surrogate as "surrogatepass" writes it.
std::string utf8_of(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, static_cast<uint32_t>(c));
  return out;
}

std::string repr_of(py::handle obj) { return s3::py::quoted(obj); }

// The text a refusal carries.
std::string refusal_message(const sql::Refusal& r) {
  if (r.none) return r.prefix + "None";
  if (r.quoted) return r.prefix + repr_of(str_of(*r.quoted)) + r.suffix;
  return r.prefix;
}

py::object literal_value(const Literal& v) {
  switch (v.kind) {
    case Literal::Kind::text:
      return str_of(v.text);
    case Literal::Kind::integer: {
      const std::string text = (v.negative ? "-" : "") + v.digits;
      return steal(PyLong_FromString(text.c_str(), nullptr, 10));
    }
    case Literal::Kind::real:
      return py::float_(v.real);
  }
  return py::none();
}

// How the cells a scan returns read: by the CSV cell rule of the S3-compatible services
// (s3::csv_cell); as they are (values: an archive whose cells are CSV fields gives
// their values); or as NDJSON values (json: sql::json_answer_value, sql::json_exact_ok).
enum class Cells : uint8_t { csv_rule, values, json };

Cells cells_of_archive(const readers::Footer& f) {
  if (f.kind == readers::Kind::qjson) return Cells::json;
  return f.cells.csv_values ? Cells::values : Cells::csv_rule;
}

// The value of one cell a scan returned, as its archive's cells read; a view of the
// cell itself when the rule leaves it unchanged.
std::string_view cell_value(std::string_view cell, std::string& scratch, Cells cells = Cells::csv_rule) {
  if (cells == Cells::json) return sql::json_answer_value(cell, scratch);
  if (cells == Cells::values || cell.size() < 2 || cell.front() != '"' || cell.back() != '"') return cell;
  scratch = s3::csv_cell(cell);
  return scratch;
}

// Whether a cell a scan returned passes a test, read as its archive's cells read.
bool passes(std::string_view cell, sql::CmpOp op, const sql::FilterValue& value, Cells cells, std::string& scratch) {
  if (cells == Cells::json) return sql::json_exact_ok(cell, op, value, scratch);
  return sql::exact_ok(cell_value(cell, scratch, cells), op, value);
}

// The exact number of a Python int or float (for _num values).
pushdown::Num num_of(py::handle v) { return pushdown::py::num_from(v); }

// A Python int or float as the nearest double, saturating to an infinity.
double double_of(py::handle v) {
  if (PyFloat_Check(v.ptr())) return PyFloat_AS_DOUBLE(v.ptr());
  const double d = PyLong_AsDouble(v.ptr());
  if (d == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
    PyErr_Clear();
    const int sign = PyObject_RichCompareBool(v.ptr(), py::int_(0).ptr(), Py_LT);
    return sign == 1 ? -INFINITY : INFINITY;
  }
  return d;
}

// One column of the merged conditions: the tighter numeric bounds, or the later value.
struct Bounds {
  py::object idx;
  py::object lo = py::none(), hi = py::none();
};

py::object lower_merge(py::handle cur, py::handle v) {
  if (cur.is_none() || !(is_num(cur) && is_num(v))) return py::reinterpret_borrow<py::object>(v);
  const int gt = PyObject_RichCompareBool(v.ptr(), cur.ptr(), Py_GT);
  if (gt < 0) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(gt ? v : cur);
}

py::object upper_merge(py::handle cur, py::handle v) {
  if (cur.is_none() || !(is_num(cur) && is_num(v))) return py::reinterpret_borrow<py::object>(v);
  const int lt = PyObject_RichCompareBool(v.ptr(), cur.ptr(), Py_LT);
  if (lt < 0) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(lt ? v : cur);
}

// The conditions merged per column, in the order the columns first appear.
template <class Resolve>
std::vector<Bounds> merge_conditions(py::handle conditions, Resolve&& resolve) {
  std::vector<Bounds> ranges;
  for (py::handle cond : py::iter(conditions)) {
    std::vector<py::object> parts = qz7::py::unpack_exact(cond, 3);
    py::object idx = resolve(parts[0]);
    const py::object& op = parts[1];
    const py::object& v = parts[2];
    Bounds* b = nullptr;
    for (auto& r : ranges) {
      if (equals(r.idx, idx)) {
        b = &r;
        break;
      }
    }
    if (!b) {
      ranges.push_back(Bounds{idx});
      b = &ranges.back();
    }
    if (is_text(op, "=")) {
      b->lo = lower_merge(b->lo, v);
      b->hi = upper_merge(b->hi, v);
    } else if (is_text(op, ">") || is_text(op, ">=")) {
      b->lo = lower_merge(b->lo, v);
    } else if (is_text(op, "<") || is_text(op, "<=")) {
      b->hi = upper_merge(b->hi, v);
    }
  }
  return ranges;
}

bool both_equal(const Bounds& b) { return !b.lo.is_none() && !b.hi.is_none() && equals(b.lo, b.hi); }

// The scan's matchers: only what the reader keeps a superset of the answer for, so
// that the pushdown never drops a matching row and never fails a statement. Numeric
// bounds go to integer and decimal columns, a text equality to text columns when the
// text holds no double quote (a quoted cell reads with its doubled quotes made single,
// which the reader's text test does not do); everything else is left to the exact
// filter.
std::vector<pushdown::Matcher> scan_matchers(const std::vector<Bounds>& ranges, const readers::Footer& f) {
  std::vector<pushdown::Matcher> out;
  for (const Bounds& b : ranges) {
    const int64_t c = qz7::py::clamp_int(b.idx);
    if (c < 0 || static_cast<uint64_t>(c) >= f.coltypes.size()) continue;
    const uint8_t type = f.coltypes[static_cast<size_t>(c)];
    pushdown::Matcher m;
    m.column = static_cast<size_t>(c);
    if (type == pushdown::T_INT || type == pushdown::T_DEC) {
      const bool lo = is_num(b.lo), hi = is_num(b.hi);
      if (!lo && !hi) continue;
      if (type == pushdown::T_INT) {
        m.kind = pushdown::Matcher::Kind::range;
        m.lo = lo ? num_of(b.lo) : pushdown::Num::of_real(-INFINITY);
        m.hi = hi ? num_of(b.hi) : pushdown::Num::of_real(INFINITY);
      } else {
        // Open above, a decimal range ends at NaN, which the engine orders above every
        // number.
        m.kind = pushdown::Matcher::Kind::frange;
        m.flo = lo ? double_of(b.lo) : -INFINITY;
        m.fhi = hi ? double_of(b.hi) : NAN;
      }
    } else {
      if (!PyUnicode_Check(b.lo.ptr()) || !both_equal(b)) continue;
      const std::string text = s3::py::utf8_of(b.lo);
      if (text.find('"') != std::string::npos) continue;
      m.kind = pushdown::Matcher::Kind::eq_text;
      m.text = text;
      m.probe = text;  // the Latin-1 view of the UTF-8 bytes: no character above U+00FF
    }
    out.push_back(std::move(m));
  }
  return out;
}

// The SqlError of a failed scan: "query error: <message>", whatever failed but the
// process's own lack of memory, a thread or a descriptor, which passes as it is.
[[noreturn]] void raise_query_error() {
  py::detail::try_translate_exceptions();
  py::error_already_set e;
  if (qz7::py::is_resource_failure(e)) {
    e.restore();
    throw py::error_already_set();
  }
  raise_sql_error("query error: " + py::str(e.value()).cast<std::string>());
}

// The Latin-1 bytes of a name the reader reports (UTF-8 when it is not Latin-1).
std::string name_bytes(py::handle name) {
  qz7::py::AnyText t(name, "a column name");
  return std::string(t.bytes());
}

// The statement of a SQL text (TypeError for anything but a str), parsed without the
// GIL; the parser's refusals propagate.
sql::Statement parsed_statement(py::handle sql_text) {
  const std::u32string text = code_points(sql_text, "sql");
  py::gil_scoped_release nogil;
  return sql::parse_statement(text);
}

// The reader of a statement's object through the store's memo; SqlError when there is
// none or it is not queryable, and, as every S3 route refuses them, for a key that
// names another key's object or the store's work folder.
OpenedReader open_queryable(CloudStore& store, const py::str& obj) {
  if (aliases_another_key(qz7::py::fs_path(obj))) raise_sql_error(std::string(ALIASING_KEY));
  OpenedReader opened;
  try {
    opened = store.open_reader(obj);
  } catch (const ReservedKey& e) {
    raise_sql_error(e.what());
  }
  if (opened.pending && !opened.held_up.empty()) throw CompressionHeldUp(repr_of(obj), opened.held_up);
  if (opened.pending) throw CompressionPending(repr_of(obj));
  if (opened.reader.is_none()) raise_sql_error("object " + repr_of(obj) + " not found or not queryable");
  return opened;
}

// How a statement's column names resolve to column indexes. The stored names are
// those the reader reports (Latin-1 texts of the stored bytes), met by the UTF-8 bytes
// of the statement's names; other names go to the reader's resolve. SqlError "unknown
// column" for a name neither knows, or one that resolves outside the table, and the
// refusal of a name that several columns bear.
class ColumnResolver {
 public:
  ColumnResolver(const OpenedReader& opened, size_t ncols) : reader_(opened.reader), ncols_(ncols) {
    if (!opened.names.is_none())
      for (py::handle n : py::iter(opened.names)) index_.add(name_bytes(n));
  }

  size_t ncols() const { return ncols_; }
  const std::vector<std::string>& names() const { return index_.names(); }

  size_t operator()(std::u32string_view col) const {
    const std::string key = utf8_of(col);
    int64_t idx;
    const std::vector<size_t>& bearers = index_.bearers(key);
    if (bearers.size() > 1) raise_sql_error(readers::ambiguous_name_message(repr_of(str_of(col)), bearers));
    if (bearers.size() == 1) {
      idx = static_cast<int64_t>(bearers[0]);
    } else {
      py::object got;
      try {
        got = reader_.attr("resolve")(py::reinterpret_steal<py::str>(
            steal(PyUnicode_DecodeLatin1(key.data(), static_cast<Py_ssize_t>(key.size()), nullptr)).release()));
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyError)) throw;
        raise_sql_error("unknown column " + repr_of(str_of(col)));
      }
      idx = qz7::py::clamp_int(got);
    }
    if (idx < 0 || static_cast<uint64_t>(idx) >= ncols_) raise_sql_error("unknown column " + repr_of(str_of(col)));
    return static_cast<size_t>(idx);
  }

 private:
  py::handle reader_;
  size_t ncols_;
  readers::NameIndex index_;
};

// One condition as the exact filter tests it.
struct Test {
  size_t col;  // the table's column, then its place in a scanned row
  sql::CmpOp op;
  sql::FilterValue value;
};

// The statement's conditions, their columns resolved in statement order: as exact
// tests, and as (column, op, value) tuples for merge_conditions.
struct Conditions {
  std::vector<Test> tests;
  py::list tuples;
};

Conditions read_conditions(const sql::Statement& st, const ColumnResolver& resolve) {
  Conditions out;
  for (const auto& c : st.conditions) {
    Test t{resolve(c.column), sql::cmp_op(c.op), {}};
    if (c.value.kind == Literal::Kind::text) {
      t.value.text = utf8_of(c.value.text);
    } else {
      t.value.numeric = true;
      t.value.num = c.value.num();
    }
    out.tests.push_back(std::move(t));
    out.tuples.append(py::make_tuple(str_of(c.column), c.op, literal_value(c.value)));
  }
  return out;
}

// The cells of one column of a table, every row of it, for typing the column as a SQL
// engine reading the CSV types it: one scan of the column.
pushdown::QueryResult column_cells(const ScanSource& src, size_t col) {
  const ScanThreads workers(readers::py::decode_workers());
  const uint64_t ceiling = readers::py::max_block_out();
  try {
    py::gil_scoped_release nogil;
    return readers::run_scan(src.footer, src.streams, {}, std::vector<int64_t>{static_cast<int64_t>(col)},
                             workers.count(), ceiling);
  } catch (...) {
    raise_query_error();
  }
}

arrow_export::CellColumn cell_column(const pushdown::QueryResult& cells) {
  arrow_export::CellColumn column;
  column.cells = cells.cells.data();
  column.rows = cells.cells.size();
  return column;
}

// The nearest double of an exact number.
double nearest_double(const pushdown::Num& n) {
  switch (n.kind) {
    case pushdown::Num::Kind::small:
      return static_cast<double>(n.i);
    case pushdown::Num::Kind::big:
      return *pushdown::parse_float((n.negative ? "-" : "") + n.digits);
    case pushdown::Num::Kind::real:
      break;
  }
  return n.r;
}

// The Python int or float of an exact number.
py::object number_object(const pushdown::Num& n) {
  switch (n.kind) {
    case pushdown::Num::Kind::small:
      return qz7::py::int_from_i128(n.i);
    case pushdown::Num::Kind::big:
      return steal(PyLong_FromString(((n.negative ? "-" : "") + n.digits).c_str(), nullptr, 10));
    case pushdown::Num::Kind::real:
      break;
  }
  return py::float_(n.r);
}

// A literal of the statement as literal_values reads it: a text, or a number as its
// digits (a double as the shortest text that reads back as it).
pushdown::Literal literal_of(const Literal& v) {
  switch (v.kind) {
    case Literal::Kind::text:
      return pushdown::Literal{true, utf8_of(v.text)};
    case Literal::Kind::integer:
      return pushdown::Literal{false, (v.negative ? "-" : "") + v.digits};
    case Literal::Kind::real:
      break;
  }
  return pushdown::Literal{false, py::repr(py::float_(v.real)).cast<std::string>()};
}

pushdown::Comparison comparison_of(sql::CmpOp op) {
  switch (op) {
    case sql::CmpOp::gt:
      return pushdown::Comparison::gt;
    case sql::CmpOp::ge:
      return pushdown::Comparison::ge;
    case sql::CmpOp::lt:
      return pushdown::Comparison::lt;
    case sql::CmpOp::le:
      return pushdown::Comparison::le;
    default:
      return pushdown::Comparison::eq;
  }
}

// A condition on a column of truth values (readers::boolean_column, which a SQL engine
// types BOOLEAN), as the engine casts its literal (pushdown::boolean_truths): the test
// becomes one of the truth values it admits (0 false, 1 true), both, or none, which
// the exact filter compares each cell's truth with. SqlError when the engine cannot
// cast the literal. False, and the test unchanged, on any other column.
bool typed_as_boolean(const sql::Condition& c, const ScanSource& src, Test& t) {
  const std::vector<uint8_t>& coltypes = src.footer.coltypes;
  if (t.col >= coltypes.size() || coltypes[t.col] != pushdown::T_TEXT) return false;
  const uint64_t ceiling = readers::py::max_block_out();
  bool boolean = false;
  try {
    py::gil_scoped_release nogil;
    boolean = readers::boolean_column(src.footer, src.streams, t.col, ceiling);
  } catch (...) {
    raise_query_error();
  }
  if (!boolean) return false;
  const pushdown::Truths truths = pushdown::boolean_truths(literal_of(c.value), comparison_of(t.op), utf8_of(c.column));
  if (!truths.refusal.empty()) raise_sql_error(truths.refusal);
  t.value = sql::FilterValue{};
  t.value.engine_type = arrow_export::ValueType::boolean;
  // Both: every truth is at least false; one: that one; none: a value no truth equals.
  t.op = truths.admits_false && truths.admits_true ? sql::CmpOp::ge : sql::CmpOp::eq;
  t.value.engine_value = truths.admits_false ? 0 : truths.admits_true ? 1 : 2;
  return true;
}

// Conditions whose column's type decides how their literal compares
// (pushdown::compares_by_sql_type), as qz7 sql and DuckDB compare them: on a column the
// engine types as integers, a quoted literal is the integer the engine casts it to
// ('05' is 5) and numbers compare exactly; on a DOUBLE column, a quoted literal is the
// double it spells and cells and literal compare as doubles; on a VARCHAR column text
// compares as text. SqlError when the literal is no value of the column's type.
// Conditions on a table's text column that a SQL engine reading the CSV types as
// BOOLEAN, DATE, TIMESTAMP, TIMESTAMP WITH TIME ZONE or TIME compare values of that
// type. On a BOOLEAN column an equality with a text literal becomes the cell text that
// writes its value; SqlError when the literal is no value of the column's type or the
// column writes the value in several ways. On a column of dates, timestamps or times an
// equality compares values as a range does. A range bound becomes the value the
// literal reads as, and the exact filter compares each cell's value with it; SqlError
// when the literal, of a range or an equality, is a number or no value of the type. A
// column's type is that of all its cells: one scan of each column asked about (none for
// an integer column, BIGINT); whether a column holds moments at all, which an equality
// with a literal no engine type reads asks, is the archive's record where it has one.
void type_conditions(const sql::Statement& st, const ScanSource& src, Conditions& conditions) {
  std::vector<std::pair<size_t, pushdown::QueryResult>> scanned;  // by column, in order of first need
  const auto cells_of = [&](size_t col) -> const pushdown::QueryResult& {
    for (const auto& [c, cells] : scanned)
      if (c == col) return cells;
    scanned.emplace_back(col, column_cells(src, col));
    return scanned.back().second;
  };
  const std::vector<uint8_t>& coltypes = src.footer.coltypes;
  // Whether the condition's column's number or text type decided it.
  const auto typed_by_number_type = [&](size_t k) {
    Test& t = conditions.tests[k];
    if (t.col >= coltypes.size()) return false;
    const pushdown::Literal literal = literal_of(st.conditions[k].value);
    const uint8_t storage = coltypes[t.col];
    if (!pushdown::compares_by_sql_type(storage, literal)) return false;
    const pushdown::SqlType type = pushdown::sql_type(
        storage == pushdown::T_INT
            ? pushdown::INTEGER_COLUMN_TYPE
            : ::qz7::sql::sql_type_name(cell_column(cells_of(t.col)), src.footer.cells.csv_values,
                                          src.footer.kind == readers::Kind::qjson));
    if (type.domain == pushdown::Domain::text) return true;
    if (type.domain != pushdown::Domain::integer && type.domain != pushdown::Domain::real) return false;
    if (literal.quoted) {
      const std::string column_name = utf8_of(st.conditions[k].column);
      const pushdown::Bound b = pushdown::number_bound(type, literal, comparison_of(t.op), column_name);
      if (b.outcome == pushdown::Bound::Outcome::refused) raise_sql_error(b.refusal);
      t.value.numeric = true;
      t.value.num = b.value;
      t.value.text.clear();
      py::tuple was = conditions.tuples[k];
      conditions.tuples[k] = py::make_tuple(was[0], was[1], number_object(b.value));
    }
    if (type.domain == pushdown::Domain::real) {
      t.value.doubles = true;
      t.value.dbl = nearest_double(t.value.num);
    }
    return true;
  };
  // Whether text column col holds dates, timestamps or times: as the archive records its
  // type, else as all its cells type it.
  const auto holds_moments = [&](size_t col) {
    if (src.footer.recorded && col < src.footer.recorded->size())
      return (*src.footer.recorded)[col].type.moments.has_value();
    return arrow_export::engine_type(cell_column(cells_of(col)), false).moments.has_value();
  };
  const bool csv_table = src.footer.kind == readers::Kind::qcolumnar;
  for (size_t k = 0; k < conditions.tests.size(); ++k) {
    if (typed_as_boolean(st.conditions[k], src, conditions.tests[k]) || typed_by_number_type(k) || !csv_table) continue;
    Test& t = conditions.tests[k];
    if (t.col >= coltypes.size() || coltypes[t.col] != pushdown::T_TEXT) continue;
    const bool range = t.op != sql::CmpOp::eq;
    // An equality with a number or a text no engine type reads compares as it is, but on
    // a column of dates, timestamps or times, which refuses it as a range does ('today').
    if (!range && (t.value.numeric || !::qz7::sql::may_name_engine_value(t.value.text)) && !holds_moments(t.col))
      continue;
    const arrow_export::CellColumn column = cell_column(cells_of(t.col));
    const std::string column_name = utf8_of(st.conditions[k].column);
    const arrow_export::ValueType type = arrow_export::engine_type(column, false);
    // Dates, timestamps and times compare by value, an equality too (a column may write
    // one instant in several ways); the literal is cast to the column's type.
    if (range || type.moments) {
      if (!::qz7::sql::engine_type_name(type)) continue;
      const std::string literal = t.value.numeric ? std::string(py::repr(literal_value(st.conditions[k].value)))
                                                  : t.value.text;
      const auto bound = ::qz7::sql::range_bound(type, literal, t.value.numeric, column_name);
      if (const auto* refusal = std::get_if<std::string>(&bound)) raise_sql_error(*refusal);
      t.value.engine_type = type;
      t.value.engine_value = std::get<int64_t>(bound);
      continue;
    }
    const ::qz7::sql::EngineEquality e = ::qz7::sql::engine_equality(column, t.value.text, column_name);
    if (e.outcome == ::qz7::sql::EngineEquality::Outcome::refused) raise_sql_error(e.refusal);
    // No cell holds the value: the literal matches none as text either.
    if (e.outcome != ::qz7::sql::EngineEquality::Outcome::cells || e.cells.empty()) continue;
    t.value.text = e.cells.front();
    py::tuple was = conditions.tuples[k];
    conditions.tuples[k] = py::make_tuple(was[0], was[1], py::str(e.cells.front()));
  }
}

// The pushdown of the conditions: only what the reader keeps a superset for
// (scan_matchers); none without conditions. Ranges compared by value stay with the
// exact filter: the reader compares a text column's cells as text.
std::vector<pushdown::Matcher> pushdown_matchers(const Conditions& conditions, const ColumnResolver& resolve,
                                                 const readers::Footer& footer) {
  if (conditions.tests.empty()) return {};
  py::list pushed;
  for (size_t k = 0; k < conditions.tests.size(); ++k)
    if (!conditions.tests[k].value.engine_type) pushed.append(conditions.tuples[k]);
  const auto ranges = merge_conditions(pushed, [&](py::handle col) {
    return py::object(py::int_(resolve(code_points(col, "a column"))));
  });
  return scan_matchers(ranges, footer);
}

// The columns of the scan: the output columns (want: the SELECT list's, or every
// column), the columns read (need: output and condition columns, ascending, each
// once), and the place of each output column in a scanned row (want_pos). The tests'
// columns become their places in a scanned row too.
struct ScanColumns {
  std::vector<size_t> want;
  std::vector<int64_t> need;
  std::vector<size_t> want_pos;
};

ScanColumns scan_columns(const sql::Statement& st, const ColumnResolver& resolve, std::vector<Test>& tests) {
  ScanColumns out;
  if (!st.select) {
    for (size_t c = 0; c < resolve.ncols(); ++c) out.want.push_back(c);
  } else {
    for (const auto& n : *st.select) out.want.push_back(resolve(n));
  }
  out.need.assign(out.want.begin(), out.want.end());
  for (const auto& t : tests) out.need.push_back(static_cast<int64_t>(t.col));
  std::sort(out.need.begin(), out.need.end());
  out.need.erase(std::unique(out.need.begin(), out.need.end()), out.need.end());
  std::unordered_map<size_t, size_t> proj_pos;
  for (size_t k = 0; k < out.need.size(); ++k) proj_pos[static_cast<size_t>(out.need[k])] = k;
  for (auto& t : tests) t.col = proj_pos[t.col];
  for (size_t c : out.want) out.want_pos.push_back(proj_pos[c]);
  return out;
}

// The rows an answer keeps at most: qz7_cloud._MAX_SQL_ROWS, or the LIMIT when lower.
int64_t row_cap(const sql::Statement& st) {
  int64_t cap = qz7::py::clamp_int(py::module_::import("qz7_cloud").attr("_MAX_SQL_ROWS"));
  if (st.limit && *st.limit < cap) cap = *st.limit;
  return cap;
}

// The answer's size, before the scan: SqlError with the refusal when cap rows (at most
// the table's lines) of width output columns would be too large.
void refuse_oversized(size_t width, size_t ncols, const readers::Footer& footer, int64_t cap) {
  const uint64_t nlines = footer.nlines > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(footer.nlines);
  if (const auto refusal = answer_refusal(width, ncols, std::min<uint64_t>(nlines, cap < 0 ? 0 : cap)))
    raise_sql_error(*refusal);
}

// The one scan of the statement, without the GIL; SqlError "query error: ..." for
// whatever fails in it.
pushdown::QueryResult scan(const ScanSource& src, std::vector<pushdown::Matcher> matchers,
                           const std::vector<int64_t>& need) {
  const ScanThreads workers(readers::py::decode_workers());
  const uint64_t ceiling = readers::py::max_block_out();
  try {
    py::gil_scoped_release nogil;
    return readers::run_scan(src.footer, src.streams, std::move(matchers), need, workers.count(), ceiling);
  } catch (...) {
    raise_query_error();
  }
}

// The rows the statement matches among the scanned rows (width cells each).
struct Matches {
  std::vector<size_t> kept;  // the first cap of them
  uint64_t answered = 0;     // all of them, the cap aside
};

// The exact filter, without the GIL: every scanned row is tested, so the count is of
// the rows the statement matches; the rows kept stop at the cap.
Matches exact_rows(const pushdown::QueryResult& result, size_t width, const std::vector<Test>& tests, Cells cells,
                   int64_t cap) {
  Matches out;
  py::gil_scoped_release nogil;
  const size_t nrows = width ? result.cells.size() / width : 0;
  std::string scratch;
  for (size_t r = 0; r < nrows; ++r) {
    const std::string_view* row = result.cells.data() + r * width;
    bool pass = true;
    for (const auto& t : tests) {
      if (!passes(row[t.col], t.op, t.value, cells, scratch)) {
        pass = false;
        break;
      }
    }
    if (!pass) continue;
    ++out.answered;
    if (cap > 0 && out.kept.size() < static_cast<uint64_t>(cap)) out.kept.push_back(r);
  }
  return out;
}

// The answer rows: the output cells of the kept rows, each read as the archive's cells
// read, decoded as UTF-8.
py::list answer_rows(const pushdown::QueryResult& result, size_t width, const std::vector<size_t>& kept,
                     const std::vector<size_t>& want_pos, Cells cells) {
  PyObject* rows_raw = PyList_New(static_cast<Py_ssize_t>(kept.size()));
  if (!rows_raw) throw py::error_already_set();
  py::list rows = py::reinterpret_steal<py::list>(rows_raw);
  std::string scratch;
  for (size_t i = 0; i < kept.size(); ++i) {
    const std::string_view* row = result.cells.data() + kept[i] * width;
    PyObject* out = PyList_New(static_cast<Py_ssize_t>(want_pos.size()));
    if (!out) throw py::error_already_set();
    PyList_SET_ITEM(rows_raw, static_cast<Py_ssize_t>(i), out);
    for (size_t k = 0; k < want_pos.size(); ++k) {
      PyList_SET_ITEM(out, static_cast<Py_ssize_t>(k),
                      s3::py::str_replacing(cell_value(row[want_pos[k]], scratch, cells)).release().ptr());
    }
  }
  return rows;
}

// The names of the output columns: the stored name, "c<N>" beyond them.
py::list output_names(const std::vector<size_t>& want, const std::vector<std::string>& names) {
  py::list cols;
  for (size_t c : want) {
    if (c < names.size()) {
      cols.append(s3::py::str_replacing(names[c]));
    } else {
      cols.append(py::str("c" + std::to_string(c)));
    }
  }
  return cols;
}

// The store's counters of a statement that succeeded.
void count_statement(CloudStore& store, size_t rows, const pushdown::ScanStats& s) {
  store.count([&](StoreStats& t) {
    t.sql += 1;
    t.sql_rows += rows;
    t.sql_bytes_read += static_cast<uint64_t>(s.bytes_read);
    t.sql_block_bytes += static_cast<uint64_t>(s.total_block_bytes);
  });
}

// The answer's "stats": the scan's counts, but "matched" the rows that match the
// statement (answered), not the superset the pushdown let through.
py::dict stats_dict(const pushdown::ScanStats& s, uint64_t answered) {
  py::dict stats;
  stats["groups_scanned"] = qz7::py::int_from_u128(s.groups_scanned);
  stats["total_groups"] = qz7::py::int_from_u128(s.total_groups);
  stats["groups_skipped"] = qz7::py::int_from_u128(s.groups_skipped);
  stats["blocks_read"] = qz7::py::int_from_u128(s.blocks_read);
  stats["bytes_read"] = qz7::py::int_from_u128(s.bytes_read);
  stats["total_block_bytes"] = qz7::py::int_from_u128(s.total_block_bytes);
  stats["matched"] = py::int_(answered);
  if (s.not_searched) stats["not_searched"] = qz7::py::int_from_u128(s.not_searched);
  return stats;
}

}  // namespace

py::object create_sql_error(py::module_& m) {
  PyObject* cls = PyErr_NewExceptionWithDoc("qz7_cloud.SqlError", "A statement outside the SQL subset.",
                                            PyExc_Exception, nullptr);
  if (!cls) throw py::error_already_set();
  Py_XINCREF(cls);
  g_sql_error = cls;
  m.attr("SqlError") = py::reinterpret_steal<py::object>(cls);
  return m.attr("SqlError");
}

void raise_sql_error(const std::string& message) {
  PyErr_SetObject(g_sql_error, py::str(message).ptr());
  throw py::error_already_set();
}

void install_sql_error_translator() {
  py::register_local_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const sql::Refusal& r) {
      PyErr_SetObject(g_sql_error, py::str(refusal_message(r)).ptr());
    } catch (const CompressionPending& e) {
      PyErr_SetObject(g_sql_error, py::str(e.what()).ptr());
    } catch (const CompressionHeldUp& e) {
      PyErr_SetObject(g_sql_error, py::str(e.what()).ptr());
    }
  });
}

py::list tokenize(py::handle sql) {
  const std::u32string text = code_points(sql, "sql");
  std::vector<sql::Token> toks;
  {
    py::gil_scoped_release nogil;
    toks = sql::tokenize(text);
  }
  py::list out;
  for (const auto& t : toks)
    out.append(py::make_tuple(sql::kind_name(t.kind), str_of(std::u32string_view(text).substr(t.begin, t.end - t.begin))));
  return out;
}

py::str unquote_ident(py::handle t) {
  const std::u32string text = code_points(t, "t");
  return str_of(sql::unquote_ident(text));
}

py::object literal(py::handle kind, py::handle val) {
  if (is_text(kind, "str") || is_text(kind, "num")) {
    const std::u32string text = code_points(val, "val");
    if (is_text(kind, "str")) {
      // val[1:-1] with every '' made '
      std::u32string quoted = text.size() >= 2 ? text : std::u32string(U"''");
      return literal_value(sql::literal(sql::TokKind::str, quoted));
    }
    // A well-formed num token; anything else is read as float() / int() read it.
    const auto toks = [&]() -> std::vector<sql::Token> {
      try {
        return sql::tokenize(text);
      } catch (const sql::Refusal&) {
        return {};
      }
    }();
    if (toks.size() == 1 && toks[0].kind == sql::TokKind::num && toks[0].begin == 0 && toks[0].end == text.size())
      return literal_value(sql::literal(sql::TokKind::num, text));
    py::module_ builtins = py::module_::import("builtins");
    return builtins.attr(text.find(U'.') != std::u32string::npos ? "float" : "int")(val);
  }
  raise_sql_error("expected a literal, got " + repr_of(val));
}

py::tuple parse_sql(py::handle sql) {
  const sql::Statement st = parsed_statement(sql);
  py::object select = py::none();
  if (st.select) {
    py::list names;
    for (const auto& n : *st.select) names.append(str_of(n));
    select = names;
  }
  py::list conditions;
  for (const auto& c : st.conditions) conditions.append(py::make_tuple(str_of(c.column), c.op, literal_value(c.value)));
  py::object limit = st.limit ? py::object(py::int_(*st.limit)) : py::object(py::none());
  return py::make_tuple(str_of(st.object), select, conditions, limit);
}

py::dict compile_pushdown(py::handle conditions, py::handle resolve) {
  const std::vector<Bounds> ranges =
      merge_conditions(conditions, [&](py::handle col) { return py::reinterpret_borrow<py::object>(resolve)(col); });
  py::dict out;
  for (const Bounds& b : ranges)
    out[b.idx] = both_equal(b) ? py::tuple(py::make_tuple("=", b.lo)) : py::tuple(py::make_tuple(b.lo, b.hi));
  return out;
}

bool is_num(py::handle x) { return (PyLong_Check(x.ptr()) && !PyBool_Check(x.ptr())) || PyFloat_Check(x.ptr()); }

bool exact_ok(py::handle cell, py::handle op, py::handle val) {
  qz7::py::AnyText c(cell, "cell");
  std::string scratch;
  const std::string_view s = cell_value(c.bytes(), scratch);
  const sql::CmpOp o = PyUnicode_Check(op.ptr()) ? sql::cmp_op(py::str(op).cast<std::string>()) : sql::CmpOp::other;
  sql::FilterValue v;
  if (is_num(val)) {
    v.numeric = true;
    v.num = num_of(val);
  } else {
    py::object text = PyUnicode_Check(val.ptr()) ? py::reinterpret_borrow<py::object>(val) : steal(PyObject_Str(val.ptr()));
    v.text = s3::py::utf8_of(text);
  }
  return sql::exact_ok(s, o, v);
}

py::dict run_sql(CloudStore& store, py::handle sql_text) {
  const sql::Statement st = parsed_statement(sql_text);
  const py::str obj = str_of(st.object);
  const OpenedReader opened = open_queryable(store, obj);
  const ScanSource& src = *opened.source;
  const Cells cells = cells_of_archive(src.footer);
  const u128 file_ncols = readers::file_columns(src.footer);
  const size_t ncols = file_ncols > SIZE_MAX / 2 ? SIZE_MAX / 2 : static_cast<size_t>(file_ncols);
  const ColumnResolver resolve(opened, ncols);

  // Condition columns resolve before the SELECT list.
  Conditions conditions = read_conditions(st, resolve);
  type_conditions(st, src, conditions);
  std::vector<pushdown::Matcher> matchers = pushdown_matchers(conditions, resolve, src.footer);
  const ScanColumns columns = scan_columns(st, resolve, conditions.tests);
  const int64_t cap = row_cap(st);
  refuse_oversized(columns.want.size(), ncols, src.footer, cap);

  const pushdown::QueryResult result = scan(src, std::move(matchers), columns.need);
  const size_t width = columns.need.size();
  const Matches matches = exact_rows(result, width, conditions.tests, cells, cap);
  py::list rows = answer_rows(result, width, matches.kept, columns.want_pos, cells);
  py::list names = output_names(columns.want, resolve.names());
  count_statement(store, matches.kept.size(), result.stats);

  py::dict answer;
  answer["columns"] = names;
  answer["rows"] = rows;
  answer["row_count"] = py::int_(matches.kept.size());
  // Whether the limit or the service's row cap left matching rows out of the answer.
  answer["truncated"] = py::bool_(matches.answered > matches.kept.size());
  answer["object"] = obj;
  answer["stats"] = stats_dict(result.stats, matches.answered);
  return answer;
}

}  // namespace qz7::cloud::py
