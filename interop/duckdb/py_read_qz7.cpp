// read_qz7 and _resolve: an archive decoded into one Arrow table; _TableStream: the
// same table a run of row groups at a time.
#include <fcntl.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codecs/qcolumnar/cells.h"
#include "framework/pushdown/py_answer.h"
#include "framework/pushdown/py_predicates.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/imports.h"
#include "framework/pybridge/ints.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/objects.h"
#include "framework/pybridge/text.h"
#include "framework/support/errors.h"
#include "framework/support/file_io.h"
#include "framework/support/memory.h"
#include "interop/arrow/batch_stream.h"
#include "interop/arrow/py_arrow_capsules.h"
#include "interop/duckdb/archive_columns.h"
#include "interop/duckdb/py_duckdb.h"
#include "interop/duckdb/record_columns.h"
#include "interop/duckdb/table_stream.h"
#include "readers/common/column_names.h"
#include "readers/common/footer.h"
#include "readers/common/learned_columns.h"
#include "readers/common/py_readers.h"
#include "readers/common/range_file.h"

namespace qz7::py::duckdb {

namespace {

using arrow_export::BadCell;
using arrow_export::ValueType;

py::object module_attr(const char* name) { return py::module_::import("qz7_duckdb").attr(name); }

// A stream of the reader's stream set as a view into its bytes object, which the
// caller keeps alive; empty when absent.
std::string_view stream_view(py::handle streams, const char* name, py::object& holder) {
  PyObject* v = PyDict_GetItemString(streams.ptr(), name);
  if (!v || !PyBytes_Check(v)) return {};
  holder = py::reinterpret_borrow<py::object>(v);
  return {PyBytes_AS_STRING(v), static_cast<size_t>(PyBytes_GET_SIZE(v))};
}

// A new descriptor of the file f (a binary file object) has open.
int duplicate_of(py::handle f) {
  const int fd = ::fcntl(py::cast<int>(py::reinterpret_borrow<py::object>(f).attr("fileno")()), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
  }
  return fd;
}

// The streams of an open reader as the scans of a table read them: the in-memory
// reader's (qz7reader.QZ7Reader), blocks included, or the seek reader's
// (qz7_rangereader.RangeReader, which keeps its file open), whose blocks a scan reads
// from the file by position, through a descriptor of their own, as it needs them. The
// views point into the bytes objects of the reader's streams, which this keeps.
class ReaderStreams {
 public:
  ReaderStreams(py::handle reader, py::handle path) {
    py::object streams = reader.attr("_streams");
    kind = text_of(reader.attr("kind")) == "qjson" ? readers::Kind::qjson : readers::Kind::qcolumnar;
    meta = stream_view(streams, "meta", holders_[0]);
    query.index = stream_view(streams, "index", holders_[1]);
    if (kind == readers::Kind::qcolumnar) query.bloom = stream_view(streams, "bloom", holders_[2]);
    verbatim_ = stream_view(streams, "verbatim", holders_[3]);
    row_modes_ = stream_view(streams, "row_modes", holders_[4]);
    template_ = stream_view(streams, "template", holders_[5]);
    unchecked_ = text_of(reader.attr("_unchecked"));
    if (py::hasattr(reader, "_f")) {
      py::object off = reader.attr("_blocks_off");
      blocks_off = off.is_none() ? std::nullopt : std::optional(py::cast<uint64_t>(off));
      blocks_len = py::cast<uint64_t>(reader.attr("_blocks_len"));
      fd_ = py::cast<int>(reader.attr("_f").attr("fileno")());
      blocks_ = std::make_unique<readers::BlockFile>(
          std::make_unique<InputFile>(duplicate_of(reader.attr("_f")), fs_path(path)), blocks_off, blocks_len);
      fetch_ = [blocks = blocks_.get()](u128 off, u128 clen) { return blocks->read(off, clen); };
    } else {
      query.blocks = stream_view(streams, "blocks", holders_[6]);
      blocks_len = query.blocks->size();
      file_ = fs_path_if_any(path);
    }
  }

  readers::Kind kind;
  std::string_view meta;
  readers::QueryStreams query;  // blocks nullopt: read through fetch()
  std::optional<uint64_t> blocks_off;
  uint64_t blocks_len = 0;

  // What reads the blocks from the file: null when they are in memory (query.blocks).
  const qcolumnar::BlockFetch* fetch() const { return blocks_ ? &fetch_ : nullptr; }

