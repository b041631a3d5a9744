// Condition records typed by their column, and the reader's predicates of them.
#include "interop/sql/py_typed.h"

#include <string>
#include <utility>

#include "framework/pushdown/predicates.h"
#include "framework/pybridge/buffer.h"
#include "framework/pybridge/imports.h"
#include "framework/pybridge/ints.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/objects.h"
#include "framework/pybridge/text.h"
#include "framework/support/errors.h"
#include "interop/arrow/arrow_export.h"
#include "interop/sql/py_sql.h"
#include "interop/sql/py_temporal.h"
#include "interop/sql/typed_cells.h"
#include "interop/sql/where_bounds.h"
#include "readers/common/learned_columns.h"

namespace qz7::py::sql {

namespace {

using namespace pybind11::literals;
using pushdown::Domain;
using qz7::sql::Side;

// The record's value under key, or a null object.
py::object field(py::handle rec, const char* key) {
  py::object v = steal(PyObject_CallMethod(rec.ptr(), "get", "s", key));
  return v.is_none() ? py::object() : v;
}

// The text of a literal (kind, text).
py::object literal_text(py::handle lit) { return steal(PySequence_GetItem(lit.ptr(), 1)); }

// The cells of (data, ends) as column_cells packs them: data back to back, ends the
// offset where each ends, a little-endian 64-bit integer each.
std::vector<std::string_view> unpacked_cells(std::string_view data, std::string_view ends) {
  std::vector<std::string_view> cells(ends.size() / 8);
  uint64_t from = 0;
  for (size_t i = 0; i < cells.size(); ++i) {
    uint64_t end = 0;
    for (int b = 7; b >= 0; --b) end = end << 8 | static_cast<unsigned char>(ends[i * 8 + static_cast<size_t>(b)]);
    if (end < from || end > data.size()) throw ValueError("a column's cells end outside their data");
    cells[i] = data.substr(from, end - from);
    from = end;
  }
  return cells;
}

// Calls read(column, values, json) on the cells of column index of reader, a window of
// row groups at a time as reader._column_windows gives them (the whole column at once,
// reader._column_cells, from a reader that reads no windows), without the GIL, until
// read returns false: the cells of one window are held at once.
template <class Read>
void each_window(py::handle reader, py::handle index, Read&& read) {
  auto see = [&](py::handle data_obj, py::handle ends_obj, py::handle values, py::handle json) {
    const ByteView data_buffer(data_obj), ends_buffer(ends_obj);
    const bool v = truthy(values), j = truthy(json);
    py::gil_scoped_release nogil;
    const std::vector<std::string_view> cells = unpacked_cells(data_buffer.view(), ends_buffer.view());
    arrow_export::CellColumn column;
    column.cells = cells.data();
    column.rows = cells.size();
    return static_cast<bool>(read(column, v, j));
  };
  if (py::hasattr(reader, "_column_windows")) {
    reader.attr("_column_windows")(index, py::cpp_function([&](py::object d, py::object e, py::object v, py::object j) {
      return see(d, e, v, j);
    }));
    return;
  }
  if (py::hasattr(reader, "_column_cells")) {
    py::tuple got = reader.attr("_column_cells")(index);
    see(got[0], got[1], got[2], got[3]);
    return;
  }
  // Any other reader: its scan of the column, each cell as its Latin-1 text.
  py::object rows = py::tuple(reader.attr("scan")("where"_a = py::dict(), "select"_a = py::make_tuple(index)))[0];
  std::string data, ends, bytes;
  for (py::handle row : rows) {
    py::object cell = steal(PySequence_GetItem(row.ptr(), 0));
    bytes.clear();
    if (!cell.is_none()) latin1_bytes(cell, bytes);
    data += bytes;
    const uint64_t end = data.size();
    for (int b = 0; b < 8; ++b) ends.push_back(static_cast<char>((end >> (8 * b)) & 0xFF));
  }
  see(py::bytes(data), py::bytes(ends), py::bool_(false), py::bool_(false));
}

bool is_str_literal(py::handle lit) {
  py::object kind = steal(PySequence_GetItem(lit.ptr(), 0));
  return PyUnicode_Check(kind.ptr()) && PyUnicode_CompareWithASCIIString(kind.ptr(), "str") == 0;
}

[[noreturn]] void refuse(const std::string& message) {
  PyErr_SetObject(PyExc_ValueError, utf8_str(message).ptr());
  throw py::error_already_set();
}

// The range check of an integer bound of a text column: ValueError outside the signed
// 64-bit range.
py::object checked_int(py::object v, py::handle text) {
  int overflow = 0;
  PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
  if (PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0) {
    PyErr_SetObject(PyExc_ValueError,
                    (py::str("bound ") + py::repr(text) + py::str(" is outside the 64-bit integer range")).ptr());
    throw py::error_already_set();
  }
  return v;
}

py::object float_of(py::handle text) {
  return steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyFloat_Type), text.ptr()));
}

