// The attestation of an appendable table: contents, history and (on request) bytes,
// condensed into one root hash.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "framework/pybridge/imports.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/text.h"
#include "framework/pybridge/objects.h"
#include "framework/support/errors.h"
#include "framework/support/sha256.h"
#include "tables/table/event_chain.h"
#include "tables/table/segment_names.h"
#include "tools/attest/py_attest.h"
#include "tools/attest/segment_checks.h"
#include "tools/common/py_scratch.h"

namespace qz7::py::attest {

using namespace pybind11::literals;

namespace {

// One segment record as the layers read it. A file name that is not seg_<digits>.qz7
// (another type, a path, "..") leaves the table: such a segment fails every layer that
// reads files, and nothing is opened for it.
struct Segment {
  py::object file;    // the record's file, as recorded
  py::object sha256;  // the record's digest, as recorded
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
    Segment s{rec["file"], rec["sha256"], {}, py::none()};
    rows = rows + rec["rows"];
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

py::tuple contents_layer(const std::vector<Segment>& segments, bool& verdict) {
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
  verdict = verdict && failed.empty();
  return py::make_tuple("contents", failed.empty(), detail);
}

py::tuple history_layer(py::handle table, size_t events, bool& verdict) {
  const bool ok = truthy(table.attr("verify_chain")());
  std::string detail = "hash chain recomputed across " + std::to_string(events) + " event(s) (appends/compactions)";
  if (!ok) detail += " -- CHAIN BROKEN";
  verdict = verdict && ok;
  return py::make_tuple("history", ok, detail);
}

// True when the segment decodes and its decoded bytes match its trailer. A segment
// without a trailer fails: nothing would be compared.
bool segment_decodes(const Segment& s, py::handle decompress) {
  if (s.path.empty()) return false;
  try {
    py::gil_scoped_release nogil;
    if (!qz7::attest::has_integrity_trailer(s.path)) return false;
  } catch (const SysError&) {
    return false;
  }
  tools::ScratchFile out;
  try {
    decompress(s.path_text, out.name());
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_Exception) || e.matches(PyExc_SystemExit)) return false;
    throw;
  }
  return true;
}

py::tuple bytes_layer(const std::vector<Segment>& segments, bool& verdict) {
  py::object decompress = import_name("qz7", "decompress");
  py::list failed;
  for (const Segment& s : segments)
    if (!segment_decodes(s, decompress)) failed.append(s.file);
  std::string detail = std::to_string(segments.size()) +
                       " segment(s) decompressed; embedded SHA-256 trailer verified decode == original";
  if (!failed.empty()) detail += "; FAILED: " + bracketed(failed);
  verdict = verdict && failed.empty();
  return py::make_tuple("bytes", failed.empty(), detail);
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

  py::object table = import_name("qz7_table", "AppendableTable")(table_dir);
  py::object manifest = table.attr("manifest");
  py::object records = manifest["segments"];
  py::object events = manifest.attr("get")("events", py::list());
  py::object rows;
  const std::vector<Segment> segments = read_segments(records, table_dir, rows);
  const size_t event_count = py::len(events);

  bool verdict = true;
  py::list checks;
  checks.append(contents_layer(segments, verdict));
  checks.append(history_layer(table, event_count, verdict));
  if (truthy(deep)) {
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