  // The footer as the readers parse it (reading the blocks a record needs), with what
  // no checksum covers. A footer with records that no scan reads is refused
  // (ValueError): every record leaves, never fewer rows in silence.
  readers::Footer footer(uint64_t ceiling) const {
    const readers::BlockBytes block =
        blocks_ ? readers::BlockBytes([this](const qcolumnar::IndexEntry& e) { return blocks_->read(e.off, e.clen); })
                : readers::blocks_in(query.blocks.value_or(std::string_view()));
    readers::Footer f =
        readers::parse_footer(kind, meta, query.index, verbatim_, row_modes_, &block, ceiling, template_);
    f.unchecked = unchecked_;
    if (f.not_searched > 0) throw ValueError(readers::unread_records_message(f.not_searched));
    return f;
  }

  // The archive as the types its cells decide are learnt for: its open file, or the
  // file at its path with the blocks held; none for a file without one (a pipe).
  std::optional<readers::ArchiveIdentity> identity() const {
    if (blocks_) return readers::archive_identity_of_descriptor(fd_, meta, query.index);
    if (!file_) return std::nullopt;
    return readers::archive_identity_of_path(*file_, meta, query.index, query.blocks.value_or(std::string_view()));
  }

  // The blocks payload of a seek reader, handed over: fetch() reads no more.
  std::unique_ptr<readers::BlockFile> take_blocks() { return std::move(blocks_); }