py::object moved_by_one(py::handle v, Side side) {
  return steal(PyNumber_Add(v.ptr(), py::int_(side == Side::lower ? 1 : -1).ptr()));
}

// The next double inward of the double v when strict (step_inward), else v; a null
// object when nothing passes.
py::object inward(py::object v, bool strict, Side side) {
  if (!strict) return v;
  const std::optional<double> d = qz7::sql::step_inward(PyFloat_AsDouble(v.ptr()), side);
  return d ? py::object(py::float_(*d)) : py::object();
}

// A bound of an integer column: int() of its text, exact at any size, a strict one
// moved by one; a text that int() refuses as a number (a fraction) stays a float, the
// next double inward when strict, which the reader rounds inward to the integers it
// admits. A null object when nothing passes.
py::object integer_column_bound(py::handle text, bool strict, Side side) {
  PyObject* i = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyLong_Type), text.ptr());
  if (!i) {
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
    PyErr_Clear();
    return inward(float_of(text), strict, side);
  }
  py::object v = py::reinterpret_steal<py::object>(i);
  return strict ? moved_by_one(v, side) : v;
}

// A bound compared as a double: float() of its text, the next double inward when
// strict; a null object when nothing passes.
py::object double_bound(py::handle text, bool strict, Side side) { return inward(float_of(text), strict, side); }

// The value of an equality: a number literal (a "num" token that starts like a
// number, or the infinity or NaN a column's type made of a literal) as the int or
// float it spells, compared by value; anything else as text.
py::object equality_value(py::handle lit) {
  py::object text = literal_text(lit);
  if (!is_str_literal(lit) && PyUnicode_Check(text.ptr())) {
    const std::string t = text_of(text);
    const size_t d = !t.empty() && t[0] == '-' ? 1 : 0;
    const std::optional<double> word = pushdown::read_decimal(t) ? std::nullopt : pushdown::cast_double(t);
    if (word) return py::float_(*word);
    if (d < t.size() && t[d] >= '0' && t[d] <= '9') {
      if (PyObject* i = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyLong_Type), text.ptr()))
        return py::reinterpret_steal<py::object>(i);
      if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
      PyErr_Clear();
      if (PyObject* f = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyFloat_Type), text.ptr()))
        return py::reinterpret_steal<py::object>(f);
      if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
      PyErr_Clear();
    }
  }
  return reader_text(text);
}

// A bound of a text column, whose range compares the cells that read as numbers: the
// number the text spells (int() when it reads as one, else float()); a strict bound
// is the nearest value inward (a null object when nothing passes).
py::object text_column_bound(py::handle text, bool strict, Side side) {
  py::object v;
  if (PyObject* i = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyLong_Type), text.ptr())) {
    v = checked_int(py::reinterpret_steal<py::object>(i), text);
  } else {
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
    PyErr_Clear();
    v = float_of(text);
  }
  if (!strict) return v;
  if (PyLong_Check(v.ptr())) {
    const long long i = v.cast<long long>();
    if (!qz7::sql::steps_as_double(i)) return moved_by_one(v, side);
    return inward(py::float_(static_cast<double>(i)), strict, side);
  }
  return inward(v, strict, side);
}

py::dict empty_record() {
  py::dict out;
  out["lo"] = py::make_tuple("num", "1");
  out["hi"] = py::make_tuple("num", "0");
  return out;
}

// The number literal that writes an exact number: an integer's digits, a double's
// repr (inf and -inf for the infinities).
py::tuple number_literal(const pushdown::Num& n) {
  py::object v;
  switch (n.kind) {
    case pushdown::Num::Kind::small:
      v = int_from_i128(n.i);
      break;
    case pushdown::Num::Kind::big:
      v = steal(PyLong_FromString(((n.negative ? "-" : "") + n.digits).c_str(), nullptr, 10));
      break;
    case pushdown::Num::Kind::real:
      v = py::float_(n.r);
      break;
  }
  return py::make_tuple("num", py::str(v));
}

