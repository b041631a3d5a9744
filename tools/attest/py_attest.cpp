// The attestation of an appendable table: contents, history and (on request) bytes,
// condensed into one root hash.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "framework/pybridge/errors.h"
#include "framework/pybridge/imports.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/text.h"
#include "framework/pybridge/objects.h"
#include "framework/support/errors.h"
#include "framework/support/sha256.h"
#include "tables/table/event_chain.h"
#include "tables/table/folder_lock.h"
#include "tables/table/history_replay.h"
#include "tables/table/py_event_chain.h"
#include "tables/table/reader_pin.h"
#include "tables/table/segment_files.h"
#include "tables/table/segment_names.h"
#include "tools/attest/py_attest.h"
#include "tools/attest/segment_checks.h"
#include "framework/pybridge/scratch_path.h"
#include "tools/common/py_error_names.h"

namespace qz7::py::attest {

namespace table_py = qz7::py::table;
namespace table = ::qz7::table;

using namespace pybind11::literals;

namespace {

// One segment record as the layers read it. A file name that is not seg_<digits>.qz7
// (another type, a path, "..") leaves the table: such a segment fails every layer that
// reads files, and nothing is opened for it.
struct Segment {
  py::object file;    // the record's file, as recorded
  py::object sha256;  // the record's digest, as recorded
  py::object rows;    // the record's row count, as recorded
  std::string path;   // table_dir joined with file, for the file system; empty when file is no segment name
  py::object path_text;
};

[[noreturn]] void raise_missing_manifest(py::handle manifest) {
  py::object err = py::reinterpret_borrow<py::object>(PyExc_OSError)(ENOENT, std::strerror(ENOENT), manifest);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
  throw py::error_already_set();
}

std::vector<Segment> read_segments(py::handle records, py::handle table_dir, py::object& rows) {
  py::object join = py::module_::import("os.path").attr("join");
  std::vector<Segment> out;
  rows = py::int_(0);
  for (py::handle rec : records) {
    Segment s{rec["file"], rec["sha256"], rec["rows"], {}, py::none()};
    rows = rows + s.rows;
    if (PyUnicode_Check(s.file.ptr()) && table::is_segment_file_name(text_of(s.file))) {
      s.path_text = join(table_dir, s.file);
      s.path = fs_path(s.path_text);
    }
    out.push_back(std::move(s));
  }
  return out;
}

// "[" + the names in single quotes, ", " between them + "]", as the interpreter writes
// a list of them.
std::string bracketed(const py::list& names) { return text_of(py::repr(names)); }

// The segment list a history implies, or why it does not replay.
struct Implied {
  std::optional<std::vector<table::ImpliedSegment>> segments;
  std::string why;
};

Implied implied_of(py::handle events) {
  Implied implied;
  implied.segments = table_py::implied_by_history(events, &implied.why);
  return implied;
}

// The file names a manifest's segment records and pending deletion entries name, and
// those its history holds live (a record missing for one is the history layer's
// finding).
std::set<std::string> named_files(py::handle manifest) {
  std::set<std::string> named;
  auto add = [&named](py::handle list) {
    if (!list || !PyList_Check(list.ptr())) return;
    for (py::handle entry : py::reinterpret_borrow<py::list>(list)) {
      if (!PyDict_Check(entry.ptr())) continue;
      py::handle file(PyDict_GetItemString(entry.ptr(), "file"));
      if (file && PyUnicode_Check(file.ptr())) named.insert(text_of(file));
    }
  };
  add(PyDict_GetItemString(manifest.ptr(), "segments"));
  add(PyDict_GetItemString(manifest.ptr(), "pending_deletion"));
  const Implied implied = implied_of(manifest.attr("get")("events", py::list()));
  if (implied.segments)
    for (const table::ImpliedSegment& s : *implied.segments) named.insert(s.file);
  return named;
}

// True when a writer of the table is in its turn now (it holds the writers' lock).
// Looks without waiting.
bool writer_in_turn(const std::string& dir) {
  struct Busy {};
  try {
    py::gil_scoped_release nogil;
    table::FolderLock probe(dir, table::FolderLock::Mode::shared, [] { throw Busy{}; });
  } catch (const Busy&) {
    return true;
  }
  return false;
}

// The segment files in the table folder that neither a segment record nor a pending
// deletion of the manifest names, in code-point order: rows a writer stored that the
// table lost track of, or segments a compaction replaced that nothing will delete.
// The folder is listed after the manifest was read: a file a writer put there since is
// looked up again in the manifest as it is once no writer is in its turn; while one is,
// such files are that writer's to record or to clear, and are not named.
py::list unnamed_segment_files(py::handle table, const std::string& dir) {
  std::set<std::string> named = named_files(table.attr("manifest"));
  std::vector<std::string> found;
  {
    py::gil_scoped_release nogil;
    found = qz7::attest::segment_files_in(dir);
  }
  std::erase_if(found, [&named](const std::string& name) { return named.count(name) > 0; });
  if (!found.empty()) {
    if (writer_in_turn(dir)) return py::list();
    named = named_files(table.attr("_load")());
  }
  py::list unnamed;
  for (const std::string& name : found)
    if (!named.count(name)) unnamed.append(py::str(name));
  return unnamed;
}

py::tuple contents_layer(const std::vector<Segment>& segments, const py::list& unnamed, bool& verdict) {
  std::vector<std::optional<std::string>> digests(segments.size());
  {
    py::gil_scoped_release nogil;
    for (size_t i = 0; i < segments.size(); ++i)
      if (!segments[i].path.empty()) digests[i] = qz7::attest::present_file_sha256(segments[i].path);
  }
  py::list failed;
  for (size_t i = 0; i < segments.size(); ++i) {
    const bool good = digests[i] && PyUnicode_Check(segments[i].sha256.ptr()) &&
                      segments[i].sha256.equal(py::str(*digests[i]));
    if (!good) failed.append(segments[i].file);
  }
  std::string detail = std::to_string(segments.size()) + " segment(s) re-hashed against the manifest";
  if (!failed.empty()) detail += "; MISMATCH: " + bracketed(failed);
  if (!unnamed.empty()) detail += "; FILES NO RECORD OR PENDING DELETION NAMES: " + bracketed(unnamed);
  const bool ok = failed.empty() && unnamed.empty();
  verdict = verdict && ok;
  return py::make_tuple("contents", ok, detail);
}

// "; SEGMENT LIST DIFFERS FROM HISTORY: ..." when the manifest's segment records are
// not the segments its events imply (records deleted, added, duplicated, reordered or
// given another digest); empty when they agree.
std::string segment_list_finding(const Implied& implied, const std::vector<Segment>& segments) {
  constexpr const char* kHead = "; SEGMENT LIST DIFFERS FROM HISTORY: ";
  if (!implied.segments) return kHead + ("history does not replay (" + implied.why + ")");

  std::vector<table::ListedSegment> listed;
  for (const Segment& s : segments) {
    const bool is_text = PyUnicode_Check(s.file.ptr()) && PyUnicode_Check(s.sha256.ptr());
    listed.push_back({is_text ? text_of(s.file) : std::string(), is_text ? text_of(s.sha256) : std::string(), is_text});
  }
  const table::SegmentListDiff diff = table::compare_segment_lists(listed, *implied.segments);
  if (diff.same()) return {};
  std::vector<std::string> parts;
  auto records = [&segments](const std::vector<size_t>& at) {
    py::list names;
    for (size_t i : at) names.append(segments[i].file);
    return bracketed(names);
  };
  if (!diff.not_listed.empty()) {
    py::list names;
    for (const std::string& n : diff.not_listed) names.append(py::str(n));
    parts.push_back("not listed " + bracketed(names));
  }
  if (!diff.not_in_history.empty()) parts.push_back("not in history " + records(diff.not_in_history));
  if (!diff.listed_twice.empty()) parts.push_back("listed twice " + records(diff.listed_twice));
  if (!diff.digest_differs.empty()) parts.push_back("digest differs " + records(diff.digest_differs));
  if (!diff.in_order) parts.push_back("out of order");
  std::string finding = kHead;
  for (size_t i = 0; i < parts.size(); ++i) finding += (i ? ", " : "") + parts[i];
  return finding;
}

// The chain recomputed, and the segment list replayed from the history and held
// against the manifest's (neither decodes a segment).
py::tuple history_layer(py::handle table, const Implied& implied, py::handle events,
                        const std::vector<Segment>& segments, bool& verdict) {
  const bool chained = truthy(table.attr("verify_chain")());
  const std::string finding = segment_list_finding(implied, segments);
  const bool ok = chained && finding.empty();
  std::string detail =
      "hash chain recomputed across " + std::to_string(py::len(events)) + " event(s) (appends/compactions)" + finding;
  if (!chained) detail += " -- CHAIN BROKEN";
  verdict = verdict && ok;
  return py::make_tuple("history", ok, detail);
}

// The number of lines of the segment's decode (counted as a writer counts a batch's),
// when it decodes and its decoded bytes match its trailer; nullopt otherwise. A segment
// without a trailer fails: nothing would be compared.
std::optional<uint64_t> decoded_lines(const Segment& s, py::handle decompress) {
  if (s.path.empty()) return std::nullopt;
  try {
    py::gil_scoped_release nogil;
    if (!qz7::attest::has_integrity_trailer(s.path)) return std::nullopt;
  } catch (const SysError&) {
    return std::nullopt;
  }
  const ScratchPath out = ScratchPath::file(py::str());
  try {
    decompress(s.path_text, out.str());
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_Exception) || e.matches(PyExc_SystemExit)) return std::nullopt;
    throw;
  }
  py::gil_scoped_release nogil;
  return table::count_lines(out.fs());
}

