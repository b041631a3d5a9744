// archive: one archive run, from the SELECT of the cold range to the ledger record.
#include <time.h>
#include <unistd.h>

#include "framework/pybridge/errors.h"
#include "framework/pybridge/ints.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/text.h"
#include "framework/support/errors.h"
#include "framework/support/file_io.h"
#include "framework/support/format.h"
#include "framework/support/sha256.h"
#include "tiering/archiver/archive_names.h"
#include "tiering/archiver/export_csv.h"
#include "tiering/archiver/ledger_file.h"
#include "tiering/archiver/py_archiver.h"
#include "tiering/archiver/range_sql.h"

namespace qz7::py::archiver {

namespace {

using namespace pybind11::literals;

constexpr const char* kVerifyFailed = "archive failed byte-exact verification; source left intact";
constexpr const char* kSourceChanged = "source changed during the archive run; nothing deleted";

// The least and the greatest watermark of the exported rows, with their text forms.
class WatermarkRange {
 public:
  void take(py::handle value, std::string_view text) {
    if (!lo_) {
      lo_ = hi_ = py::reinterpret_borrow<py::object>(value);
      lo_text_ = hi_text_ = text;
      return;
    }
    if (order_.less(value, text, lo_, lo_text_)) {
      lo_ = py::reinterpret_borrow<py::object>(value);
      lo_text_ = text;
    }
    if (order_.less(hi_, hi_text_, value, text)) {
      hi_ = py::reinterpret_borrow<py::object>(value);
      hi_text_ = text;
    }
  }
  const py::object& lo() const { return lo_; }
  const py::object& hi() const { return hi_; }
  const std::string& lo_text() const { return lo_text_; }
  const std::string& hi_text() const { return hi_text_; }

 private:
  WatermarkOrder order_;
  py::object lo_, hi_;
  std::string lo_text_, hi_text_;
};

// A sequence's items without copying them (a tuple or list is used in place).
class FastSequence {
 public:
  FastSequence(py::handle seq, const char* what)
      : seq_(py::reinterpret_steal<py::object>(PySequence_Fast(seq.ptr(), what))) {
    if (!seq_) throw py::error_already_set();
  }
  size_t size() const { return static_cast<size_t>(PySequence_Fast_GET_SIZE(seq_.ptr())); }
  py::handle operator[](size_t i) const { return PySequence_Fast_ITEMS(seq_.ptr())[i]; }