// The literal of a record's entry as literal_values reads it.
pushdown::Literal literal_of(py::handle lit) {
  return pushdown::Literal{is_str_literal(lit), text_of(literal_text(lit))};
}

// Each literal of a record with the comparison it stands in: visit(key, flag key (null
// for "eq"), literal, comparison, flag (a null object when the record has none)) for
// "lo" (> when its "lo_excl" flag is set, else >=), "hi" (< or <=) and "eq" (=), those
// the record holds, in that order.
template <class Visit>
void for_each_literal(py::handle rec, Visit&& visit) {
  struct Entry {
    const char* key;
    const char* flag;
    pushdown::Comparison strict_op, op;
  };
  for (const Entry& e : {Entry{"lo", "lo_excl", pushdown::Comparison::gt, pushdown::Comparison::ge},
                         Entry{"hi", "hi_excl", pushdown::Comparison::lt, pushdown::Comparison::le},
                         Entry{"eq", nullptr, pushdown::Comparison::eq, pushdown::Comparison::eq}}) {
    py::object lit = field(rec, e.key);
    if (!lit) continue;
    py::object flag = e.flag ? field(rec, e.flag) : py::object();
    visit(e.key, e.flag, lit, flag && truthy(flag) ? e.strict_op : e.op, flag);
  }
}

// The record with its literals as the numbers a column of number type makes of them
// (number_bound), each bound's flag its strictness; the empty record when one admits
// no value. A number literal that is no decimal (an infinity a client sent) stays as
// it is. ValueError with the refusal of a literal that is no value of the type.
py::object number_record(const pushdown::SqlType& type, py::handle written, py::handle rec) {
  const std::string column = text_of(py::str(written));
  py::dict out;
  bool none = false;
  for_each_literal(rec, [&](const char* key, const char* flag_key, py::handle lit, pushdown::Comparison op,
                            py::handle flag) {
    if (none) return;  // the record admits nothing already
    const pushdown::Literal literal = literal_of(lit);
    if (!literal.quoted && !pushdown::read_decimal(literal.text)) {
      out[key] = lit;
      if (flag) out[flag_key] = flag;
      return;
    }
    const pushdown::Bound b = pushdown::number_bound(type, literal, op, column);
    if (b.outcome == pushdown::Bound::Outcome::refused) refuse(b.refusal);
    none = none || b.outcome == pushdown::Bound::Outcome::none;
    out[key] = number_literal(b.value);
    if (flag_key) out[flag_key] = py::bool_(b.strict);
  });
  return none ? py::object(empty_record()) : py::object(out);
}