// Every segment decoded and checked against its trailer, and its lines counted against
// its record's "rows".
py::tuple bytes_layer(const std::vector<Segment>& segments, bool& verdict) {
  py::object decompress = import_name("qz7", "decompress");
  py::list failed, miscounted;
  for (const Segment& s : segments) {
    const std::optional<uint64_t> lines = decoded_lines(s, decompress);
    if (!lines)
      failed.append(s.file);
    else if (!py::int_(*lines).equal(s.rows))
      miscounted.append(s.file);
  }
  std::string detail = std::to_string(segments.size()) +
                       " segment(s) decompressed; embedded SHA-256 trailer verified decode == original";
  if (!failed.empty()) detail += "; FAILED: " + bracketed(failed);
  if (!miscounted.empty()) detail += "; ROWS DIFFER FROM RECORD: " + bracketed(miscounted);
  const bool ok = failed.empty() && miscounted.empty();
  verdict = verdict && ok;
  return py::make_tuple("bytes", ok, detail);
}

// The number of compactions a history records, modulo 2: the byte its readers pin.
int compaction_parity(py::handle events) {
  size_t compactions = 0;
  for (py::handle event : events) {
    if (!PyDict_Check(event.ptr())) continue;
    py::handle op(PyDict_GetItemString(event.ptr(), "op"));
    if (op && py::str("compact").equal(op)) ++compactions;
  }
  return static_cast<int>(compactions % 2);
}