 private:
  py::object seq_;
};

// Runs the SELECT of the range and exports every row it returns.
struct Export {
  CsvExport csv;
  WatermarkRange range;
  py::list cols;
};

Export export_rows(py::handle conn, const std::string& sql, const py::list& params, py::handle watermark,
                   py::handle batch) {
  Export out;
  py::object cur = conn.attr("cursor")();
  cur.attr("execute")(py::str(sql), params);
  for (py::handle entry : py::iter(cur.attr("description"))) out.cols.append(entry[py::int_(0)]);
  size_t wm_i = out.cols.size();
  for (size_t i = 0; i < out.cols.size() && wm_i == out.cols.size(); ++i) {
    const int eq = PyObject_RichCompareBool(out.cols[i].ptr(), watermark.ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    if (eq) wm_i = i;
  }
  if (wm_i == out.cols.size()) throw ValueError(repr_text(watermark) + " is not in list");

  TextForms forms;
  py::object fetchmany = cur.attr("fetchmany");
  for (;;) {
    py::object fetched = fetchmany(batch);
    FastSequence rows(fetched, "fetchmany() must return a sequence of rows");
    if (rows.size() == 0) break;
    for (size_t r = 0; r < rows.size(); ++r) {
      FastSequence row(rows[r], "a row must be a sequence");
      if (row.size() <= wm_i) throw IndexError("a row has fewer values than the result has columns");
      for (size_t c = 0; c < row.size(); ++c) {
        const std::string_view text = forms.of(row[c]);
        out.csv.add_cell(text);
        if (c == wm_i) out.range.take(row[c], text);
      }
      out.csv.end_record();
    }
    check_signals();
  }
  return out;
}

// The quoted names of a run as its statements carry them. With "%s" placeholders a
// "%" in a name is doubled, as the drivers that format parameters that way read a
// literal percent sign; mysql.connector substitutes every "%s" in the text and reads
// no "%%", so there a name with "%" is refused.
std::string statement_name(py::handle conn, const py::str& quoted, py::handle name, const std::string& ph) {
  std::string q = quoted.cast<std::string>();
  if (ph != "%s" || q.find('%') == std::string::npos) return q;
  if (driver_module(conn) == "mysql") throw ValueError("invalid identifier: " + repr_text(name));
  return escape_percent(q);
}

py::list range_params(const py::object& low, py::handle before) {
  py::list params;
  if (!low.is_none()) params.append(low);
  params.append(before);
  return params;
}

std::string out_dir_bytes(py::handle out_dir) {
  std::string dir = fs_path(out_dir);
  return dir.empty() ? std::string(".") : dir;
}

void remove_quietly(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace

py::dict archive(py::handle conn, py::handle table, py::handle watermark, py::handle before, py::handle out_dir,
                 bool del, py::handle batch, py::handle log) {
  const std::string table_text = require_text(table, "table");
  require_text(watermark, "watermark");
  // The table name becomes part of file names in out_dir.
  if (!table_name_allowed(table_text)) throw ValueError("invalid table name: " + repr_text(table));
  if (clamp_int(batch) < 1) throw ValueError("batch must be at least 1");
  py::module_ os = py::module_::import("os");
  py::module_ mod = archiver_module();

  os.attr("makedirs")(out_dir, "exist_ok"_a = true);
  py::object dialect = dialect_for(conn);
  const py::str tq = dialect.attr("ident")(table);
  const py::str wq = dialect.attr("ident")(watermark);
  const std::string ph = py::str(dialect.attr("ph")).cast<std::string>();
  const std::string tq_sql = statement_name(conn, tq, table, ph), wq_sql = statement_name(conn, wq, watermark, ph);
  const py::object low = last_watermark(out_dir, table, watermark);
  const bool has_cursor = !low.is_none();

  Export ex = export_rows(conn, select_statement(tq_sql, wq_sql, ph, has_cursor), range_params(low, before),
                          watermark, batch);
  const size_t n = ex.csv.records();
  if (n == 0) {
    log(concat({py::str("  nothing cold to archive for "), table, py::str(" (< "), py::str(text_form(before)),
                py::str(")")}));
    py::dict noop;
    noop["table"] = table;
    noop["action"] = "noop";
    noop["rows"] = 0;
    return noop;
  }

  const std::string stamp = range_stamp(table_text, ex.range.lo_text(), ex.range.hi_text());
  const py::str name = concat({table, py::str("__" + stamp)});
  const py::str qz7_name = concat({name, py::str(".qz7")});
  const py::object qz7_path = os.attr("path").attr("join")(out_dir, qz7_name);
  const std::string qz7_file = fs_path(qz7_path);
  const std::string tmp_prefix = name.cast<std::string>() + ".";
  const std::string dir = out_dir_bytes(out_dir);
  const std::string& csv_bytes = ex.csv.text();

  // The export and the check copy live in unpredictably named files beside the
  // archive; both go away however the run ends from here on (a request to end the
  // process included).
  TempFile csv_file(dir, tmp_prefix, ".csv");
  std::string csv_sha;
  {
    py::gil_scoped_release nogil;
    csv_file.write(csv_bytes);
    csv_file.close();
    csv_sha = digest_hex(sha256(csv_bytes));
  }
  TempFile check_file(dir, tmp_prefix, ".chk");
  check_file.close();

  // The export has no header row (the sidecar names the columns): every line is data.
  mod.attr("compress")("qcolumnar", fs_str(csv_file.path()), qz7_path, 9, py::none(), py::none(), ",", true,
                       mod.attr("B_XZ"), py::none(), "keep_queryable"_a = true, "quiet"_a = true,
                       "header"_a = false);
  mod.attr("decompress")(qz7_path, fs_str(check_file.path()));
  bool same = false;
  {
    py::gil_scoped_release nogil;
    same = digest_hex(sha256(read_file(check_file.path()))) == csv_sha;
  }
  if (!same) {
    remove_quietly(qz7_file);
    throw std::runtime_error(kVerifyFailed);
  }

  py::list columns;
  for (py::handle c : ex.cols) {
    py::dict entry;
    entry["name"] = c;
    columns.append(entry);
  }
  py::dict sidecar;
  sidecar["columns"] = columns;
  sidecar["rows"] = n;
  sidecar["header"] = false;
  const std::string sidecar_text = py::str(py::module_::import("json").attr("dumps")(sidecar)).cast<std::string>();
  write_file_atomic(qz7_file + ".schema.json", sidecar_text);

  const uint64_t qz7_bytes = file_size(qz7_file);
  const py::object ratio = py::module_::import("builtins").attr("round")(
      py::float_(static_cast<double>(csv_bytes.size()) / static_cast<double>(std::max<uint64_t>(qz7_bytes, 1))), 3);
  py::dict rec;
  rec["table"] = table;
  rec["watermark"] = watermark;
  rec["action"] = "archived";
  rec["rows"] = n;
  rec["wm_low"] = json_value(ex.range.lo());
  rec["wm_high"] = json_value(ex.range.hi());
  rec["before"] = json_value(before);
  rec["csv_bytes"] = csv_bytes.size();
  rec["qz7_bytes"] = qz7_bytes;
  rec["ratio"] = ratio;
  rec["qz7"] = qz7_name;
  rec["deleted_from_source"] = del ? n : 0;
  rec["sha256"] = csv_sha;
  rec["ts"] = static_cast<int64_t>(::time(nullptr));
  // Serialised (and chained after the ledger's last line) before anything is deleted,
  // so a record the ledger cannot take stops the run while the source is whole.
  const LedgerLine line = prepare_ledger_line(out_dir, rec);

  if (del) {
    py::object cur = conn.attr("cursor")();
    cur.attr("execute")(py::str(delete_statement(tq_sql, wq_sql, ph, has_cursor)), range_params(low, before));
    py::object deleted = cur.attr("rowcount");
    const int same_count = PyObject_RichCompareBool(deleted.ptr(), py::int_(n).ptr(), Py_EQ);
    if (same_count < 0) throw py::error_already_set();
    // Rows that entered the range after the export (or left it) would be deleted
    // unarchived (or are missing): the whole DELETE is undone.
    if (!same_count) {
      conn.attr("rollback")();
      throw std::runtime_error(kSourceChanged);
    }
    conn.attr("commit")();
  }
  write_ledger_line(line);

  std::string text = "  archived " + group(n) + " rows of ";
  py::str tail = py::str("] -> " + qz7_name.cast<std::string>() + " (" + repr_text(ratio) + "x)" +
                         (del ? "  [deleted " + std::to_string(n) + " from source]" : ""));
  log(concat({py::str(text), table, py::str(" [" + ex.range.lo_text() + ".." + ex.range.hi_text()), tail}));
  return rec;
}

}  // namespace qz7::py::archiver