// An equality on a text column of a table that the engine types as BOOLEAN, DATE or
// TIMESTAMP, when its literal reads as such a value (only then is the column read to
// learn its type): it finds the cells of the literal's value, as the cell text that
// writes it (no row when none does); a literal that is no value of the column's type
// and a value that the column writes in several ways are refused. A null object for
// any other condition, and for NDJSON records, whose strings stay text as read_json
// reads them (their dates and timestamps are temporal_record's, their JSON booleans
// boolean_record's).
py::object engine_typed_record(py::handle reader, py::handle written, py::handle index, uint8_t storage,
                               py::handle rec) {
  py::object eq = field(rec, "eq");
  if (!eq || field(rec, "lo") || field(rec, "hi")) return py::object();
  py::object text = literal_text(eq);
  if (!PyUnicode_Check(text.ptr()) || !qz7::sql::reads_as_engine_value(text_of(text))) return py::object();
  if (!py::hasattr(reader, "kind")) return py::object();
  if (text_of(py::str(reader.attr("kind"))) != "qcolumnar" || storage != pushdown::T_TEXT) return py::object();

  // The column's type, as the exports type it from all its cells, and the cells of the
  // literal's value as each type it may be reads them: one reading of the column, a
  // window at a time.
  const std::string literal = text_of(text);
  arrow_export::EngineTyping typing(false);
  std::vector<qz7::sql::EqualCellValues> equal;
  for (const arrow_export::ValueType t :
       {arrow_export::ValueType::boolean, arrow_export::ValueType::date32, arrow_export::ValueType::timestamp})
    equal.emplace_back(t, literal);
  each_window(reader, index, [&](const arrow_export::CellColumn& column, bool, bool) {
    typing.add(column);
    for (qz7::sql::EqualCellValues& e : equal) e.add(column);
    return true;
  });
  const arrow_export::ValueType type = typing.type();
  const char* type_name = qz7::sql::engine_type_name(type);
  if (!type_name) return py::object();
  const py::str what = py::str(std::string("the ") + type_name + " column ") + py::repr(written);
  std::optional<std::vector<std::string>> values;
  for (const qz7::sql::EqualCellValues& e : equal)
    if (e.type() == type) values = e.values();
  if (!values) {
    PyErr_SetObject(PyExc_ValueError, (py::repr(text) + py::str(" is not a value of ") + what).ptr());
    throw py::error_already_set();
  }
  if (values->empty()) return empty_record();
  if (values->size() > 1) {
    py::str spellings("");
    for (const std::string& v : *values)
      spellings = spellings + py::str(spellings.equal(py::str("")) ? "" : ", ") + py::repr(latin1_str(v));
    PyErr_SetObject(PyExc_ValueError,
                    (what + py::str(" writes ") + py::repr(text) +
                     py::str(" in " + std::to_string(values->size()) + " ways (") + spellings +
                     py::str("), which one comparison of its text cannot find; an export (qz7 arrow, qz7_duckdb) "
                             "compares its values"))
                        .ptr());
    throw py::error_already_set();
  }
  py::dict out;
  out["eq"] = py::make_tuple("str", latin1_str(values->front()));
  return out;
}

// A condition record on a column of truth values (reader._boolean_column), as the
// engine compares its literals (pushdown::boolean_truths): the truth values every
// literal admits, as a record of the numbers 0 (false) and 1 (true). ValueError with
// the refusal of a literal the engine cannot cast. A null object for any other column.
py::object boolean_record(py::handle reader, py::handle written, py::handle index, uint8_t storage, py::handle rec) {
  if (storage != pushdown::T_TEXT || !py::hasattr(reader, "_boolean_column")) return py::object();
  if (!truthy(reader.attr("_boolean_column")(index))) return py::object();
  const std::string column = text_of(py::str(written));
  bool admits_false = true, admits_true = true;
  for_each_literal(rec, [&](const char*, const char*, py::handle lit, pushdown::Comparison op, py::handle) {
    const pushdown::Truths t = pushdown::boolean_truths(literal_of(lit), op, column);
    if (!t.refusal.empty()) refuse(t.refusal);
    admits_false = admits_false && t.admits_false;
    admits_true = admits_true && t.admits_true;
  });
  if (!admits_false && !admits_true) return empty_record();
  py::dict out;
  if (admits_false && admits_true) {
    out["lo"] = py::make_tuple("num", "0");
    out["hi"] = py::make_tuple("num", "1");
  } else {
    out["eq"] = py::make_tuple("num", admits_true ? "1" : "0");
  }
  return out;
}

}  // namespace

py::object reader_text(py::handle text) {
  if (!PyUnicode_Check(text.ptr())) return py::reinterpret_borrow<py::object>(text);
  if (PyUnicode_IS_ASCII(text.ptr())) return py::reinterpret_borrow<py::object>(text);
  return latin1_str(text_of(text));
}

ColumnTypes::Known& ColumnTypes::known(py::handle index) {
  for (Known& k : known_)
    if (equals(k.index, index)) return k;
  Known k;
  k.index = py::reinterpret_borrow<py::object>(index);
  k.storage = static_cast<uint8_t>(clamp_int(reader_.attr("coltype")(index)));
  known_.push_back(std::move(k));
  return known_.back();
}

uint8_t ColumnTypes::storage(py::handle index) { return known(index).storage; }

const pushdown::SqlType& ColumnTypes::engine(py::handle index) {
  Known& k = known(index);
  if (!k.engine) k.engine = pushdown::sql_type(k.storage == pushdown::T_INT ? pushdown::INTEGER_COLUMN_TYPE
                                                                            : read_type(index));
  return *k.engine;
}

