// archive: one archive run, from the SELECT of the cold range to the ledger record.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "framework/pybridge/command_line.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/objects.h"
#include "framework/pybridge/ints.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/stop_signals.h"
#include "framework/pybridge/text.h"
#include "framework/support/errors.h"
#include "framework/support/file_io.h"
#include "framework/support/format.h"
#include "framework/support/scratch_files.h"
#include "framework/support/sha256.h"
#include "tiering/archiver/archive_names.h"
#include "tiering/archiver/export_csv.h"
#include "tiering/archiver/ledger_file.h"
#include "tiering/archiver/py_archiver.h"
#include "tiering/archiver/range_sql.h"
#include "tiering/archiver/run_files.h"

namespace qz7::py::archiver {

namespace {

using namespace pybind11::literals;

constexpr const char* kVerifyFailed = "archive failed byte-exact verification; source left intact";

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

// Runs the SELECT of the range and exports every row it returns, each value as the
// archive holds it (RowReader).
struct Export {
  CsvExport csv;
  WatermarkRange range;
  py::list cols;
};

Export export_rows(RowReader& rows, const std::string& sql, const py::list& params, py::handle watermark,
                   py::handle batch) {
  Export out;
  out.cols = rows.execute(sql, params);
  size_t wm_i = out.cols.size();
  for (size_t i = 0; i < out.cols.size() && wm_i == out.cols.size(); ++i) {
    const int eq = PyObject_RichCompareBool(out.cols[i].ptr(), watermark.ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    if (eq) wm_i = i;
  }
  if (wm_i == out.cols.size()) throw ValueError(repr_text(watermark) + " is not in list");
  rows.watch(wm_i);

  TextForms forms;
  rows.each_row(batch, [&](const FastSequence& row) {
    if (row.size() <= wm_i) throw IndexError("a row has fewer values than the result has columns");
    for (size_t c = 0; c < row.size(); ++c) out.csv.add_cell(rows.cell(row[c]));
    out.csv.end_record();
    const py::object wm = rows.watermark(row[wm_i]);
    out.range.take(wm, forms.of(wm));
  });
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

// The files that stopped runs left in the folder go first, each named on standard error.
void remove_left_files(const std::string& dir) {
  std::vector<std::string> removed;
  {
    py::gil_scoped_release nogil;
    removed = remove_stopped_runs(dir);
  }
  for (const std::string& path : removed)
    print_err("note: removed " + path + ", left by an archive run that was stopped");
}

py::dict ledger_record(py::handle table, py::handle watermark, py::handle before, const Export& ex,
                       const std::string& csv_sha, const std::string& qz7_name, uint64_t qz7_bytes,
                       const py::object& ratio, bool del, const Removal& removal) {
  py::dict rec;
  rec["table"] = table;
  rec["watermark"] = watermark;
  rec["action"] = "archived";
  rec["rows"] = ex.csv.records();
  rec["wm_low"] = json_value(ex.range.lo());
  rec["wm_high"] = json_value(ex.range.hi());
  rec["before"] = json_value(before);
  rec["csv_bytes"] = ex.csv.text().size();
  rec["qz7_bytes"] = qz7_bytes;
  rec["ratio"] = ratio;
  rec["qz7"] = fs_str(qz7_name);
  rec["deleted_from_source"] = removal.deleted;
  // Rows of the range the delete left in the source (changed or added since the
  // export); while the ledger's record says so, the cursor stays where the run began.
  if (del) rec["kept_in_source"] = removal.kept;
  rec["sha256"] = csv_sha;
  rec["ts"] = static_cast<int64_t>(::time(nullptr));
  return rec;
}

// Waits for the archive run under way in the folder, saying so once; a stop that comes
// meanwhile (Ctrl-C) ends the wait with its error.
void take_run_lock(FolderRunLock& lock, const std::string& dir) {
  if (lock.held() || lock.refused()) return;
  print_err("note: waiting for the archive run under way in " + dir);
  // Looked at ten times a second, so that a stop is acted on at once however it falls.
  for (;;) {
    bool got;
    {
      py::gil_scoped_release nogil;
      got = lock.try_again();
      if (!got) {
        const struct timespec pause{0, 100 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
      }
    }
    if (got) return;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
}

// A whole number of a record's member (not a bool), or nullopt.
std::optional<long long> whole_value(py::handle v) {
  if (!PyLong_Check(v.ptr()) || PyBool_Check(v.ptr())) return std::nullopt;
  return v.cast<long long>();
}

// The export the archive at path decodes to, when it is the one whose SHA-256 the
// record names; nullopt otherwise.
std::optional<std::string> archived_export(const std::string& dir, const std::string& path, py::handle sha) {
  if (::access(path.c_str(), R_OK) != 0 || !PyUnicode_Check(sha.ptr())) return std::nullopt;
  const ScratchFolder work(dir, kRunScratchMark);
  const std::string back = work.path() + "/check.csv";
  try {
    archiver_module().attr("decompress")(fs_str(path), fs_str(back));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception) || e.matches(PyExc_MemoryError)) throw;
    return std::nullopt;
  }
  const std::string expected = sha.cast<std::string>();
  py::gil_scoped_release nogil;
  std::string text = read_file(back);
  if (digest_hex(sha256(text)) != expected) return std::nullopt;
  return text;
}

// The key of a pending record that names its delete's transaction (PostgreSQL), by which
// the server tells whether it committed; never part of a ledger line.
constexpr const char* kTransaction = "transaction";

// Whether the delete of a run stopped between the writing of its pending record and
// the naming of it (rec, that record; exported, what its archive holds) was committed:
// as the server tells it where it remembers the delete's transaction, else judged by
// the rows themselves: of the record's watermark range, the source holds none
// of the rows the archive holds (committed) or as many as the run deleted (undone: a
// delete's transaction takes all of its rows or none). Rows that writers added to the
// range since, or that the run left there, are no archived rows and change nothing.
// nullopt when the source holds some of them only (writers changed or deleted rows of
// the range since an undone delete, or wrote rows the archive holds again): no one can
// tell then. The rows tell this only while no other run has deleted rows of the range
// since, which is why a record is judged once, by the next run of its table, before
// that run reads the source.
std::optional<bool> delete_committed(py::handle conn, const py::dict& rec, long long deleted,
                                     const std::string& exported, py::handle batch) {
  py::object dialect = dialect_for(conn);
  RangeQuery range;
  range.ph = py::str(dialect.attr("ph")).cast<std::string>();
  range.tq = statement_name(conn, py::str(dialect.attr("ident")(rec["table"])), rec["table"], range.ph);
  range.wq = statement_name(conn, py::str(dialect.attr("ident")(rec["watermark"])), rec["watermark"], range.ph);
  range.params.append(rec["wm_low"]);
  range.params.append(rec["wm_high"]);
  ExportedRecords records(exported);
  const uint64_t held = rows_held(conn, range, records, batch);
  // Where the database remembers the delete's transaction, its word decides.
  if (const std::optional<bool> told = transaction_committed(conn, rec.attr("get")(kTransaction))) return told;
  if (held == 0) return true;
  if (held >= static_cast<uint64_t>(deleted)) return false;
  return std::nullopt;
}

// The key of a pending record whose delete could not be judged: the record stays, and
// with it its archive stays out of the answers, for good; no later run judges it again,
// as later runs archive and delete the same range meanwhile.
constexpr const char* kUndecided = "undecided";

void remove_synced(const std::string& path) {
  if (::unlink(path.c_str()) == 0) sync_parent_folder(path);
}

// Whether a line of the ledger names the archive called name.
bool ledger_names(const std::vector<py::str>& lines, const py::object& loads, const std::string& name) {
  const py::str wanted = fs_str(name);
  for (const py::str& line : lines) {
    py::object got = loads(line);
    if (PyDict_Check(got.ptr()) && equals(got.attr("get")("qz7"), wanted)) return true;
  }
  return false;
}

// The records that runs stopped short of their ledger line left beside their archives:
// one whose source change was made (or that changed nothing) goes to the ledger now,
// unless the ledger holds it already. A run stopped before its record took that name
// left it pending (its record is written before its archive is put in place, and
// renamed once its delete committed): while this run holds the folder, a pending record
// of its table is judged, once. Its archive not in place: the run stopped before its
// delete could commit, and the record goes (with a schema file that has no archive). An
// archive that decodes whole, whose delete committed, is recorded; one whose delete was
// undone (its rows in the source as they were) goes with its record, so that the rows
// are answered by the source, and archived again by this run. One that cannot be judged
// is marked so and stays, its archive kept out of the answers, said so. Pending records
// of other tables wait for a run of theirs.
void record_left_runs(py::handle conn, py::handle table, py::handle out_dir,
                      const std::string& dir, bool folder_held, py::handle batch) {
  py::module_ os = py::module_::import("os");
  py::object loads = py::module_::import("json").attr("loads");
  py::object dumps = py::module_::import("json").attr("dumps");
  std::vector<std::string> names;
  for (py::handle n : os.attr("listdir")(fs_str(dir))) names.push_back(fs_path(n));
  std::sort(names.begin(), names.end());
  std::vector<py::str> lines;
  bool lines_read = false;
  auto ledger = [&]() -> const std::vector<py::str>& {
    if (!lines_read) {
      lines = ledger_lines(ledger_path(out_dir));
      lines_read = true;
    }
    return lines;
  };
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    const bool pending = name.ends_with(kPendingSuffix);
    if (!pending && !name.ends_with(kUnrecordedSuffix)) continue;
    if (pending && !folder_held) continue;
    py::object rec = loads(py::bytes(read_file(path)));
    if (!PyDict_Check(rec.ptr())) continue;
    if (pending) {
      // Judged by a run of its table whatever its watermark column: any run of the table
      // may delete rows of its range.
      if (!equals(rec.attr("get")("table"), table)) continue;
      if (truthy(rec.attr("get")(kUndecided))) continue;
      const std::string archive_file = name.substr(0, name.size() - kPendingSuffix.size());
      const std::string archive = dir + "/" + archive_file;
      struct stat st{};
      if (::lstat(archive.c_str(), &st) != 0) {
        if (errno != ENOENT) throw SysError(errno, archive);
        remove_synced(archive + ".schema.json");
        remove_synced(path);
        continue;
      }
      const std::optional<long long> deleted = whole_value(rec.attr("get")("deleted_from_source"));
      std::optional<bool> committed = false;
      std::string why;
      if (deleted && *deleted > 0) {
        const std::optional<std::string> exported = archived_export(dir, archive, rec["sha256"]);
        if (exported) {
          committed = delete_committed(conn, rec, *deleted, *exported, batch);
          if (!committed)
            why = "the source holds some of the rows its run deleted, changed since: whether that delete was undone "
                  "cannot be told";
        } else {
          committed = std::nullopt;
          why = archive + " does not decode to the rows it names";
        }
      }
      if (!committed) {
        py::dict marked(rec);
        marked[kUndecided] = true;
        const std::string text = py::str(dumps(marked)).cast<std::string>();
        {
          py::gil_scoped_release nogil;
          write_file_atomic(path, text);
          sync_parent_folder(path);
        }
        print_err("note: " + path + " stays: " + why + "; " + archive + " is kept out of the answers");
        continue;
      }
      if (!*committed) {
        // The archive goes unless an earlier run's record names it (the same rows,
        // archived before under the same name).
        if (!ledger_names(ledger(), loads, archive_file)) {
          remove_synced(archive);
          remove_synced(archive + ".schema.json");
        }
        remove_synced(path);
        continue;
      }
    }
    bool held = false;
    for (const py::str& line : ledger()) {
      py::object got = loads(line);
      if (equals(got.attr("get")("qz7"), rec["qz7"]) && equals(got.attr("get")("sha256"), rec["sha256"]) &&
          equals(got.attr("get")("ts"), rec["ts"])) {
        held = true;
        break;
      }
    }
    // Recorded and removed in one step that no stop cuts in two.
    StopSignalsHeld hold_stops;
    if (!held) {
      rec.attr("pop")(kTransaction, py::none());
      append_ledger(out_dir, rec);
      print_err("note: recorded " + text_of(rec["qz7"]) + " (" + group(rec["rows"].cast<long long>()) +
                " rows of " + text_of(py::str(rec["table"])) + "), archived by a run that " +
                (pending ? "was stopped before its ledger line" : "could not write its ledger line"));
    }
    remove_synced(path);
  }
}

// What a run did whose ledger line could not be written, and why.
std::string unrecorded_text(py::handle table, size_t rows, const std::string& name, bool del,
                            const Removal& removal, const std::string& why) {
  std::string text = "archived " + group(rows) + " rows of " + text_of(py::str(table)) + " into " + name;
  if (del) text += " and deleted " + group(removal.deleted) + " from the source";
  return text + ", but the ledger could not record it (" + why +
         "); the next archive run into this folder records it";
}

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
  const std::string dir = out_dir_bytes(out_dir);
  // One run at a time into a folder: a second run waits, then reads the cursor that
  // the first one's record moved, so no range is archived or recorded twice.
  FolderRunLock run_lock(dir);
  take_run_lock(run_lock, dir);
  remove_left_files(dir);
  record_left_runs(conn, table, out_dir, dir, run_lock.held(), batch);
  py::object dialect = dialect_for(conn);
  const py::str tq = dialect.attr("ident")(table);
  const py::str wq = dialect.attr("ident")(watermark);
  RangeQuery range;
  range.ph = py::str(dialect.attr("ph")).cast<std::string>();
  range.tq = statement_name(conn, tq, table, range.ph);
  range.wq = statement_name(conn, wq, watermark, range.ph);
  const py::object low = last_watermark(out_dir, table, watermark);
  range.has_cursor = !low.is_none();
  range.params = range_params(low, before);

  RowReader rows(conn, range.tq);
  Export ex = export_rows(rows, select_statement(range.tq, range.wq, range.ph, range.has_cursor), range.params,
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
  const std::string name = fs_path(table) + "__" + stamp;
  const std::string& csv_bytes = ex.csv.text();

  // The export, the container and its check copy are made in a scratch folder of this
  // run, locked while it lives: it goes with all it holds however the run ends (a
  // request to end the process included), and a later run removes one whose run was
  // killed. Only a verified container leaves it, under its archive's name.
  const ScratchFolder work(dir, kRunScratchMark);
  const std::string csv_path = work.path() + "/" + name + ".csv";
  const std::string built = work.path() + "/" + name + ".qz7";
  const std::string check_path = work.path() + "/" + name + ".chk";
  std::string csv_sha;
  {
    py::gil_scoped_release nogil;
    OutputFile csv_file(csv_path);
    csv_file.write(csv_bytes);
    csv_file.close();
    csv_sha = digest_hex(sha256(csv_bytes));
  }

  // The export has no header row (the sidecar names the columns): every line is data.
  mod.attr("compress")("qcolumnar", fs_str(csv_path), fs_str(built), 9, py::none(), py::none(), ",", true,
                       mod.attr("B_XZ"), py::none(), "keep_queryable"_a = true, "quiet"_a = true,
                       "header"_a = false);
  mod.attr("decompress")(fs_str(built), fs_str(check_path));
  bool same = false;
  std::string qz7_name;
  {
    py::gil_scoped_release nogil;
    same = digest_hex(sha256(read_file(check_path))) == csv_sha;
    if (same) qz7_name = archive_name(dir, built, table_text, ex.range.lo_text(), ex.range.hi_text(), csv_sha);
  }
  if (!same) throw std::runtime_error(kVerifyFailed);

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

  const uint64_t qz7_bytes = file_size(built);
  const py::object ratio = py::module_::import("builtins").attr("round")(
      py::float_(static_cast<double>(csv_bytes.size()) / static_cast<double>(std::max<uint64_t>(qz7_bytes, 1))), 3);

  // With delete, the rows the archive holds are deleted in a transaction that holds
  // them from their reading on (remove_archived); the archive is put in place before
  // that transaction commits, and everything of the run is undone when anything fails
  // before the commit.
  Removal removal;
  if (del) removal = remove_archived(rows, conn, range, ex.cols, ex.csv, batch);
  py::dict rec;
  try {
    rec = ledger_record(table, watermark, before, ex, csv_sha, qz7_name, qz7_bytes, ratio, del, removal);
    // Serialised (and chained after the ledger's last line) before the commit, so a
    // record the ledger cannot take stops the run while the source is whole.
    const LedgerLine line = prepare_ledger_line(out_dir, rec);
    // The record is kept beside the archive until the ledger holds it: a ledger that
    // cannot take it (a full disk) leaves it for the next run to record. With delete it
    // is written, pending, before the archive is put in place, so that no archive of a
    // run that deletes stands without it: an archive whose record is pending is no
    // answer (query) until the record is settled, and a pending record without its
    // archive is one of a run that stopped before its delete. Declared first, it goes
    // last: the archive is taken away before its record.
    std::optional<UnrecordedRecord> kept_record;
    std::optional<PlacedArchive> placed;
    py::dict kept_text = line.rec.attr("copy")();
    if (!removal.transaction.is_none()) kept_text[kTransaction] = removal.transaction;
    const std::string record_text = py::str(py::module_::import("json").attr("dumps")(kept_text)).cast<std::string>();
    {
      py::gil_scoped_release nogil;
      if (del) kept_record.emplace(dir, qz7_name, record_text, true);
      placed.emplace(dir, qz7_name, built, sidecar_text);
      if (!del) kept_record.emplace(dir, qz7_name, record_text, false);
    }
    {
      // The commit and the ledger's record of it are one step that no stop cuts in two:
      // a stop that comes meanwhile acts once the record is written.
      StopSignalsHeld held;
      placed->keep();
      if (del) conn.attr("commit")();
      kept_record->committed();
      try {
        write_ledger_line(line);
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        kept_record->keep();
        throw std::runtime_error(unrecorded_text(table, n, qz7_name, del, removal, failure_text(e)));
      } catch (const SysError& e) {
        kept_record->keep();
        throw std::runtime_error(
            unrecorded_text(table, n, qz7_name, del, removal, std::string(std::strerror(e.err)) + ": " + e.filename));
      }
    }
  } catch (...) {
    if (del) rollback_quietly(conn);
    throw;
  }

  std::string text = "  archived " + group(n) + " rows of ";
  py::str tail = py::str("] -> " + qz7_name + " (" + repr_text(ratio) + "x)" +
                         (del ? "  [deleted " + std::to_string(removal.deleted) + " from source]" : ""));
  log(concat({py::str(text), table, py::str(" [" + ex.range.lo_text() + ".." + ex.range.hi_text()), tail}));
  if (removal.kept)
    log(py::str("  kept " + group(removal.kept) + (removal.kept == 1 ? " row" : " rows") +
                " in the source that changed or arrived since the export; a later run archives them"));
  return rec;
}

}  // namespace qz7::py::archiver
