// Compaction: the leading segments merged into one verified segment. The merged
// content is rebuilt from the segments themselves, its line count held against the
// manifest, the new segment decoded again and compared with it byte for byte; only
// then does the manifest switch, and only after the switch is durable are the old
// files deleted.
#include <string>
#include <vector>

#include "framework/pybridge/io.h"
#include "framework/support/file_io.h"
#include "framework/support/scratch_files.h"
#include "tables/table/py_table.h"
#include "tables/table/segment_files.h"

namespace qz7::py::table {

using namespace pybind11::literals;
namespace tb = qz7::table;

namespace {

// A scratch file of this process in the table folder, its descriptor closed, used by
// name and removed when the object goes away, on every way out (an error of the
// removal is ignored). In the table's own folder, under a name that carries its owner,
// so that one a killed compaction leaves behind is removed by the table's next writer.
// A file that becomes a segment gets the permissions of a new file (published).
class ScratchFile {
 public:
  ScratchFile(const std::string& dir, std::string_view tail, bool published = false) : file_(dir, tail) {
    if (published) file_.set_new_file_mode();
    file_.close();
  }
  const std::string& path() const { return file_.path(); }
  py::str name() const { return fs_str(file_.path()); }

 private:
  OwnedScratch file_;
};

std::string segment_digest_of(const std::string& path) {
  py::gil_scoped_release nogil;
  return tb::segment_digest(path).sha256;
}

// What a segment answers: the cell count of its rows ("ncols") and how many lines have
// it ("n_struct"); the others are stored verbatim, which no scan tests. A segment with
// no such line (or one the readers do not open) has no shape: merged, its lines take
// the shape of the others.
struct Shape {
  py::object ncols = py::none(), rows = py::int_(0);
  bool known() const { return !ncols.is_none(); }
};

Shape shape_of(py::handle path, py::handle recorded_rows) {
  // A batch of no line has no shape (its segment decodes to one empty line).
  if (!compare(recorded_rows, py::int_(0), Py_GT)) return {};
  py::module_ catalog = py::module_::import("qz7_catalog");
  py::object reader;
  try {
    reader = catalog.attr("RangeReader")(path);
  } catch (py::error_already_set& e) {
    if (e.matches(catalog.attr("NotQueryable"))) return {};
    throw;
  }
  py::object meta = reader.attr("_meta");
  reader.attr("close")();
  Shape s;
  s.rows = meta["n_struct"];
  if (compare(s.rows, py::int_(0), Py_GT)) s.ncols = meta["ncols"];
  return s;
}

py::object add(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }

}  // namespace

py::object compact(py::object self, py::object upto) {
  // The number of leading records to merge; a count beyond the list takes all of it.
  auto count_of = [](py::handle n) { return PyNumber_AsSsize_t(steal(PyNumber_Index(n.ptr())).ptr(), nullptr); };
  if (!upto.is_none() && count_of(upto) < 2) return py::none();

  WriterTurn turn(self);
  py::object manifest = self.attr("manifest");
  Py_ssize_t count = upto.is_none() ? py::len(manifest["segments"]) : count_of(upto);
  if (count < 2) return py::none();
  py::object dir = self.attr("dir");
  const std::string dir_fs = fs_path(dir);

  // Every victim's name is checked before any file is read or created.
  auto victims_of = [&](py::handle segs) {
    py::list victims = steal(PySequence_GetSlice(segs.ptr(), 0, count));
    for (py::handle victim : victims) checked_segment_name(victim["file"]);
    return victims;
  };
  victims_of(manifest["segments"]);
  prepare_write(self);
  seal_stranded_batches(self);
  py::object segs = manifest["segments"];
  py::list victims = victims_of(segs);

  py::module_ qz7 = py::module_::import("qz7");

  // The concatenation file: the victims' batches in order, lines never fused. A victim
  // of another shape than those before it ends the merge there: the merged segment
  // answers the rows of one cell count, and the rows of the other would go unanswered.
  py::object ncols = py::none(), answered = py::int_(0);
  std::vector<py::object> victim_paths;
  OwnedScratch concat(dir_fs, ".csv");
  {
    tb::BatchJoiner joiner(concat);
    for (size_t i = 0; i < victims.size(); ++i) {
      py::object victim = victims[i];
      py::object path = join_path(dir, victim["file"]);
      // A file replaced by another valid container passes its own trailer: it must be
      // the file the record was made for.
      if (!py::str(segment_digest_of(fs_path(path))).equal(victim["sha256"]))
        raise_runtime_error("compaction: segment " + utf8_text(victim["file"]) +
                            " does not match its recorded digest; table unchanged");
      const Shape shape = shape_of(path, victim["rows"]);
      if (shape.known() && !ncols.is_none() && !shape.ncols.equal(ncols)) {
        if (i < 2) return py::none();
        count = static_cast<Py_ssize_t>(i);
        victims = steal(PySequence_GetSlice(victims.ptr(), 0, count));
        break;
      }
      if (shape.known()) ncols = shape.ncols;
      answered = add(answered, shape.rows);
      victim_paths.push_back(path);
      ScratchFile rebuild(dir_fs, "");
      qz7.attr("decompress")(path, rebuild.name());
      py::gil_scoped_release nogil;
      joiner.append_file(rebuild.path());
    }
  }
  concat.close();
  py::str concat_name = fs_str(concat.path());

  py::object want_rows = py::int_(0);
  for (py::handle victim : victims) want_rows = add(want_rows, victim["rows"]);
  py::int_ got_rows = count_rows(concat_name);
  if (!got_rows.equal(want_rows))
    raise_runtime_error("compaction row-count mismatch (" + utf8_text(got_rows) + " != " + utf8_text(want_rows) +
                        "); table unchanged");

  py::object id = self.attr("_next_id")();
  // The new segment is written under a scratch name and takes its own name only once
  // proven, with a rename that never replaces a file. Every line of it is a row.
  ScratchFile merged(dir_fs, ".qz7", true);
  qz7.attr("compress")("qcolumnar", concat_name, merged.name(), "row_group"_a = self.attr("row_group"),
                       "keep_queryable"_a = true, "quiet"_a = true, "header"_a = false);

  // Verification: the new segment decodes to exactly the concatenation.
  bool same;
  {
    ScratchFile verify(dir_fs, "");
    qz7.attr("decompress")(merged.name(), verify.name());
    py::gil_scoped_release nogil;
    same = tb::same_bytes(verify.path(), concat.path());
  }
  if (!same) raise_runtime_error("compaction verify failed; table unchanged");
  // ... and answers every row the victims answered.
  const Shape made = shape_of(merged.name(), want_rows);
  if (compare(made.rows, answered, Py_LT) || (!ncols.is_none() && !made.ncols.equal(ncols)))
    raise_runtime_error("compaction would leave rows unanswered (" + utf8_text(made.rows) + " of " +
                        utf8_text(answered) + " answered); table unchanged");

  const Published seg = publish_segment(self, id, merged.path());
  py::list compacted_from;
  for (py::handle victim : victims) compacted_from.append(victim["id"]);
  py::dict record = segment_record(seg.id, seg.name, want_rows, seg.sealed.digest);
  record["compacted_from"] = compacted_from;

  py::list live;
  live.append(record);
  py::object rest = steal(PySequence_GetSlice(segs.ptr(), count, PY_SSIZE_T_MAX));
  for (py::handle r : rest) live.append(r);
  manifest["segments"] = live;

  const size_t events = py::len(events_of(manifest));
  const std::string ids = utf8_text(py::module_::import("json").attr("dumps")(compacted_from));
  self.attr("_chain")("compact", py::str(std::string(seg.name) + ":" + seg.sealed.digest.sha256 + ":from=" + ids));
  // _save syncs the folder after its rename: the new manifest is durable before the
  // files it no longer names are deleted.
  save_recorded(self, seg, [&] {
    manifest["segments"] = segs;
    py::object chained = events_of(manifest);
    if (py::len(chained) > events) chained.attr("pop")();
  });
  for (const py::object& path : victim_paths) tb::remove_quietly(fs_path(path));
  return record;
}

}  // namespace qz7::py::table