namespace {

// The SQL types of the columns of the archives the process read, as read_type learnt them.
readers::LearnedColumns<std::string>& learned_sql_types() {
  static readers::LearnedColumns<std::string> learned;
  return learned;
}

// The archive a reader reads, by its open file and footer streams, or, for the
// in-memory reader (qz7reader.QZ7Reader), by its file and the streams it holds, blocks
// included (learned_columns.h); none for a reader of no file of its own.
std::optional<readers::ArchiveIdentity> reader_identity(py::handle reader) {
  if (!py::hasattr(reader, "_streams")) return std::nullopt;
  py::object streams = reader.attr("_streams");
  if (!PyDict_Check(streams.ptr())) return std::nullopt;
  auto stream = [&](const char* name) {
    PyObject* v = PyDict_GetItemString(streams.ptr(), name);  // borrowed
    if (!v || !PyBytes_Check(v)) return std::string_view();
    return std::string_view(PyBytes_AS_STRING(v), static_cast<size_t>(PyBytes_GET_SIZE(v)));
  };
  if (!py::hasattr(reader, "_f")) {
    if (!py::isinstance(reader, import_name("qz7reader", "QZ7Reader"))) return std::nullopt;
    const std::optional<std::string> file = fs_path_if_any(reader.attr("path"));
    if (!file) return std::nullopt;
    const std::string_view meta = stream("meta"), index = stream("index"), blocks = stream("blocks");
    py::gil_scoped_release nogil;
    return readers::archive_identity_of_path(*file, meta, index, blocks);
  }
  py::object f = reader.attr("_f");
  if (!py::hasattr(f, "fileno")) return std::nullopt;
  int fd = -1;
  try {
    fd = py::cast<int>(f.attr("fileno")());
  } catch (py::error_already_set&) {
    return std::nullopt;  // a closed file
  }
  return readers::archive_identity_of_descriptor(fd, stream("meta"), stream("index"));
}

}  // namespace

std::string ColumnTypes::read_type(py::handle index) {
  // The type the archive's writer learnt from every cell, where it records one.
  if (py::hasattr(reader_, "_recorded_type")) {
    py::object recorded = reader_.attr("_recorded_type")(index);
    if (!recorded.is_none()) {
      const auto kind = static_cast<arrow_export::ValueType::Kind>(clamp_int(recorded[py::int_(0)]));
      return std::string(qz7::sql::engine_sql_name(kind, truthy(recorded[py::int_(1)])));
    }
  }
  // A column's type learnt before for the archive is not learnt again: a selective
  // answer reads only the row groups its condition leaves.
  std::optional<readers::ArchiveIdentity> identity;
  std::optional<size_t> col;
  if (PyLong_Check(index.ptr()) && clamp_int(index) >= 0) {
    col = static_cast<size_t>(clamp_int(index));
    if (!identity_) identity_ = reader_identity(reader_);
    identity = *identity_;
  }
  if (identity)
    if (std::optional<std::string> known = learned_sql_types().find(*identity, *col)) return *known;
  std::string type = read_column_type(index);
  if (identity) learned_sql_types().keep(*identity, *col, type);
  return type;
}

std::string ColumnTypes::read_column_type(py::handle index) {
  std::optional<qz7::sql::SqlTyping> typing;
  each_window(reader_, index, [&](const arrow_export::CellColumn& column, bool values, bool json) {
    if (!typing) typing.emplace(values, json);
    typing->add(column);
    return true;
  });
  if (!typing) return std::string(qz7::sql::sql_type_name(arrow_export::CellColumn{}, false, false));
  return std::string(typing->name());
}

const std::optional<std::string>& ColumnTypes::json_number_obstacle(py::handle index) {
  Known& k = known(index);
  if (!k.json_obstacle) {
    std::optional<std::string> obstacle;
    each_window(reader_, index, [&](const arrow_export::CellColumn& column, bool, bool) {
      obstacle = qz7::sql::json_number_obstacle(column);
      return !obstacle;
    });
    k.json_obstacle = std::move(obstacle);
  }
  return *k.json_obstacle;
}

