// Appending a CSV batch as a new segment, encoded by the qz7 command line in a child
// process; counting a batch's lines.
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "framework/pybridge/errors.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/stream_input.h"
#include "framework/support/scratch_files.h"
#include "tables/table/child_process.h"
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

// The child's command line: the executable, the start script beside the modules, then
// compress qcolumnar CSV SEGMENT --keep-queryable --no-header [--row-group N], as
// file-system bytes.
std::vector<std::string> child_args(py::handle row_group, py::handle csv_path, const std::string& segment_path) {
  py::object here = py::module_::import("qz7_table").attr("HERE");
  std::vector<std::string> args;
  args.push_back(fs_path(py::module_::import("sys").attr("executable")));
  args.push_back(fs_path(join_path(here, py::str("qz7"))));
  args.push_back("compress");
  args.push_back("qcolumnar");
  args.push_back(fs_path(child_path(csv_path)));
  args.push_back(fs_path(child_path(fs_str(segment_path))));
  args.push_back("--keep-queryable");
  // Every line of a batch is a row: the segment records no header row.
  args.push_back("--no-header");
  if (!row_group.is_none() && py::bool_(py::reinterpret_borrow<py::object>(row_group))) {
    args.push_back("--row-group");
    args.push_back(utf8_text(py::str(row_group)));
  }
  return args;
}

// Runs the child to its end; its exit status (-N for signal N) and its output as text,
// undecodable bytes replaced. The wait looks at signals between polls: a handler that
// raises (Ctrl-C in a plain append) ends the wait, and the child is killed before the
// error goes on.
struct ChildRun {
  int status;
  py::str out, err;
};

ChildRun run_child(const std::vector<std::string>& args) {
  std::optional<tb::ChildProcess> child;
  {
    py::gil_scoped_release nogil;
    child.emplace(args);
  }
  while (true) {
    bool done;
    {
      py::gil_scoped_release nogil;
      done = child->collect(200);
    }
    check_signals();
    if (done) break;
  }
  int status;
  {
    py::gil_scoped_release nogil;
    status = child->wait();
  }
  auto text = [](const std::string& bytes) {
    return py::str(steal(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace")));
  };
  return {status, text(child->out()), text(child->err())};
}

}  // namespace

py::object append_csv(py::object self, py::object csv_path, py::object header) {
  // Every line of a batch is a row: no line of it is taken for column names.
  if (PyObject_IsTrue(header.ptr()) != 0)
    throw py::value_error("a table keeps every line of a batch as a row; header must be false");
  // A batch that is a stream (a pipe, a FIFO, /dev/stdin) is read once, before the
  // table is touched, into a copy that the segment's compression (another process) and
  // the reading of its records take.
  StreamInputs streams;
  csv_path = streams.once_for_others(csv_path);
  WriterTurn turn(self);
  prepare_write(self);
  seal_stranded_batches(self);
  return append_in_turn(self, csv_path, pending_batch_of(self, csv_path));
}

py::dict append_in_turn(py::object self, py::object csv_path, std::optional<BatchFile> batch) {
  py::object id = self.attr("_next_id")();
  const std::string dir = fs_path(self.attr("dir"));

  // The child writes a file of this writer's own, never the segment's name: a child
  // that outlives a killed writer cannot overwrite what a later writer recorded.
  OwnedScratch scratch(dir, ".qz7");
  scratch.set_new_file_mode();
  scratch.close();
  const ChildRun done = run_child(child_args(self.attr("row_group"), csv_path, scratch.path()));
  struct stat st{};
  if (done.status != 0 || ::stat(scratch.path().c_str(), &st) != 0 || st.st_size == 0)
    raise_runtime_error("segment compress failed: " + utf8_text(done.out) + "\n" + utf8_text(done.err));

  // The batch's lines, and whether a record of it takes several of them.
  tb::BatchRecords read;
  {
    const std::string csv = fs_path(csv_path);
    py::gil_scoped_release nogil;
    read = tb::batch_records(csv);
  }
  BatchClaim claim(std::move(batch));
  const Published seg = publish_segment(self, id, scratch.path(), &claim);
  py::object manifest = self.attr("manifest");
  py::object records = manifest["segments"];
  py::dict record = segment_record(seg.id, seg.name, py::int_(read.lines), seg.sealed.digest);
  records.attr("append")(record);
  py::object zones_before = record_zone_digest(manifest, seg.name, seg.path);
  py::object joined_before = get_member(manifest, kJoinedRecords, py::none());
  if (read.joined) set_entry(manifest, kJoinedRecords, seg.name, py::list());
  const size_t events = py::len(events_of(manifest));
  self.attr("_chain")("append", py::str(std::string(seg.name) + ":" + seg.sealed.digest.sha256));
  save_recorded(self, seg, [&] {
    records.attr("remove")(record);
    restore_zone_digests(manifest, zones_before);
    restore_member(manifest, kJoinedRecords, joined_before);
    py::object chained = events_of(manifest);
    if (py::len(chained) > events) chained.attr("pop")();
  });
  claim.recorded();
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
