// query: predicate and projection queries over the archives of one table.
#include <dirent.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string_view>

#include "framework/pybridge/ints.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/text.h"
#include "framework/pybridge/objects.h"
#include "framework/support/errors.h"
#include "tiering/archiver/archive_names.h"
#include "tiering/archiver/py_archiver.h"
#include "tiering/archiver/run_files.h"
#include "readers/common/py_readers.h"

namespace qz7::py::archiver {

namespace {

// The names of the table's archives in dir (file-system bytes), sorted: exactly
// table + "__" + 12 hex digits + ".qz7". An archive whose run's record is still pending
// beside it is left out: its run was stopped, or is about to commit its delete, and
// until the record is settled the source may hold its rows too. A folder that cannot
// be listed has none.
std::vector<std::string> archive_names(const std::string& dir, const std::string& table) {
  std::vector<std::string> names;
  std::set<std::string> pending;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.empty() ? "." : dir.c_str()), ::closedir);
  if (!d) return names;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view name(e->d_name);
    if (is_archive_name(name, table)) names.emplace_back(name);
    if (name.ends_with(kPendingSuffix)) pending.emplace(name.substr(0, name.size() - kPendingSuffix.size()));
  }
  std::erase_if(names, [&](const std::string& name) { return pending.contains(name); });
  std::sort(names.begin(), names.end());
  return names;
}

// A cell or name the reader gives (one character per stored byte) as the text those
// bytes spell in UTF-8, with U+FFFD where they are not valid UTF-8.
py::object utf8_text(py::handle cell) {
  PyObject* c = cell.ptr();
  if (!PyUnicode_Check(c) || PyUnicode_IS_ASCII(c)) return py::reinterpret_borrow<py::object>(cell);
  if (PyUnicode_KIND(c) != PyUnicode_1BYTE_KIND) return py::reinterpret_borrow<py::object>(cell);
  const char* data = static_cast<const char*>(PyUnicode_DATA(c));
  PyObject* s = PyUnicode_DecodeUTF8(data, PyUnicode_GET_LENGTH(c), "replace");
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(s);
}

// A text as the reader compares it with stored cells: one character per byte of its
// UTF-8 form. Other values go unchanged.
py::object stored_form(py::handle value) {
  if (!PyUnicode_Check(value.ptr()) || PyUnicode_IS_ASCII(value.ptr())) return py::reinterpret_borrow<py::object>(value);
  py::bytes utf8 = py::reinterpret_borrow<py::object>(value).attr("encode")("utf-8");
  return latin1_str(std::string_view(utf8));
}

py::object position(const py::dict& index, py::handle name) {
  PyObject* pos = PyDict_GetItemWithError(index.ptr(), name.ptr());  // borrowed
  if (!pos) {
    if (PyErr_Occurred()) throw py::error_already_set();
    PyErr_SetObject(PyExc_KeyError, name.ptr());
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(pos);
}

// The names of one archive: from a sidecar whose "header" is false itself, else the
// reader's (its header row's), else c0, c1, ... (a table whose first row is data).
py::list archive_columns(const py::object& sidecar, const py::object& reader) {
  if (PyDict_Check(sidecar.ptr()) && PyDict_Size(sidecar.ptr()) > 0) {
    PyObject* header = PyDict_GetItemString(sidecar.ptr(), "header");  // borrowed
    if (header == Py_False) {
      py::list names;
      for (py::handle entry : py::iter(sidecar["columns"])) names.append(entry["name"]);
      return names;
    }
  }
  py::list names;
  py::object own = reader.attr("column_names")();
  if (own.is_none()) {
    const int64_t ncols = qz7::py::clamp_int(reader.attr("_meta")["ncols"]);
    for (int64_t c = 0; c < ncols; ++c) names.append(py::str("c" + std::to_string(c)));
    return names;
  }
  for (py::handle n : py::iter(own)) names.append(utf8_text(n));
  return names;
}

py::object stat_of(const py::object& stats, const char* key) { return stats.attr("get")(key); }

}  // namespace