namespace {

// The text of a JSON value, shortened for a message.
std::string shown_value(const std::string& text) {
  constexpr size_t kShown = 40;
  return text.size() <= kShown ? text : text.substr(0, kShown) + "...";
}

// A column of JSON texts: the values of an NDJSON field that mix kinds (or hold arrays),
// which a SQL engine (DuckDB read_json) types JSON, as the reader learns it
// (_json_column). The engine compares such a column's text with a quoted literal, which
// must be a JSON text ('"s1"', '5'), by equality (eq_json), and casts each value to a
// number for a comparison with a number, which fails on a value that is none. An
// object of a key that holds other values elsewhere (the reader's _json_columns) is
// left to the reader, which refuses every condition on it. nullopt for any other
// column.
std::optional<TypedRecord> json_text_record(ColumnTypes& types, py::handle reader, py::handle written,
                                            py::handle index, py::handle rec) {
  if (!py::hasattr(reader, "_json_column")) return std::nullopt;
  if (py::hasattr(reader, "_json_columns") && py::list(reader.attr("_json_columns")).contains(index))
    return TypedRecord{py::reinterpret_borrow<py::object>(rec), std::nullopt, true};
  if (!truthy(reader.attr("_json_column")(index))) return std::nullopt;
  const std::string column = text_of(py::str(written));
  const std::string several = "column '" + column + "' holds values of several kinds, which DuckDB reads as JSON texts";
  py::dict out;
  for (const char* key : {"lo", "hi", "eq"}) {
    py::object lit = field(rec, key);
    if (!lit) continue;
    const std::string text = text_of(literal_text(lit));
    if (is_str_literal(lit)) {
      if (std::string_view(key) != "eq")
        refuse("'" + text + "' is a text, and " + several +
               ", which ranges here do not order: compare a JSON text with = instead");
      try {
        py::module_::import("json").attr("loads")(literal_text(lit));
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        const std::string as_json =
            text_of(py::module_::import("json").attr("dumps")(literal_text(lit), "ensure_ascii"_a = false));
        refuse("'" + text + "' is no JSON text, and " + several + ": compare it with a JSON text ('" + as_json +
               "' for the text " + text + ")");
      }
      out["eq"] = py::make_tuple("json", literal_text(lit));
      continue;
    }
    if (const std::optional<std::string>& obstacle = types.json_number_obstacle(index)) {
      const bool boolean = *obstacle == "true" || *obstacle == "false";
      refuse(several + ": it compares them with " + text + " by casting each to a number, " +
             (boolean ? "true and false as 1 and 0, which is not done here"
                      : "and " + shown_value(*obstacle) + " is none") +
             "; compare a JSON text with = instead (" + column + " = '" + shown_value(*obstacle) + "')");
    }
    out[key] = lit;
    const char* flag = std::string_view(key) == "lo" ? "lo_excl" : std::string_view(key) == "hi" ? "hi_excl" : nullptr;
    if (flag)
      if (py::object f = field(rec, flag)) out[flag] = f;
  }
  return TypedRecord{out, std::nullopt, true};
}

}  // namespace

TypedRecord typed_record(ColumnTypes& types, py::handle reader, py::handle written, py::handle index,
                         py::handle rec) {
  if (std::optional<TypedRecord> json = json_text_record(types, reader, written, index, rec)) return *json;
  if (std::optional<TypedRecord> moments = temporal_record(types, reader, written, index, rec)) return *moments;
  const uint8_t storage = types.storage(index);
  if (py::object truths = boolean_record(reader, written, index, storage, rec))
    return TypedRecord{truths, Domain::boolean, true};
  bool decides = false;
  for (const char* key : {"lo", "hi", "eq"})
    if (py::object lit = field(rec, key)) decides = decides || pushdown::compares_by_sql_type(storage, literal_of(lit));
  if (decides) {
    const pushdown::SqlType& type = types.engine(index);
    switch (type.domain) {
      case Domain::integer:
      case Domain::real:
        return TypedRecord{number_record(type, written, rec), type.domain, true};
      case Domain::text:
        // Text orders as text: a quoted bound of a range is no number to compare.
        for (const char* key : {"lo", "hi"}) {
          py::object lit = field(rec, key);
          if (lit && is_str_literal(lit)) refuse(pushdown::text_range_refusal(literal_of(lit), text_of(py::str(written))));
        }
        return TypedRecord{py::reinterpret_borrow<py::object>(rec), std::nullopt, true};
      case Domain::boolean:
      case Domain::other:
        break;
    }
  }
  if (py::object typed = engine_typed_record(reader, written, index, storage, rec))
    return TypedRecord{typed, std::nullopt, true};
  check_range_numbers(written, rec);
  return TypedRecord{py::reinterpret_borrow<py::object>(rec), std::nullopt, false};
}