 private:
  py::object holders_[7];
  std::string_view verbatim_, row_modes_, template_;
  std::string unchecked_;
  std::optional<std::string> file_;  // the in-memory reader's file
  int fd_ = -1;                      // the seek reader's file
  std::unique_ptr<readers::BlockFile> blocks_;
  qcolumnar::BlockFetch fetch_;
};

// An index from _resolve, checked against the archive's n columns.
int64_t checked_index(py::handle index, int64_t n) {
  const int64_t c = clamp_int(index);
  if (c < 0 || c >= n)
    throw ValueError("column index " + text_of(index) + " is outside 0.." + std::to_string(n - 1) +
                     " (the archive has " + std::to_string(n) + " columns)");
  return c;
}

ValueType type_of_word(py::handle word) {
  if (PyUnicode_Check(word.ptr())) {
    const std::string w = text_of(word);
    if (w == "int") return ValueType::int64;
    if (w == "double" || w == "float") return ValueType::float64;
  }
  return ValueType::utf8;
}

// The default type of an archive column: int64 for "int" (unless records of the
// verbatim lines join the rows: nullopt); nullopt for "dec", and for
// "text" in a table (codec 7), whose cells decide as a SQL engine reading the CSV types
// a column (arrow_export::engine_type); utf8 for any other.
std::optional<ValueType> default_type(py::handle archive_type, readers::Kind kind, bool records) {
  const std::string t = text_of(archive_type);
  // The archive's types are those of its structured rows: with records read from its
  // verbatim lines, the cells of all decide.
  if (t == "int" && !(records && kind == readers::Kind::qcolumnar)) return ValueType::int64;
  if (t == "dec" || kind == readers::Kind::qcolumnar) return std::nullopt;
  return ValueType::utf8;
}

// The blocks a scan decoded, counted in the figures of the answer it served.
void count_reads(pushdown::ScanStats& answer, const pushdown::ScanStats& scan) {
  answer.blocks_read += scan.blocks_read;
  answer.bytes_read += scan.bytes_read;
}

// The types of the outputs typed (positions in outputs, archive columns) as their
// cells decide over every row of the file (a type never depends on the rows a filter
// picks), into types: a type learnt before for the archive (identity) is taken as it
// was learnt; the others in one scan of their columns, whose blocks read counts, and
// kept for the next answer. learn(result) gives the types of the scan's columns. The
// blocks streams does not hold are read through fetch.
template <class Type, class Learn>
void types_of_file(const readers::Footer& footer, const readers::QueryStreams& streams,
                   const qcolumnar::BlockFetch* fetch,
                   const std::optional<readers::ArchiveIdentity>& identity, readers::LearnedColumns<Type>& learned,
                   const std::vector<int64_t>& outputs, const std::vector<size_t>& typed, std::vector<Type>& types,
                   int64_t workers, uint64_t ceiling, pushdown::ScanStats& read, Learn&& learn) {
  std::vector<size_t> unknown;
  std::vector<int64_t> cols;
  for (const size_t j : typed) {
    const std::optional<Type> known =
        identity ? learned.find(*identity, static_cast<size_t>(outputs[j])) : std::nullopt;
    if (known) {
      types[j] = *known;
    } else {
      unknown.push_back(j);
      cols.push_back(outputs[j]);
    }
  }
  if (cols.empty()) return;
  const qcolumnar::QueryResult all = readers::run_scan(footer, streams, {}, cols, workers, ceiling, fetch);
  count_reads(read, all.stats);
  const std::vector<Type> found = learn(all);
  for (size_t k = 0; k < unknown.size(); ++k) {
    types[unknown[k]] = found[k];
    if (identity) learned.keep(*identity, static_cast<size_t>(cols[k]), types[unknown[k]]);
  }
}

// The types the archive records (readers::Footer::recorded) for the outputs typed
// (positions in outputs, archive columns), into types, where every cell of result's
// column j fits its type; the outputs left to learn.
std::vector<size_t> recorded_types(const readers::Footer& footer, const qcolumnar::QueryResult& result,
                                   const std::vector<int64_t>& outputs, const std::vector<size_t>& typed,
                                   std::vector<ValueType>& types) {
  if (!footer.recorded) return typed;
  std::vector<size_t> left;
  for (const size_t j : typed) {
    const size_t col = static_cast<size_t>(outputs[j]);
    if (col < footer.recorded->size() &&
        !arrow_export::unfit_cell(qz7::duckdb::result_column(result, j), (*footer.recorded)[col].type)) {
      types[j] = (*footer.recorded)[col].type;
    } else {
      left.push_back(j);
    }
  }
  return left;
}

// The columns of a scan of NDJSON records: each built as its caller asked, else typed
// by its values over every row of the file (a type never depends on the rows a filter
// picks; filtered, learnt as types_of_file learns them, its blocks read through fetch
// where streams do not hold them).
std::vector<arrow_export::Column> record_columns(const readers::Footer& footer, const readers::QueryStreams& streams,
                                                 const qcolumnar::BlockFetch* fetch,
                                                 const std::optional<readers::ArchiveIdentity>& identity,
                                                 qcolumnar::QueryResult& result, const std::vector<int64_t>& outputs,
                                                 const std::vector<std::optional<ValueType>>& asked, bool filtered,
                                                 int64_t workers, uint64_t ceiling, uint64_t max_chunk) {
  std::vector<arrow_export::JsonType> types(asked.size());
  std::vector<size_t> typed;
  for (size_t j = 0; j < asked.size(); ++j)
    if (!asked[j]) typed.push_back(j);
  if (!filtered) {
    types = qz7::duckdb::record_types(result, asked.size());
    if (identity)
      for (const size_t j : typed)
        qz7::duckdb::learned_json_types().keep(*identity, static_cast<size_t>(outputs[j]), types[j]);
  } else {
    types_of_file(footer, streams, fetch, identity, qz7::duckdb::learned_json_types(), outputs, typed, types, workers,
                  ceiling, result.stats,
                  [](const qcolumnar::QueryResult& all) { return qz7::duckdb::record_types(all, all.projection.size()); });
  }
  return qz7::duckdb::build_record_columns(result, asked, types, workers, max_chunk);
}

// The cell as text, as every text leaves the system: UTF-8 with U+FFFD for bad bytes.
py::str cell_text(std::string_view cell) {
  PyObject* text = PyUnicode_DecodeUTF8(cell.data(), static_cast<Py_ssize_t>(cell.size()), "replace");
  if (!text) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

// The interpreter's own conversion errors, as int(), float() and pyarrow give them.
[[noreturn]] void raise_bad_cell(const BadCell& e) {
  switch (e.why) {
    case BadCell::Why::not_integer:
      PyErr_Format(PyExc_ValueError, "invalid literal for int() with base 10: %R", cell_text(e.cell).ptr());
      break;
    case BadCell::Why::not_number:
      PyErr_Format(PyExc_ValueError, "could not convert string to float: %R",
                   cell_text(pushdown::unquote(e.cell)).ptr());
      break;
    case BadCell::Why::integer_range:
      PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C long");
      break;
    case BadCell::Why::not_value:
      PyErr_Format(PyExc_ValueError, "cell %R does not read as its column's type", cell_text(e.cell).ptr());
      break;
  }
  throw py::error_already_set();
}

uint64_t max_chunk_bytes() {
  const int64_t v = clamp_int(module_attr("_MAX_CHUNK_BYTES"));
  if (v < 1) return 1;
  return std::min<uint64_t>(static_cast<uint64_t>(v), arrow_export::MAX_STRING_CHUNK);
}

// The archive columns of columns (None: every column, nullopt), each checked against
// the n columns.
std::optional<std::vector<int64_t>> projection_of(py::handle columns, py::handle name_list, bool paths, int64_t n) {
  if (columns.is_none()) return std::nullopt;
  std::vector<int64_t> picked;
  for (py::handle c : py::iter(columns)) picked.push_back(checked_index(resolve_reference(c, name_list, paths), n));
  return picked;
}

// The predicates of where by column index (None when where is empty).
py::object filter_of(py::handle where, py::handle name_list, bool paths, int64_t n) {
  if (!truthy(where)) return py::none();
  py::dict f;
  for (py::handle kv : py::reinterpret_borrow<py::object>(where).attr("items")()) {
    py::object key = resolve_reference(kv[py::int_(0)], name_list, paths);
    checked_index(key, n);
    f[key] = kv[py::int_(1)];
  }
  return f;
}

// The names and types of the table's columns: outputs' names, each one's type (a type
// word of types, else its default; float64 standing for one its cells decide), those
// whose cells decide it, and the type words' types. A failure to name or type one is
// kept in pending, to be raised once the columns before it converted.
struct OutputPlan {
  std::vector<ValueType> types;
  std::vector<size_t> by_cells;
  std::vector<std::optional<ValueType>> asked;
  std::vector<py::object> names;
  std::optional<py::error_already_set> pending;
};

OutputPlan plan_outputs(const std::vector<int64_t>& outputs, py::handle name_list, py::handle types,
                        py::handle coltypes, readers::Kind kind, bool records) {
  OutputPlan plan;
  const bool typed = truthy(types);
  try {
    for (int64_t ci : outputs) {
      if (ci >= static_cast<int64_t>(py::len(name_list))) {
        PyErr_SetString(PyExc_IndexError, "list index out of range");
        throw py::error_already_set();
      }
      py::object name = name_list[py::int_(ci)];
      py::object word = typed ? py::reinterpret_borrow<py::object>(types).attr("get")(name) : py::none();
      const std::optional<ValueType> type =
          truthy(word) ? type_of_word(word) : default_type(coltypes[py::int_(ci)], kind, records);
      if (!type) plan.by_cells.push_back(plan.types.size());
      plan.asked.push_back(truthy(word) ? type : std::nullopt);
      plan.types.push_back(type.value_or(ValueType::float64));
      plan.names.push_back(std::move(name));
    }
  } catch (py::error_already_set& e) {
    plan.pending = std::move(e);
  }
  return plan;
}

}  // namespace

py::object resolve(py::handle col, py::handle names) { return resolve_reference(col, names, false); }

py::object resolve_reference(py::handle col, py::handle names, bool paths) {
  if (!PyUnicode_Check(col.ptr())) return readers::py::steal(PyNumber_Long(col.ptr()));
  if (py::object k = readers::py::digit_reference(col)) return k;
  py::list list = readers::py::steal(PySequence_List(names.ptr()));
  Py_ssize_t at;
  try {
    at = readers::py::name_position(list, col, paths);
  } catch (py::error_already_set& e) {
    // A name that several columns bear (or that ends several paths): the refusal names them.
    if (!e.matches(PyExc_KeyError)) throw;
    throw ValueError(text_of(py::str(e.value().attr("args")[py::int_(0)])));
  }
  if (at >= 0) return py::int_(at);
  if (py::object k = readers::py::column_alias(col)) return k;
  throw ValueError("unknown column/field " + readers::py::repr_text(col) + "; available: " +
                   readers::py::repr_text(list));
}

py::list column_names(py::handle names, int64_t n) {
  if (truthy(names)) return readers::py::steal(PySequence_List(names.ptr()));
  py::list out;
  for (int64_t i = 0; i < n; ++i) out.append(py::str(py::str("c{}").format(i)));
  return out;
}

py::object table_reader(py::handle path) { return readers::py::answer_reader(path, hard_budget()); }

py::list default_names(py::handle reader, int64_t n) {
  const std::string kind = text_of(reader.attr("kind"));
  py::object meta = reader.attr("_meta");
  const bool headed = kind == "qcolumnar" && PyDict_Check(meta.ptr()) && py::dict(meta).contains("cells") &&
                      truthy(py::dict(meta)["header"]);
  if (kind != "qjson" && !headed) return column_names(py::none(), n);
  py::object found = reader.attr("column_names")();
  if (found.is_none() || static_cast<int64_t>(py::len(found)) != n) return column_names(py::none(), n);
  std::vector<std::string> names;
  for (py::handle name : found) names.emplace_back(AnyText(name, "a column name").bytes());
  // A header that repeats a name: every column kept, named as the engine names them.
  if (headed) names = readers::engine_column_names(names);
  py::list out;
  for (const std::string& name : names) out.append(cell_text(name));
  return out;
}

py::tuple read_qz7(py::handle path, py::handle columns, py::handle where, py::handle names, py::handle types) {
  py::object reader = table_reader(path);
  py::object schema = reader.attr("schema");
  const int64_t n = clamp_int(schema[py::str("columns")]);
  py::object coltypes = schema[py::str("coltypes")];

  const bool named = truthy(names);
  py::list name_list = named ? column_names(names, n) : default_names(reader, n);
  // Without names of the caller's, a key of NDJSON records names the one path it ends.
  const bool paths = !named && text_of(reader.attr("kind")) == "qjson";

  std::optional<std::vector<int64_t>> projection = projection_of(columns, name_list, paths, n);
  py::object filter = filter_of(where, name_list, paths, n);

  // The scan, on the streams the reader holds (kept alive by it for the call), its
  // blocks read from the file as it needs them when the reader seeks.
  const ReaderStreams streams(reader, path);
  const readers::Kind kind = streams.kind;
  const readers::QueryStreams& query_streams = streams.query;
  const qcolumnar::BlockFetch* fetch = streams.fetch();
  const uint64_t ceiling = readers::py::max_block_out();
  readers::Footer footer = streams.footer(ceiling);
  std::vector<pushdown::Matcher> matchers =
      pushdown::py::matchers_from(pushdown::py::norm_predicates(filter, readers::py::coltypes_list(footer)));
  const int64_t workers = readers::py::decode_workers();
  const uint64_t max_chunk = max_chunk_bytes();
  std::optional<readers::ArchiveIdentity> identity;
  std::optional<std::vector<int64_t>> scan_projection = projection;
  qcolumnar::QueryResult result;
  {
    py::gil_scoped_release nogil;
    identity = streams.identity();
    result = readers::run_scan(footer, query_streams, std::move(matchers), std::move(scan_projection), workers,
                               ceiling, fetch);
    // The figures of the file, whether its blocks were held or read as needed.
    result.stats.total_block_bytes = streams.blocks_len;
  }

  // Output positions, their names and types, in order; a failure to name or type one
  // is raised only after the columns before it converted. A type the cells decide is
  // that of the whole column: the cells of the scan when it kept every row.
  std::vector<int64_t> outputs;
  if (projection) {
    outputs = *projection;
  } else {
    for (int64_t i = 0; i < n; ++i) outputs.push_back(i);
  }
  if (result.nrows > 0 && outputs.size() > result.projection.size()) throw IndexError("tuple index out of range");
  OutputPlan output_plan = plan_outputs(outputs, name_list, types, coltypes, kind, footer.records != nullptr);
  std::vector<ValueType>& plan = output_plan.types;
  const std::vector<size_t>& by_cells = output_plan.by_cells;  // outputs whose cells decide their type
  const std::vector<std::optional<ValueType>>& asked = output_plan.asked;  // the type words' types
  const std::vector<py::object>& plan_names = output_plan.names;
  std::optional<py::error_already_set>& pending = output_plan.pending;

  const bool filtered = !filter.is_none();
  std::vector<arrow_export::Column> built;
  try {
    py::gil_scoped_release nogil;
    if (kind == readers::Kind::qjson) {
      built = record_columns(footer, query_streams, fetch, identity, result, outputs, asked, filtered, workers,
                             ceiling, max_chunk);
    } else if (!filtered) {
      for (size_t j : by_cells) {
        plan[j] = arrow_export::engine_type(qz7::duckdb::result_column(result, j), footer.cells.csv_values);
        if (identity) qz7::duckdb::learned_engine_types().keep(*identity, static_cast<size_t>(outputs[j]), plan[j]);
      }
    } else {
      const bool values = footer.cells.csv_values;
      // A type the archive records stands where the cells of the answer fit it; where one
      // does not, the record is wrong and the column's type is learnt from its cells.
      const std::vector<size_t> learnt = recorded_types(footer, result, outputs, by_cells, plan);
      types_of_file(footer, query_streams, fetch, identity, qz7::duckdb::learned_engine_types(), outputs, learnt, plan,
                    workers, ceiling, result.stats, [values](const qcolumnar::QueryResult& all) {
                      std::vector<ValueType> found;
                      for (size_t k = 0; k < all.projection.size(); ++k)
                        found.push_back(arrow_export::engine_type(qz7::duckdb::result_column(all, k), values));
                      return found;
                    });
    }
    if (kind != readers::Kind::qjson) built = qz7::duckdb::build_columns(result, plan, workers, max_chunk);
  } catch (const BadCell& e) {
    raise_bad_cell(e);
  }
  if (pending) throw std::move(*pending);

  py::module_ pyarrow = py::module_::import("pyarrow");
  py::dict mapping;
  for (size_t j = 0; j < built.size(); ++j)
    mapping[plan_names[j]] = arrow::column_object(pyarrow, std::move(built[j]));
  return py::make_tuple(pyarrow.attr("table")(mapping), pushdown::py::stats_dict(result.stats));
}

namespace {

// An archive's table a run of row groups at a time, for exports of tables larger than
// the memory budget: the request resolved as read_qz7 resolves it, on the archive
// opened by range (qz7_rangereader.RangeReader: its small streams in memory, its blocks
// read from the file a run at a time through a descriptor of the stream's own).
class PyTableStream {
 public:
  PyTableStream(py::handle path, py::handle columns, py::handle where, py::handle names, py::handle types);

