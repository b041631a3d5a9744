// The ledger of archive runs and the watermark cursor read back from it.
#include <optional>

#include "framework/pybridge/io.h"
#include "framework/pybridge/objects.h"
#include "framework/support/ledger_turn.h"
#include "framework/support/file_io.h"
#include "tiering/archiver/ledger_file.h"
#include "tiering/archiver/py_archiver.h"

namespace qz7::py::archiver {

namespace {

using namespace pybind11::literals;

// The lines of a ledger's bytes, as ledger_lines gives them.
std::vector<py::str> lines_of(std::string_view data) {
  std::vector<py::str> out;
  py::object whole = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeUTF8(data.data(), static_cast<Py_ssize_t>(data.size()), "strict"));
  if (!whole) throw py::error_already_set();
  for (std::string_view line : text_lines(data)) {
    py::str s = py::reinterpret_steal<py::str>(
        PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(line.size()), "strict"));
    if (!s) throw py::error_already_set();
    if (py::len(s.attr("strip")()) == 0) continue;
    out.push_back(std::move(s));
  }
  return out;
}

// The chain of the last line of lines, or "" for none.
std::string last_chain(const std::vector<py::str>& lines) {
  if (lines.empty()) return "";
  py::object previous = py::module_::import("json").attr("loads")(lines.back())["chain"];
  if (!PyUnicode_Check(previous.ptr()))
    throw py::type_error("the ledger's last line holds a chain that is not a string");
  return previous.cast<std::string>();
}

}  // namespace

std::vector<py::str> ledger_lines(const py::object& path) {
  if (!py::module_::import("os").attr("path").attr("exists")(path).cast<bool>()) return {};
  // A torn tail (a write a crash cut short) was never acknowledged: the next writer
  // cuts it off, readers leave it out.
  const std::string data = read_file(fs_path(path));
  return lines_of(whole_lines(data));
}

py::object ledger_path(py::handle out_dir) {
  return py::module_::import("os").attr("path").attr("join")(out_dir, archiver_module().attr("LEDGER"));
}

py::object last_watermark(py::handle out_dir, py::handle table, py::handle watermark) {
  py::object loads = py::module_::import("json").attr("loads");
  py::str archived("archived");
  WatermarkOrder order;
  py::object cursor = py::none();
  std::string cursor_text;
  for (const py::str& line : ledger_lines(ledger_path(out_dir))) {
    py::object rec = loads(line);
    py::object get = rec.attr("get");
    if (!equals(get("table"), table) || !equals(get("watermark"), watermark) || !equals(get("action"), archived))
      continue;
    // A run that left rows of its range in the source (changed or added while it ran)
    // does not move the cursor: the next run reads its range again, where only those
    // rows remain.
    if (truthy(get("kept_in_source", 0))) continue;
    py::object wm = rec["wm_high"];
    if (cursor.is_none()) {
      cursor = wm;
      cursor_text = text_form(cursor);
      continue;
    }
    const std::string wm_text = text_form(wm);
    if (order.less(cursor, cursor_text, wm, wm_text)) {
      cursor = wm;
      cursor_text = wm_text;
    }
  }
  return cursor;
}

LedgerLine prepare_ledger_line(py::handle out_dir, py::handle rec) {
  py::object path = ledger_path(out_dir);
  last_chain(ledger_lines(path));
  LedgerLine out;
  out.path = fs_path(path);
  out.body = py::str(py::module_::import("json").attr("dumps")(rec, "sort_keys"_a = true)).cast<std::string>();
  // A copy in the record's own key order (dict(rec)): the caller's record keeps no chain.
  out.rec = py::reinterpret_steal<py::dict>(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), rec.ptr()));
  if (!out.rec) throw py::error_already_set();
  return out;
}

void write_ledger_line(const LedgerLine& l) {
  std::optional<LedgerTurn> turn;
  std::string old;
  {
    py::gil_scoped_release nogil;
    turn.emplace(l.path);
    old = turn->read_all();
  }
  py::dict line_rec = l.rec;
  line_rec["chain"] = chain_value(last_chain(lines_of(old)), l.body);
  std::string line = py::str(py::module_::import("json").attr("dumps")(line_rec)).cast<std::string>();
  line.push_back('\n');
  py::gil_scoped_release nogil;
  turn->append(line);
  turn.reset();
}

void append_ledger(py::handle out_dir, py::handle rec) { write_ledger_line(prepare_ledger_line(out_dir, rec)); }

}  // namespace qz7::py::archiver