py::object record_predicate(py::handle rec, uint8_t storage, std::optional<Domain> domain) {
  if (py::object moments = temporal_predicate_of(rec)) return moments;
  if (py::object eq = field(rec, "eq")) {
    // A JSON text compares with the JSON texts of a column of them.
    py::object kind = steal(PySequence_GetItem(eq.ptr(), 0));
    if (PyUnicode_Check(kind.ptr()) && PyUnicode_CompareWithASCIIString(kind.ptr(), "json") == 0)
      return py::make_tuple("eq_json", reader_text(literal_text(eq)));
    // A text literal on a number column whose type did not decide compares its text.
    if (is_str_literal(eq) && !domain && (storage == pushdown::T_DEC || storage == pushdown::T_INT))
      return py::make_tuple("eq_text", reader_text(literal_text(eq)));
    if (domain == Domain::boolean) {
      py::object truth = steal(PyNumber_Long(literal_text(eq).ptr()));
      return py::make_tuple("truth", truth, truth);
    }
    return py::make_tuple("=", equality_value(eq));
  }
  if (domain == Domain::boolean) {
    // Truth values from 0 to 1 (boolean_record's bounds, which are inclusive).
    auto truth = [&](const char* key, int open) -> py::object {
      py::object lit = field(rec, key);
      return lit ? steal(PyNumber_Long(literal_text(lit).ptr())) : py::int_(open);
    };
    return py::make_tuple("truth", truth("lo", 0), truth("hi", 1));
  }
  const bool real = domain ? *domain == Domain::real : storage == pushdown::T_DEC;
  const bool integer = domain ? *domain == Domain::integer : storage == pushdown::T_INT;
  auto bound = [&](const char* key, const char* excl, Side side) -> py::object {
    py::object lit = field(rec, key);
    if (!lit) return py::none();
    py::object strict_flag = field(rec, excl);
    const bool strict = strict_flag && truthy(strict_flag);
    py::object text = literal_text(lit);
    if (real) return double_bound(text, strict, side);
    return integer ? integer_column_bound(text, strict, side) : text_column_bound(text, strict, side);
  };
  py::object lo = bound("lo", "lo_excl", Side::lower), hi = bound("hi", "hi_excl", Side::upper);
  // A bound that nothing passes: the range that holds nothing.
  if (!lo || !hi) return py::make_tuple(1, 0);
  return py::make_tuple(lo, hi);
}

py::object typed_predicate(py::handle reader, py::handle written, py::handle index, py::handle rec) {
  ColumnTypes types(reader);
  const TypedRecord t = typed_record(types, reader, written, index, rec);
  if (!t.typed) return py::none();
  return record_predicate(t.rec, types.storage(index), t.domain);
}

py::object json_record(py::handle items) {
  if (!PyList_Check(items.ptr()) && !PyTuple_Check(items.ptr())) return py::object();
  const Py_ssize_t n = PySequence_Size(items.ptr());
  const auto literal = [](py::handle v) -> py::object {
    if (PyUnicode_Check(v.ptr())) return py::make_tuple("str", v);
    // true and false compare as the numbers 1 and 0, as the engine casts a truth value
    // to compare it with a number (and a BOOLEAN column takes them as its truths).
    if (PyBool_Check(v.ptr())) return py::make_tuple("num", v.ptr() == Py_True ? "1" : "0");
    if ((PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr())) || PyFloat_Check(v.ptr()))
      return py::make_tuple("num", py::str(v));
    return py::object();
  };
  py::dict rec;
  py::object first = n > 0 ? steal(PySequence_GetItem(items.ptr(), 0)) : py::object();
  if (n >= 2 && PyUnicode_Check(first.ptr()) && PyUnicode_CompareWithASCIIString(first.ptr(), "=") == 0) {
    py::object eq = literal(steal(PySequence_GetItem(items.ptr(), 1)));
    if (!eq) return py::object();
    rec["eq"] = eq;
    return rec;
  }
  if (n != 2) return py::object();
  for (Py_ssize_t i = 0; i < 2; ++i) {
    py::object v = steal(PySequence_GetItem(items.ptr(), i));
    if (v.is_none()) continue;
    py::object lit = literal(v);
    if (!lit) return py::object();
    rec[i == 0 ? "lo" : "hi"] = lit;
  }
  return rec;
}

}  // namespace qz7::py::sql