  // "whole" when read_qz7 reads the table within the room the budget leaves beside what
  // keeper ("batches", "table", "frame") keeps, else "runs" (the runs cut then); a
  // MemoryError naming the table's size and the budget when not even a run fits. into
  // names the dataframe a frame is read into.
  py::str route(py::handle keeper, py::handle into);

  // The Arrow C stream of the table's batches (a capsule "arrow_array_stream"): a new
  // pass at every call, the types decided before the first.
  py::object arrow_c_stream(py::handle requested_schema);

  py::dict stats() const { return pushdown::py::stats_dict(stream_->stats()); }

  // What a pass a row group at a time holds besides the program: the footer's records
  // and twice the largest group (the group and what its consumer makes of it).
  uint64_t group_need() const { return stream_->sizes().fixed + 2 * stream_->most_a_group(); }

 private:
  py::object reader_;  // keeps the archive open
  std::string name_;
  std::shared_ptr<qz7::duckdb::TableStream> stream_;
  bool cut_ = false;
};

void free_stream_capsule(PyObject* capsule) {
  auto* s = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, "arrow_array_stream"));
  if (!s) return;
  if (s->release) s->release(s);
  delete s;
}

PyTableStream::PyTableStream(py::handle path, py::handle columns, py::handle where, py::handle names,
                             py::handle types) {
  reader_ = import_name("qz7_rangereader", "RangeReader")(path);
  name_ = basename_text(path);
  ReaderStreams streams(reader_, path);
  const readers::Kind kind = streams.kind;
  const uint64_t ceiling = readers::py::max_block_out();
  readers::Footer footer = streams.footer(ceiling);
  const std::optional<uint64_t> blocks_off = streams.blocks_off;
  const uint64_t blocks_len = streams.blocks_len;
  py::dict schema = readers::py::schema_dict(kind, reader_.attr("_meta"), blocks_off ? std::optional(blocks_len) : std::nullopt,
                                             reader_.attr("_codec"), reader_.attr("_streams"), &footer);
  const int64_t n = clamp_int(schema[py::str("columns")]);
  py::object coltypes = schema[py::str("coltypes")];

  // The request as read_qz7 resolves it.
  const bool named = truthy(names);
  py::list name_list = named ? column_names(names, n) : default_names(reader_, n);
  const bool paths = !named && kind == readers::Kind::qjson;
  qz7::duckdb::TableRequest request;
  request.projection = projection_of(columns, name_list, paths, n);
  py::object filter = filter_of(where, name_list, paths, n);
  request.matchers =
      pushdown::py::matchers_from(pushdown::py::norm_predicates(filter, readers::py::coltypes_list(footer)));
  if (request.projection) {
    request.outputs = *request.projection;
  } else {
    for (int64_t i = 0; i < n; ++i) request.outputs.push_back(i);
  }
  OutputPlan plan = plan_outputs(request.outputs, name_list, types, coltypes, kind, footer.records != nullptr);
  if (plan.pending) throw std::move(*plan.pending);
  request.types = std::move(plan.types);
  request.by_cells = std::move(plan.by_cells);
  request.asked = std::move(plan.asked);
  for (const py::object& name : plan.names) request.names.push_back(py::str(name).cast<std::string>());
  request.workers = readers::py::decode_workers();
  request.max_block_out = ceiling;
  request.identity = streams.identity();

  std::string index_copy(streams.query.index), bloom_copy(streams.query.bloom);
  const uint64_t size = py::cast<uint64_t>(reader_.attr("file_size"));
  // What read_qz7 holds of the file when it reads the table whole: the file, unless it seeks.
  const uint64_t held = readers::py::reads_by_seeking(size, hard_budget()) ? 0 : size;
  py::gil_scoped_release nogil;
  stream_ = std::make_shared<qz7::duckdb::TableStream>(std::move(request), std::move(footer), std::move(index_copy),
                                                       std::move(bloom_copy), streams.take_blocks(), blocks_len, held);
}

py::str PyTableStream::route(py::handle keeper_word, py::handle into) {
  using qz7::duckdb::Keeper;
  const std::string word = text_of(keeper_word);
  const Keeper keeper = word == "table"    ? Keeper::table
                        : word == "frame"  ? Keeper::frame
                        : word == "groups" ? Keeper::groups
                                           : Keeper::batches;
  qz7::duckdb::Route route;
  {
    py::gil_scoped_release nogil;
    route = qz7::duckdb::route_export(*stream_, keeper, qz7::duckdb::export_room());
  }
  if (route == qz7::duckdb::Route::whole) return py::str("whole");
  if (route == qz7::duckdb::Route::runs) {
    cut_ = true;
    return py::str("runs");
  }
  const std::string text = qz7::duckdb::export_refusal(*stream_, keeper, name_, into.is_none() ? "" : text_of(into));
  PyErr_SetString(PyExc_MemoryError, text.c_str());
  py::error_already_set e;
  add_reason(e.value(), text);
  throw e;
}

py::object PyTableStream::arrow_c_stream(py::handle /*requested_schema*/) {
  auto out = std::make_unique<ArrowArrayStream>();
  out->release = nullptr;
  py::object capsule =
      py::reinterpret_steal<py::object>(PyCapsule_New(out.get(), "arrow_array_stream", free_stream_capsule));
  if (!capsule) throw py::error_already_set();
  ArrowArrayStream* slot = out.release();
  {
    py::gil_scoped_release nogil;
    if (!cut_) stream_->cut_runs(qz7::duckdb::export_room() / 2);
    cut_ = true;
    try {
      stream_->decide_types();
    } catch (const arrow_export::BadCell& e) {
      throw ValueError(arrow_export::bad_cell_text(e));
    }
    arrow_export::export_stream(stream_->schema(), stream_->pass(), slot);
  }
  return capsule;
}

}  // namespace

