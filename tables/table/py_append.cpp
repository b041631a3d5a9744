// Appending a CSV batch as a new segment, encoded by the qz7 command line in a child
// process; counting a batch's lines.
#include <string>

#include "framework/pybridge/io.h"
#include "tables/table/py_table.h"
#include "tables/table/segment_files.h"

namespace qz7::py::table {

using namespace pybind11::literals;
namespace tb = qz7::table;

namespace {

// A path as the child's argument parser must read it: one that begins with "-" would
// be taken for an option, so it goes as "./-..." (the same file).
py::object child_path(py::handle path) {
  py::object p = py::module_::import("os").attr("fspath")(path);
  if (PyUnicode_Check(p.ptr()) && p.attr("startswith")("-").cast<bool>()) return py::str("./") + p;
  if (PyBytes_Check(p.ptr()) && p.attr("startswith")(py::bytes("-")).cast<bool>()) return py::bytes("./") + p;
  return p;
}

// The arguments after the executable: the start script beside the modules, then
// compress qcolumnar CSV SEGMENT --keep-queryable [--row-group N].
py::list child_args(py::handle row_group, py::handle csv_path, py::handle segment_path) {
  py::object here = py::module_::import("qz7_table").attr("HERE");
  py::list args;
  args.append(py::module_::import("sys").attr("executable"));
  args.append(join_path(here, py::str("qz7")));
  args.append("compress");
  args.append("qcolumnar");
  args.append(child_path(csv_path));
  args.append(child_path(segment_path));
  args.append("--keep-queryable");
  if (!row_group.is_none() && py::bool_(py::reinterpret_borrow<py::object>(row_group))) {
    args.append("--row-group");
    args.append(py::str(row_group));
  }
  return args;
}

}  // namespace

py::object append_csv(py::object self, py::object csv_path, py::object /*header: a header line is a line*/) {
  py::object id = self.attr("_next_id")();
  py::str name = segment_name(id);
  py::object path = join_path(self.attr("dir"), name);
  const std::string file = fs_path(path);

  // A file left at this name (by an append that failed after its child succeeded, or
  // by a child that died while writing) must not pass for this batch's segment.
  tb::remove_quietly(file);
  py::object done = py::module_::import("subprocess").attr("run")(
      child_args(self.attr("row_group"), csv_path, path), "capture_output"_a = true, "text"_a = true,
      "encoding"_a = "utf-8", "errors"_a = "replace");
  if (done.attr("returncode").cast<int>() != 0 || !path_exists(file))
    raise_runtime_error("segment compress failed: " + utf8_text(done.attr("stdout")) + "\n" +
                        utf8_text(done.attr("stderr")));

  const tb::SegmentDigest digest = settle_segment(file);
  py::dict record = segment_record(id, name, count_rows(csv_path), digest);
  self.attr("manifest")["segments"].attr("append")(record);
  self.attr("_chain")("append", py::str(std::string(name) + ":" + digest.sha256));
  self.attr("_save")();
  return record;
}

py::int_ count_rows(py::handle csv_path) {
  const std::string path = fs_path(csv_path);
  uint64_t lines;
  {
    py::gil_scoped_release nogil;
    lines = tb::count_lines(path);
  }
  return py::int_(lines);
}

}  // namespace qz7::py::table
