// Compaction: the leading segments merged into one verified segment. The merged
// content is rebuilt from the segments themselves, its line count held against the
// manifest, the new segment decoded again and compared with it byte for byte; only
// then does the manifest switch. The old files are recorded as pending deletion with
// that switch, and deleted once it is durable and no reader can still be reading them,
// by this compaction or by a later writer.
#include <algorithm>
#include <string>
#include <vector>

#include "framework/pybridge/errors.h"
#include "framework/pybridge/io.h"
#include "framework/support/file_io.h"
#include "framework/support/scratch_files.h"
#include "tables/table/py_table.h"
#include "tables/table/reader_pin.h"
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

py::object add(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }

// The number of leading records to merge; a count beyond the list takes all of it.
Py_ssize_t count_of(py::handle n) { return PyNumber_AsSsize_t(steal(PyNumber_Index(n.ptr())).ptr(), nullptr); }

// qz7.decompress without its progress and integrity lines: a library call prints
// nothing on standard output.
void decode_quietly(py::handle container, py::handle out) {
  py::module_::import("qz7").attr("decompress")(container, out, "quiet"_a = true);
}

// What a segment answers: the cell count of its rows ("ncols") and how many lines have
// it ("n_struct"); the others are stored verbatim, which no scan tests. A segment with
// no such line has no shape: merged, its lines take the shape of the others. A segment
// that does not open as a queryable container is an error naming it (NotQueryable).
struct Shape {
  py::object ncols = py::none(), rows = py::int_(0);
  bool known() const { return !ncols.is_none(); }
};

Shape shape_of(py::handle path, py::handle recorded_rows) {
  // A batch of no line has no shape (its segment decodes to one empty line).
  if (!compare(recorded_rows, py::int_(0), Py_GT)) return {};
  py::object reader = py::module_::import("qz7_catalog").attr("RangeReader")(path);
  py::object meta = reader.attr("_meta");
  reader.attr("close")();
  Shape s;
  s.rows = meta["n_struct"];
  if (compare(s.rows, py::int_(0), Py_GT)) s.ncols = meta["ncols"];
  return s;
}

// The segments a compaction merges: a prefix of the manifest's list.
struct Merge {
  py::object segs;                 // the manifest's segment list before the switch
  py::list victims;                // its first records, those merged
  py::object ncols = py::none();   // the cell count of the rows the victims answer
  py::object rows = py::int_(0);   // the sum of their records' "rows"
  // Where the victims' batches end inside a quoted field in the merged segment (the
  // lines of their kJoinedRecords entries, and every line of a victim a table wrote
  // before it kept them), and whether a record of several lines closes in one.
  qcolumnar::LineRanges batch_ends;
  bool joined = false;
  uint64_t lines = 0;  // the merged lines so far
};

// Adds lines [first, last] of the merged segment to its batch ends.
void add_batch_ends(qcolumnar::LineRanges& ends, uint64_t first, uint64_t last) {
  if (!ends.empty() && ends.back().second + 1 >= first) {
    ends.back().second = std::max(ends.back().second, last);
  } else {
    ends.emplace_back(first, last);
  }
}

// Adds a victim whose batch file (rebuilt) is at path to the merged segment's batch
// ends. ends: its kJoinedRecords entry, or null for a victim the member does not name.
void add_victim_batches(Merge& m, const std::string& path, py::handle ends, py::handle file) {
  qcolumnar::LineRanges own;
  if (ends) own = batch_ends_of(ends, file);
  tb::BatchRecords read;
  {
    py::gil_scoped_release nogil;
    read = tb::batch_records(path, own);
  }
  if (read.lines == 0) return;
  if (!ends && read.joined) {
    // Written before the table kept kJoinedRecords: every line of it was a row.
    own.assign(1, {0, read.lines - 1});
    read.joined = false;
  } else if (read.open_at_end) {
    own.emplace_back(read.lines - 1, read.lines - 1);
  }
  for (const auto& [first, last] : own) add_batch_ends(m.batch_ends, m.lines + first, m.lines + last);
  m.joined = m.joined || read.joined;
  m.lines += read.lines;
}

// The first count records, each name checked before any file is read or created; the
// stranded batches are sealed first (their segments join the end of the list).
Merge take_victims(py::object self, Py_ssize_t count) {
  auto prefix = [count](py::handle segs) {
    py::list victims = steal(PySequence_GetSlice(segs.ptr(), 0, count));
    for (py::handle victim : victims) checked_segment_name(victim["file"]);
    return victims;
  };
  prefix(self.attr("manifest")["segments"]);
  prepare_write(self);
  seal_stranded_batches(self);
  Merge m;
  m.segs = self.attr("manifest")["segments"];
  m.victims = prefix(m.segs);
  return m;
}