void bind_table_stream(py::module_& m) {
  py::class_<PyTableStream>(m, "_TableStream", py::module_local(),
                            "An archive's table made a run of row groups at a time, as Arrow record batches.")
      .def(py::init<py::handle, py::handle, py::handle, py::handle, py::handle>(), py::arg("path"),
           py::arg("columns") = py::none(), py::arg("where") = py::none(), py::arg("names") = py::none(),
           py::arg("types") = py::none())
      .def("_route", &PyTableStream::route, py::arg("keeper"), py::arg("into") = py::none(),
           "'whole' when read_qz7 reads the table within the memory budget beside what keeper ('batches', 'table', "
           "'frame') keeps, else 'runs'; MemoryError naming the table's size and the budget when not even a run of "
           "row groups fits. Keeper 'groups': 'runs' of one row group each whatever the budget, or that MemoryError.")
      .def("__arrow_c_stream__", &PyTableStream::arrow_c_stream, py::arg("requested_schema") = py::none(),
           "A new pass over the table's record batches, a run of row groups each, as an Arrow C stream capsule.")
      .def("_stats", &PyTableStream::stats, "The scan statistics of the last pass that ended.")
      .def("_group_need", &PyTableStream::group_need,
           "What a pass a row group at a time holds besides the program, in bytes (by the estimate).");
}

}  // namespace qz7::py::duckdb