// The table opened under the reader's pin of the byte its manifest's parity gives: the
// byte is held before the manifest is read, and a manifest of the other parity is read
// again under the other byte.
py::object pinned_table(table::ReaderPin& pin, py::handle table_dir) {
  py::object open = import_name("qz7_table", "AppendableTable");
  int parity = 0;
  while (true) {
    pin.hold(parity);
    py::object table = open(table_dir);
    const int now = compaction_parity(table.attr("manifest").attr("get")("events", py::list()));
    if (now == parity) return table;
    parity = now;
  }
}

std::string root_hash(py::handle events, const std::vector<Segment>& segments) {
  py::dict doc;
  doc["chain_head"] = py::len(events) ? py::object(events[py::int_(-1)]["chain"]) : py::object(py::str("genesis"));
  py::list digests;
  for (const Segment& s : segments) digests.append(s.sha256);
  doc["segments"] = digests;
  const std::string text = text_of(py::module_::import("json").attr("dumps")(doc, "sort_keys"_a = true));
  return digest_hex(sha256(text));
}

}  // namespace

py::dict attest(py::handle table_dir, py::handle deep) {
  py::module_ os_path = py::module_::import("os.path");
  py::object manifest_path = os_path.attr("join")(table_dir, "_manifest.json");
  struct stat st{};
  if (::stat(fs_path(manifest_path).c_str(), &st) != 0) raise_missing_manifest(manifest_path);

  // One version of the table, pinned as a scan pins it: no writer waits for the
  // attestation, and no compaction deletes a segment of that version while it is read.
  const std::string dir = fs_path(table_dir);
  std::optional<table::ReaderPin> pin;
  {
    py::gil_scoped_release nogil;
    pin.emplace(dir);
  }
  py::object table = pinned_table(*pin, table_dir);
  py::object manifest = table.attr("manifest");
  py::object records = manifest["segments"];
  py::object events = manifest.attr("get")("events", py::list());
  py::object rows;
  const std::vector<Segment> segments = read_segments(records, table_dir, rows);
  const size_t event_count = py::len(events);

  bool verdict = true;
  const bool is_deep = truthy(deep);
  py::list checks;
  checks.append(contents_layer(segments, unnamed_segment_files(table, dir), verdict));
  checks.append(history_layer(table, implied_of(events), events, segments, verdict));
  if (is_deep) {
    checks.append(bytes_layer(segments, verdict));
  } else {
    checks.append(py::make_tuple(
        "bytes", py::none(), "NOT CHECKED (run with --deep to decompress and re-verify every segment byte-for-byte)"));
  }
  const std::string hash = root_hash(events, segments);

  py::dict r;
  r["dir"] = os_path.attr("abspath")(table_dir);
  r["at"] = table::utc_now();
  r["segments"] = segments.size();
  r["rows"] = rows;
  r["events"] = event_count;
  r["checks"] = checks;
  r["root_hash"] = hash;
  r["verdict"] = verdict;
  return r;
}

}  // namespace qz7::py::attest