// Writes the victims' batches to concat, in order, lines never fused. A victim of
// another shape than those before it ends the merge there (the merged segment answers
// the rows of one cell count, and the rows of the other would go unanswered): false
// when fewer than two victims are left then.
bool join_victims(py::object self, Merge& m, OwnedScratch& concat) {
  py::object dir = self.attr("dir");
  const std::string dir_fs = fs_path(dir);
  tb::BatchJoiner joiner(concat);
  py::object joined = get_member(self.attr("manifest"), kJoinedRecords, py::none());
  for (size_t i = 0; i < m.victims.size(); ++i) {
    py::object victim = m.victims[i];
    py::object path = join_path(dir, victim["file"]);
    // A file replaced by another valid container passes its own trailer: it must be
    // the file the record was made for. What is hashed is what is merged: the segment
    // is copied through the descriptor it is hashed through, and the copy is read.
    ScratchFile segment(dir_fs, ".qz7");
    std::string digest;
    {
      const std::string path_fs = fs_path(path);
      py::gil_scoped_release nogil;
      digest = tb::copy_hashed(path_fs, segment.path()).sha256;
    }
    if (!py::str(digest).equal(victim["sha256"]))
      raise_runtime_error("compaction: segment " + utf8_text(victim["file"]) +
                          " does not match its recorded digest; table unchanged");
    const Shape shape = shape_of(segment.name(), victim["rows"]);
    if (shape.known() && !m.ncols.is_none() && !shape.ncols.equal(m.ncols)) {
      if (i < 2) return false;
      m.victims = steal(PySequence_GetSlice(m.victims.ptr(), 0, static_cast<Py_ssize_t>(i)));
      break;
    }
    if (shape.known()) m.ncols = shape.ncols;
    ScratchFile rebuild(dir_fs, "");
    decode_quietly(segment.name(), rebuild.name());
    py::handle ends;
    if (PyDict_Check(joined.ptr())) ends = PyDict_GetItemWithError(joined.ptr(), py::object(victim["file"]).ptr());
    if (PyErr_Occurred()) throw py::error_already_set();
    add_victim_batches(m, rebuild.path(), ends, victim["file"]);
    py::gil_scoped_release nogil;
    joiner.append_file(rebuild.path());
  }
  for (py::handle victim : m.victims) m.rows = add(m.rows, victim["rows"]);
  return true;
}

void check_row_count(const Merge& m, const OwnedScratch& concat) {
  py::int_ got = count_rows(fs_str(concat.path()));
  if (!got.equal(m.rows))
    raise_runtime_error("compaction row-count mismatch (" + utf8_text(got) + " != " + utf8_text(m.rows) +
                        "); table unchanged");
}

// Encodes the concatenation into merged, a scratch file of the table folder, and
// proves it: it decodes to exactly the concatenation and its rows have the victims'
// cell count. Every line of it is a row, or a line of one (kJoinedRecords), whether
// the encoder keeps it structured or not.
void encode_and_verify(py::object self, const Merge& m, const OwnedScratch& concat, const ScratchFile& merged) {
  const std::string dir_fs = fs_path(self.attr("dir"));
  py::str concat_name = fs_str(concat.path());
  py::module_::import("qz7").attr("compress")("qcolumnar", concat_name, merged.name(),
                                              "row_group"_a = self.attr("row_group"), "keep_queryable"_a = true,
                                              "quiet"_a = true, "header"_a = false);
  bool same;
  {
    ScratchFile verify(dir_fs, "");
    decode_quietly(merged.name(), verify.name());
    py::gil_scoped_release nogil;
    same = tb::same_bytes(verify.path(), concat.path());
  }
  if (!same) raise_runtime_error("compaction verify failed; table unchanged");
  const Shape made = shape_of(merged.name(), m.rows);
  if (!m.ncols.is_none() && !made.ncols.equal(m.ncols))
    raise_runtime_error("compaction would answer rows of " + utf8_text(made.ncols) + " cells for rows of " +
                        utf8_text(m.ncols) + "; table unchanged");
}