std::pair<size_t, py::list> query_into(py::handle out_dir, py::handle table, py::handle where, py::handle select,
                                       py::handle limit, const RowSink& sink) {
  py::object load_schema = py::module_::import("parquet_bridge").attr("load_schema");
  const py::str table_text(text_form(table));
  if (!table_name_allowed(table_text.cast<std::string>()))
    throw ValueError("invalid table name: " + repr_text(table_text));
  const bool has_where = truthy(where);
  const bool has_select = truthy(select);
  const py::object limit_obj = py::reinterpret_borrow<py::object>(limit);
  const bool positive = PyObject_RichCompareBool(limit_obj.ptr(), py::int_(0).ptr(), Py_GT) == 1;
  if (PyErr_Occurred()) throw py::error_already_set();

  py::list per_file;
  size_t count = 0;
  bool named = false;
  auto name = [&](const py::list& names) {
    if (named) return;
    named = true;
    sink.names(has_select ? py::list(py::reinterpret_borrow<py::object>(select)) : names);
  };
  if (!positive) {
    name(py::list());
    return {count, per_file};
  }

  py::object join = py::module_::import("os").attr("path").attr("join");
  const size_t cap = static_cast<size_t>(clamp_int(limit_obj));
  for (const std::string& file : archive_names(fs_path(out_dir), fs_path(table_text))) {
    const py::str file_name = fs_str(file);
    py::object path = join(out_dir, file_name);
    py::object reader = qz7::readers::py::answer_reader(path);
    py::list names = archive_columns(load_schema(path), reader);
    name(names);
    py::dict index;
    for (size_t i = 0; i < names.size(); ++i) index[names[i]] = py::int_(i);

    py::object preds = py::none();
    if (has_where) {
      py::dict p;
      const py::dict clauses(py::reinterpret_borrow<py::object>(where));
      for (auto item : clauses) {
        py::object pos = position(index, item.first);
        py::object pred = py::reinterpret_borrow<py::object>(item.second);
        const int eq = PyObject_RichCompareBool(pred[py::int_(0)].ptr(), py::str("=").ptr(), Py_EQ);
        if (eq < 0) throw py::error_already_set();
        p[pos] = eq ? py::object(py::make_tuple("=", stored_form(pred[py::int_(1)]))) : py::object(py::tuple(pred));
      }
      preds = p;
    }
    py::list positions;
    if (has_select) {
      for (py::handle name : py::iter(select)) positions.append(position(index, name));
    }
    // The rows a few row groups at a time, handed on as they come: those past the cap
    // are counted, not kept.
    py::object batches =
        reader.attr("_scan_batches")(preds, has_select ? py::object(positions) : py::object(py::none()));
    for (py::handle batch : batches) {
      for (py::handle row : batch) {
        if (count >= cap) break;
        py::list cells;
        for (py::handle cell : py::iter(row)) cells.append(utf8_text(cell));
        sink.row(cells);
        ++count;
      }
    }
    py::object stats = batches.attr("stats");
    py::dict rec;
    rec["file"] = file_name;
    rec["matched"] = stat_of(stats, "matched");
    rec["bytes_read"] = stat_of(stats, "bytes_read");
    rec["total_block_bytes"] = stat_of(stats, "total_block_bytes");
    per_file.append(rec);
    if (count >= cap) break;
  }
  name(py::list());
  return {count, per_file};
}

py::tuple query(py::handle out_dir, py::handle table, py::handle where, py::handle select, py::handle limit) {
  py::list rows, columns;
  RowSink keep{[&](const py::list& names) { columns = names; }, [&](py::handle row) { rows.append(row); }};
  auto [count, per_file] = query_into(out_dir, table, where, select, limit, keep);
  (void)count;
  if (truthy(select)) return py::make_tuple(rows, py::reinterpret_borrow<py::object>(select), per_file);
  return py::make_tuple(rows, columns, per_file);
}

}  // namespace qz7::py::archiver
