// The source table's rows as the archive holds them, and the delete step of a run.
#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>

#include "framework/pybridge/errors.h"
#include "framework/pybridge/imports.h"
#include "framework/pybridge/ints.h"
#include "framework/pybridge/objects.h"
#include "framework/support/errors.h"
#include "tiering/archiver/export_csv.h"
#include "tiering/archiver/py_archiver.h"
#include "tiering/archiver/range_sql.h"

namespace qz7::py::archiver {

namespace {

constexpr const char* kSourceChanged = "source changed during the archive run; nothing deleted";

// PostgreSQL's types of a row's place: the table's oid and the tuple id.
constexpr int kOidType = 26, kTidType = 27;

// The rows deleted in one statement at most, where a statement lists them.
constexpr size_t kKeysPerStatement = 500;

// Runs sql on a new cursor of conn, with params unless they are None. An empty list
// still goes: with it the "%s" drivers read a doubled "%" in a quoted name as one.
py::object run_statement(py::handle conn, const std::string& sql, py::object params = py::list()) {
  py::object cur = conn.attr("cursor")();
  if (params.is_none())
    cur.attr("execute")(py::str(sql));
  else
    cur.attr("execute")(py::str(sql), params);
  return cur;
}

}  // namespace

FastSequence::FastSequence(py::handle seq, const char* what)
    : seq_(py::reinterpret_steal<py::object>(PySequence_Fast(seq.ptr(), what))) {
  if (!seq_) throw py::error_already_set();
}

Database database_of(py::handle conn) {
  const std::string driver = driver_module(conn);
  if (driver == "psycopg") return Database::postgres;
  if (driver == "sqlite3") return Database::sqlite;
  if (driver == "mysql" || driver == "pymysql" || driver == "MySQLdb") return Database::mysql;
  return Database::other;
}

RowReader::RowReader(py::handle conn, const std::string& tq_sql)
    : conn_(py::reinterpret_borrow<py::object>(conn)), db_(database_of(conn)) {
  if (db_ != Database::postgres) return;
  // The server's text of every type the table holds, and of a row's place.
  text_loader_ = import_name("psycopg.types.string", "TextLoader");
  text_types_.add(py::int_(kOidType));
  text_types_.add(py::int_(kTidType));
  py::object probe = run_statement(conn, "SELECT * FROM " + tq_sql + " WHERE false");
  for (py::handle entry : py::iter(probe.attr("description"))) text_types_.add(entry.attr("type_code"));
}

py::list RowReader::execute(const std::string& sql, const py::list& params) {
  cursor_ = conn_.attr("cursor")();
  if (db_ == Database::postgres) {
    py::object adapters = cursor_.attr("adapters");  // the cursor's own copy
    for (py::handle oid : text_types_) adapters.attr("register_loader")(oid, text_loader_);
  }
  cursor_.attr("execute")(py::str(sql), params);
  py::list names;
  for (py::handle entry : py::iter(cursor_.attr("description"))) {
    // A type that was not there when the table was looked at (its columns changed
    // since) would come as the driver's value, not as the server's text.
    if (db_ == Database::postgres && !text_types_.contains(entry.attr("type_code")))
      throw std::runtime_error("the table's columns changed during the archive run");
    names.append(entry[py::int_(0)]);
  }
  return names;
}

void RowReader::watch(size_t column) {
  wm_loader_ = py::object();
  if (db_ != Database::postgres) return;
  py::object oid = cursor_.attr("description")[py::int_(column)].attr("type_code");
  py::object text_format = import_name("psycopg.pq", "Format").attr("TEXT");
  py::object loader_class = conn_.attr("adapters").attr("get_loader")(oid, text_format);
  if (!loader_class.is_none()) wm_loader_ = loader_class(oid, conn_);
}

void RowReader::each_row(py::handle batch, const std::function<void(const FastSequence&)>& each) {
  py::object fetchmany = cursor_.attr("fetchmany");
  for (;;) {
    py::object fetched = fetchmany(batch);
    FastSequence rows(fetched, "fetchmany() must return a sequence of rows");
    if (rows.size() == 0) break;
    for (size_t r = 0; r < rows.size(); ++r) each(FastSequence(rows[r], "a row must be a sequence"));
    check_signals();
  }
}

py::object RowReader::watermark(py::handle value) {
  if (!wm_loader_ || value.is_none()) return py::reinterpret_borrow<py::object>(value);
  const std::string_view text = forms_.of(value);
  return wm_loader_.attr("load")(py::bytes(text.data(), text.size()));
}

void rollback_quietly(py::handle conn) {
  try {
    conn.attr("rollback")();
  } catch (py::error_already_set&) {
  }
}

std::optional<bool> transaction_committed(py::handle conn, py::handle transaction) {
  if (database_of(conn) != Database::postgres || !PyLong_Check(transaction.ptr()) || PyBool_Check(transaction.ptr()))
    return std::nullopt;
  py::object status;
  try {
    py::list params;
    params.append(transaction);
    status = run_statement(conn, "SELECT txid_status(%s)", params).attr("fetchall")()[py::int_(0)][py::int_(0)];
    conn.attr("commit")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    rollback_quietly(conn);
    return std::nullopt;
  }
  if (equals(status, py::str("committed"))) return true;
  if (equals(status, py::str("aborted"))) return false;
  return std::nullopt;
}

void close_quietly(py::handle conn) {
  try {
    conn.attr("close")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
}

namespace {

// How the rows of the range are found again for the delete: the select list ahead of
// the table's columns, how many columns it takes, and how the rows it names go.
struct RowIds {
  std::string select;  // empty: none to be had
  size_t width = 0;
};

// SQLite: the first name of the row id (rowid, _rowid_, oid) that no column takes,
// when the table has row ids at all (a WITHOUT ROWID table has none).
RowIds sqlite_row_ids(py::handle conn, const std::string& tq, const py::list& cols) {
  for (const char* alias : {"rowid", "_rowid_", "oid"}) {
    bool taken = false;
    for (py::handle c : cols) taken = taken || py::str(c).attr("lower")().equal(py::str(alias));
    if (taken) continue;
    try {
      run_statement(conn, std::string("SELECT ") + alias + " FROM " + tq + " WHERE 0", py::none());
    } catch (py::error_already_set& e) {
      if (!e.matches(exception_class("sqlite3", "Error"))) throw;
      return {};
    }
    return {alias, 1};
  }
  return {};
}

// MySQL: the primary key's columns, quoted, in key order; none without a primary key.
RowIds mysql_row_ids(py::handle conn, const std::string& tq) {
  py::object cur = run_statement(conn, "SHOW KEYS FROM " + tq + " WHERE Key_name = 'PRIMARY'");
  std::map<long long, std::string> columns;
  py::object quote = dialect_for(conn).attr("ident");
  for (py::handle row : py::iter(cur.attr("fetchall")())) {
    FastSequence r(row, "a row must be a sequence");
    columns[clamp_int(r[3])] = py::str(quote(r[4])).cast<std::string>();
  }
  RowIds ids;
  for (const auto& [seq, name] : columns) {
    if (!ids.select.empty()) ids.select += ", ";
    ids.select += name;
    ++ids.width;
  }
  return ids;
}

// The record of row's cells from the first on, as the export writes it (into one).
std::string_view record_of(RowReader& rows, const FastSequence& row, size_t first, ::qz7::archiver::CsvExport& one) {
  one.clear();
  for (size_t c = first; c < row.size(); ++c) one.add_cell(rows.cell(row[c]));
  one.end_record();
  return one.text();
}

// Opens the transaction of the delete step, which holds the rows it reads until it ends.
void begin_holding(py::handle conn, Database db) {
  switch (db) {
    case Database::postgres:
      // Without autocommit the driver opens it with the next statement.
      if (truthy(conn.attr("autocommit"))) run_statement(conn, "BEGIN", py::none());
      break;
    case Database::sqlite:
      run_statement(conn, "BEGIN IMMEDIATE", py::none());
      break;
    case Database::mysql:
      // Gap locks keep rows from entering the range that was read.
      run_statement(conn, "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ", py::none());
      run_statement(conn, "START TRANSACTION", py::none());
      break;
    case Database::other:
      break;
  }
}

// Deletes the rows of the list by their ids; returns the rows the database deleted.
uint64_t delete_rows(py::handle conn, Database db, const RangeQuery& range, const RowIds& ids,
                     const std::vector<py::object>& keys) {
  uint64_t deleted = 0;
  if (db == Database::postgres) {
    // One statement per table of the hierarchy: its tuple ids as one array.
    std::map<std::string, py::list> tuples;
    for (const py::object& key : keys) {
      FastSequence k(key, "a row id must be a sequence");
      tuples[py::str(k[0]).cast<std::string>()].append(k[1]);
    }
    const std::string sql = delete_tuples_statement(range.tq, range.ph);
    for (auto& [table, tids] : tuples) {
      py::list params;
      params.append(py::str(table));
      params.append(tids);
      deleted += static_cast<uint64_t>(clamp_int(run_statement(conn, sql, params).attr("rowcount")));
    }
    return deleted;
  }
  if (db == Database::sqlite) {
    py::list params;
    for (const py::object& key : keys) params.append(py::make_tuple(key[py::int_(0)]));
    py::object cur = conn.attr("cursor")();
    cur.attr("executemany")(py::str(delete_row_statement(range.tq, ids.select, range.ph)), params);
    return static_cast<uint64_t>(clamp_int(cur.attr("rowcount")));
  }
  // MySQL: the primary keys in lists of rows.
  for (size_t at = 0; at < keys.size(); at += kKeysPerStatement) {
    const size_t n = std::min(kKeysPerStatement, keys.size() - at);
    std::string one = "(";
    for (size_t c = 0; c < ids.width; ++c) one += c ? ", " + range.ph : range.ph;
    one += ")";
    std::string sql = "DELETE FROM " + range.tq + " WHERE (" + ids.select + ") IN (";
    py::list params;
    for (size_t i = 0; i < n; ++i) {
      sql += i ? ", " + one : one;
      for (py::handle v : py::iter(keys[at + i])) params.append(v);
    }
    sql += ")";
    deleted += static_cast<uint64_t>(clamp_int(run_statement(conn, sql, params).attr("rowcount")));
  }
  return deleted;
}

// MySQL: the server's wait for a row lock, taken a second at a time. A statement that
// waits for a lock blocks inside the driver, where no signal reaches the run, and the
// server goes on waiting (holding the locks the statement took so far) even after the
// client is gone; so the session waits at most a second at a time, and between waits
// the run looks at its signals and tries again, until the wait the session had allowed
// (innodb_lock_wait_timeout) is spent. The session's setting is put back afterwards.
class LockWaitInSteps {
 public:
  static constexpr long long kErrLockWaitTimeout = 1205;

  explicit LockWaitInSteps(py::handle conn) : conn_(py::reinterpret_borrow<py::object>(conn)) {
    py::object cur = run_statement(conn_, "SELECT @@SESSION.innodb_lock_wait_timeout", py::none());
    py::object rows = cur.attr("fetchall")();
    allowed_ = py::float_(rows[py::int_(0)][py::int_(0)]).cast<double>();
    run_statement(conn_, "SET SESSION innodb_lock_wait_timeout = 1", py::none());
    set_ = true;
    start_ = std::chrono::steady_clock::now();
  }

  // Whether the statement that failed with e waited for a lock for a second and may
  // wait on: the run's signals are looked at first, and a stop acts at once.
  bool again(py::error_already_set& e) {
    if (!lock_wait_timeout(e.value())) return false;
    check_signals();
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start_;
    return spent.count() < allowed_;
  }

  // The session's own setting back (a failure to do so is the caller's error).
  void restore() {
    if (!set_) return;
    set_ = false;
    run_statement(conn_, "SET SESSION innodb_lock_wait_timeout = " + std::to_string(static_cast<long long>(allowed_)),
                  py::none());
  }

  // After a failure, the setting back if the connection takes it.
  void restore_quietly() {
    try {
      restore();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
    }
  }

 private:
  // The driver's error for a lock wait that timed out: MySQL's error number 1205, as
  // mysql.connector gives it (errno) or PyMySQL (the first argument).
  static bool lock_wait_timeout(py::handle error) {
    if (!PyObject_IsInstance(error.ptr(), PyExc_Exception)) return false;
    py::object number = py::getattr(error, "errno", py::none());
    if (number.is_none()) {
      py::tuple args = py::getattr(error, "args", py::tuple());
      if (args.size() > 0) number = args[0];
    }
    return PyLong_Check(number.ptr()) && !PyBool_Check(number.ptr()) &&
           number.cast<long long>() == kErrLockWaitTimeout;
  }

  py::object conn_;
  double allowed_ = 0;
  bool set_ = false;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

Removal remove_archived(RowReader& rows, py::handle conn, const RangeQuery& range, const py::list& cols,
                        const ::qz7::archiver::CsvExport& exported, py::handle batch) {
  using ::qz7::archiver::CsvExport;
  using ::qz7::archiver::ExportedRecords;
  const Database db = rows.database();
  RowIds ids;
  if (db == Database::postgres) ids = {"tableoid, ctid", 2};
  if (db == Database::sqlite) ids = sqlite_row_ids(conn, range.tq, cols);
  if (db == Database::mysql) ids = mysql_row_ids(conn, range.tq);
  const bool lock = db == Database::postgres || db == Database::mysql;
  std::optional<LockWaitInSteps> waits;
  if (db == Database::mysql) waits.emplace(conn);
  // The export's own transaction ends here: the rows are read again in a new one.
  conn.attr("commit")();

  Removal out;
  try {
    std::vector<py::object> keys;
    uint64_t matched = 0;
    // The range read again and held; on MySQL a read that waited its second for a lock
    // is undone and made again, in a new transaction, until it gets all of its rows.
    for (;;) {
      begin_holding(conn, db);
      out.kept = 0;
      matched = 0;
      keys.clear();
      try {
        rows.execute(recheck_statement(range.tq, range.wq, range.ph, range.has_cursor, ids.select, lock),
                     range.params);
        ExportedRecords archived(exported);
        CsvExport one;
        rows.each_row(batch, [&](const FastSequence& row) {
          if (!archived.take(record_of(rows, row, ids.width, one))) {
            ++out.kept;
            return;
          }
          ++matched;
          if (ids.width) {
            py::tuple key(ids.width);
            for (size_t c = 0; c < ids.width; ++c) key[c] = row[c];
            keys.push_back(std::move(key));
          }
        });
      } catch (py::error_already_set& e) {
        if (!waits || !e.matches(PyExc_Exception)) throw;
        if (!waits->again(e)) throw;
        conn.attr("rollback")();
        continue;
      }
      break;
    }
    if (waits) waits->restore();
    if (!ids.width) {
      // Without row ids only the whole range can go, and only when it holds exactly
      // what the archive holds.
      if (out.kept) throw std::runtime_error(kSourceChanged);
      out.deleted = static_cast<uint64_t>(clamp_int(
          run_statement(conn, delete_statement(range.tq, range.wq, range.ph, range.has_cursor), range.params)
              .attr("rowcount")));
    } else {
      out.deleted = delete_rows(conn, db, range, ids, keys);
    }
    // The rows read are held: another count means the database did something else.
    if (out.deleted != matched) throw std::runtime_error(kSourceChanged);
    if (db == Database::postgres)
      out.transaction = run_statement(conn, "SELECT txid_current()", py::none()).attr("fetchall")()[py::int_(0)]
                                                                                            [py::int_(0)];
  } catch (py::error_already_set& e) {
    // A stop (Ctrl-C, SIGTERM, SIGHUP) may have come in the middle of a MySQL driver's
    // read, where the connection can no longer tell which answer is whose: it is closed
    // (the server rolls the transaction back and releases its locks once its statement,
    // a second's lock wait at most, is over), never waited on.
    if (db == Database::mysql && !e.matches(PyExc_Exception)) {
      close_quietly(conn);
      throw;
    }
    rollback_quietly(conn);
    if (waits) waits->restore_quietly();
    throw;
  } catch (...) {
    rollback_quietly(conn);
    if (waits) waits->restore_quietly();
    throw;
  }
  return out;
}

uint64_t rows_held(py::handle conn, const RangeQuery& range, ::qz7::archiver::ExportedRecords& records,
                   py::handle batch) {
  RowReader rows(conn, range.tq);
  // A locking read, which waits for a delete whose commit is still under way (its
  // client gone): the answer is what that transaction left. Its locks go with the
  // commit that ends the read.
  const Database db = rows.database();
  const char* lock = db == Database::postgres ? " FOR SHARE" : db == Database::mysql ? " LOCK IN SHARE MODE" : "";
  rows.execute(closed_range_statement(range.tq, range.wq, range.ph, lock), range.params);
  ::qz7::archiver::CsvExport one;
  uint64_t held = 0;
  rows.each_row(batch, [&](const FastSequence& row) { held += records.take(record_of(rows, row, 0, one)); });
  conn.attr("commit")();
  return held;
}

}  // namespace qz7::py::archiver