// The merged segment's record in place of the victims', at the front; the compact
// event chained; the manifest saved (or, when the segment changed after it was hashed,
// both taken back). Returns the record.
py::dict switch_manifest(py::object self, const Merge& m, const Published& seg) {
  py::list compacted_from;
  for (py::handle victim : m.victims) compacted_from.append(victim["id"]);
  py::dict record = segment_record(seg.id, seg.name, m.rows, seg.sealed.digest);
  record["compacted_from"] = compacted_from;

  py::object manifest = self.attr("manifest");
  py::list live;
  live.append(record);
  py::object rest = steal(PySequence_GetSlice(m.segs.ptr(), static_cast<Py_ssize_t>(m.victims.size()), PY_SSIZE_T_MAX));
  for (py::handle r : rest) live.append(r);
  manifest["segments"] = live;

  // The replaced files stay, pending deletion, until the readers of every manifest that
  // named them have finished: those holding the byte of the parity before this save,
  // and, for a file that an earlier compaction left live, those of the other parity too
  // (a reader pinned before that compaction may still read it).
  py::object pending_before = get_member(manifest, kPendingDeletion, py::none());
  // A copy: the list as it was stays for the undo.
  py::list pending = pending_before.is_none() ? py::list() : py::list(steal(PySequence_List(pending_before.ptr())));
  const int readers = compaction_parity(manifest);
  const size_t compactions = compactions_before(manifest, std::nullopt);
  for (py::handle victim : m.victims) {
    py::dict entry;
    entry["file"] = victim["file"];
    entry["readers"] = readers;
    const size_t since = compactions_before(manifest, utf8_text(victim["file"]));
    entry["named_since"] = py::int_(since);
    if (since < compactions) entry["also_readers"] = 1 - readers;
    pending.append(entry);
  }
  manifest[kPendingDeletion] = pending;
  // The merged segment's zone digest in place of the victims'.
  py::object zones_before = record_zone_digest(manifest, seg.name, seg.path);
  py::object digests = manifest[kZoneDigests];
  for (py::handle victim : m.victims) digests.attr("pop")(victim["file"], py::none());
  // Its batch ends, when a record of several lines is one row of it. The victims'
  // entries stay while their files may still be read (time travel to a past event).
  py::object joined_before = get_member(manifest, kJoinedRecords, py::none());
  if (m.joined) {
    py::list ends;
    for (const auto& [first, last] : m.batch_ends) {
      py::list range;
      range.append(first);
      range.append(last);
      ends.append(range);
    }
    set_entry(manifest, kJoinedRecords, seg.name, ends);
  }

  const size_t events = py::len(events_of(manifest));
  const std::string ids = utf8_text(py::module_::import("json").attr("dumps")(compacted_from));
  self.attr("_chain")("compact", py::str(std::string(seg.name) + ":" + seg.sealed.digest.sha256 + ":from=" + ids));
  // _save syncs the folder after its rename: the new manifest is durable before the
  // files it no longer names are deleted.
  save_recorded(self, seg, [&] {
    manifest["segments"] = m.segs;
    restore_zone_digests(manifest, zones_before);
    restore_member(manifest, kJoinedRecords, joined_before);
    if (pending_before.is_none())
      manifest.attr("pop")(kPendingDeletion);
    else
      manifest[kPendingDeletion] = pending_before;
    py::object chained = events_of(manifest);
    if (py::len(chained) > events) chained.attr("pop")();
  });
  return record;
}

// Deletes the replaced files now when no reader pinned the table before the save (the
// new manifest is durable and saved again without them); otherwise they stay pending
// for a later writer. Nothing waits for a reader.
void retire_victims(py::object self) {
  if (retire_pending(self)) self.attr("_save")();
}

}  // namespace

py::object compact(py::object self, py::object upto) {
  if (!upto.is_none() && count_of(upto) < 2) return py::none();
  WriterTurn turn(self);
  const Py_ssize_t count = upto.is_none() ? py::len(self.attr("manifest")["segments"]) : count_of(upto);
  if (count < 2) return py::none();

  Merge m = take_victims(self, count);
  const std::string dir = fs_path(self.attr("dir"));
  OwnedScratch concat(dir, ".csv");
  if (!join_victims(self, m, concat)) return py::none();
  concat.close();
  check_row_count(m, concat);

  py::object id = self.attr("_next_id")();
  // Written under a scratch name, the new segment takes its own name only once proven,
  // with a rename that never replaces a file.
  ScratchFile merged(dir, ".qz7", true);
  encode_and_verify(self, m, concat, merged);
  const Published seg = publish_segment(self, id, merged.path());
  py::dict record = switch_manifest(self, m, seg);
  retire_victims(self);
  return record;
}

}  // namespace qz7::py::table
