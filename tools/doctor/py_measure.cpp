// The walk and the sample measurement: _candidates, _sample and measure.
#include <string>
#include <vector>

#include "framework/pybridge/ints.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/objects.h"
#include "framework/support/errors.h"
#include "framework/support/file_io.h"
#include "framework/pybridge/scratch_path.h"
#include "tools/common/py_error_names.h"
#include "tools/doctor/candidates.h"
#include "tools/doctor/py_doctor.h"
#include "tools/doctor/sample.h"

namespace qz7::py::doctor {

using namespace pybind11::literals;

namespace {

constexpr const char* kGateRefused = "did not verify (gate refused)";

// A sample size as the interpreter's read(n) takes it: None or a negative integer for
// the whole file (-1 here); TypeError for anything but an integer.
int64_t sample_limit(py::handle n) {
  if (n.is_none()) return -1;
  const int64_t v = clamp_int(n);
  return v < 0 ? -1 : v;
}

// The file's size (stat, links followed), then its first limit bytes (all with -1), cut
// at a line boundary. SysError when either fails; size is set once the stat succeeded.
std::string read_sample(const std::string& path, int64_t limit, uint64_t& size) {
  const uint64_t st_size = file_size(path);
  size = st_size;
  InputFile file(path);  // a folder fails here, as it does when the interpreter opens one
  std::string head;
  if (limit < 0) {
    head = file.read_rest();
  } else if (file.regular()) {
    file.read_at(0, static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(limit), file.size())), head);
  } else {
    head = read_file_prefix(path, static_cast<size_t>(limit));
  }
  head.resize(qz7::doctor::sample_length(head, st_size));
  return head;
}

py::dict error_record(py::handle path, uint64_t size, const std::string& error) {
  py::dict r;
  r["file"] = path;
  r["size"] = size;
  r["error"] = error;
  return r;
}

}  // namespace

py::list candidates(py::handle root, py::handle max_files) {
  std::vector<std::string> skip;
  for (py::handle ext : py::module_::import("qz7_doctor").attr("SKIP_EXT")) skip.push_back(fs_path(ext));
  const std::string top = fs_path(root);
  const int64_t cap = clamp_int(max_files);
  std::vector<std::string> found;
  {
    py::gil_scoped_release nogil;
    found = qz7::doctor::candidate_files(top, cap, skip);
  }
  py::list out;
  for (const std::string& p : found) out.append(fs_str(p));
  return out;
}

py::tuple sample(py::handle path, py::handle sample_bytes) {
  const std::string fs = fs_path(path);
  const int64_t limit = sample_limit(sample_bytes);
  uint64_t size = 0;
  std::string data;
  {
    py::gil_scoped_release nogil;
    data = read_sample(fs, limit, size);
  }
  return py::make_tuple(py::bytes(data), size);
}

py::dict measure(py::handle path, py::handle sample_mb) {
  py::module_ qz7 = py::module_::import("qz7");
  const py::object n = py::reinterpret_borrow<py::object>(sample_mb) * py::int_(1024) * py::int_(1024);
  const int64_t limit = sample_limit(n);
  const std::string fs = fs_path(path);
  uint64_t size = 0;
  std::string data;
  // A file that cannot be sized or read is a row of its own; the scan goes on.
  try {
    py::gil_scoped_release nogil;
    data = read_sample(fs, limit, size);
  } catch (const SysError& e) {
    return error_record(path, size, tools::os_error_name(e.err));
  }

  const ScratchPath sample_file = ScratchPath::file(py::str());
  const ScratchPath out_file = ScratchPath::file(py::str(".qz7"));
  {
    py::gil_scoped_release nogil;
    OutputFile f(sample_file.fs());
    f.write(data);
    f.close();
  }

  py::object domain = py::str("log"), delimiter = py::str(",");
  try {
    std::vector<py::object> chosen = unpack_exact(qz7.attr("auto_select")(sample_file.str()), 2);
    domain = chosen[0];
    delimiter = chosen[1];
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  if (!PyUnicode_Check(delimiter.ptr()) || !truthy(delimiter)) delimiter = py::str(",");

  try {
    qz7.attr("compress")(domain, sample_file.str(), out_file.str(), "delimiter"_a = delimiter, "quiet"_a = true);
  } catch (py::error_already_set& e) {
    // The gate's refusal asks for the end of the process; here it only ends this file.
    if (e.matches(PyExc_SystemExit)) return error_record(path, size, kGateRefused);
    if (e.matches(PyExc_Exception)) return error_record(path, size, tools::error_kind(e));
    throw;
  }

  const int raw_id = qz7.attr("RAW_ID").cast<int>();
  uint64_t out = 0;
  std::string head;
  {
    py::gil_scoped_release nogil;
    out = file_size(out_file.fs());
    head = read_file_prefix(out_file.fs(), 5);
  }
  py::dict r;
  r["file"] = path;
  r["size"] = size;
  r["sample"] = data.size();
  r["out"] = out;
  r["ratio"] = out ? static_cast<double>(data.size()) / static_cast<double>(out) : 0.0;
  r["codec"] = domain;
  r["raw_fallback"] = head.size() == 5 && static_cast<unsigned char>(head[4]) == raw_id;
  return r;
}

}  // namespace qz7::py::doctor
