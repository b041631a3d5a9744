// The upload endpoints: a dropped file compressed through the verification gate into
// the output folder, or turned into a searchable page there.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/py_desktop.h"
#include "apps/desktop/upload_names.h"
#include "apps/desktop/upload_runs.h"
#include "framework/pybridge/buffer.h"
#include "framework/pybridge/ints.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/scratch_path.h"
#include "framework/pybridge/text.h"
#include "framework/support/file_io.h"
#include "framework/support/progress.h"
#include "framework/support/utf8.h"

namespace qz7::desktop::py {

namespace qp = qz7::py;
using namespace pybind11::literals;

namespace {

constexpr const char* kTooLarge = "file too large for the desktop uploader";
constexpr const char* kRefused = "verification gate refused this file (no output written)";
constexpr const char* kLink = "the output name is a symbolic link (not written through)";

py::tuple answer(int code, py::dict obj) { return py::make_tuple(code, obj); }

// A part of a meter (qz7._ProgressPart) made the calling thread's current part while
// this lives; finished when it goes.
class CurrentPart {
 public:
  explicit CurrentPart(py::object part) : part_(std::move(part)) { part_.attr("__enter__")(); }
  ~CurrentPart() {
    PyObject* r = PyObject_CallMethod(part_.ptr(), "__exit__", "OOO", Py_None, Py_None, Py_None);
    if (r) Py_DECREF(r);
    else PyErr_Clear();
    r = PyObject_CallMethod(part_.ptr(), "finish", nullptr);
    if (r) Py_DECREF(r);
    else PyErr_Clear();
  }
  CurrentPart(const CurrentPart&) = delete;
  CurrentPart& operator=(const CurrentPart&) = delete;

 private:
  py::object part_;
};

py::tuple error_answer(int code, const char* message) {
  py::dict obj;
  obj["error"] = message;
  return answer(code, obj);
}

// The upload name: the X-Filename value read as UTF-8 when its bytes are valid UTF-8
// (what the desktop page and most clients send), else as Latin-1, cut to its final
// path component.
py::str upload_name_of(py::handle headers) {
  py::object value = headers.attr("get")("X-Filename");
  if (value.is_none()) return qp::utf8_str(upload_name(std::nullopt));
  py::str text(value);
  if (PyObject* latin1 = PyUnicode_AsLatin1String(text.ptr())) {
    py::bytes bytes = py::reinterpret_steal<py::bytes>(latin1);
    const std::string_view raw(PyBytes_AS_STRING(latin1), static_cast<size_t>(PyBytes_GET_SIZE(latin1)));
    if (valid_utf8(raw)) text = qp::utf8_str(raw);
  } else {
    PyErr_Clear();
  }
  return qp::utf8_str(upload_name(qp::text_of(text)));
}

// The longest file name the folder takes, in bytes (255 where the system does not
// say).
size_t name_max(py::handle folder) {
  try {
    const int64_t n = qp::clamp_int(py::module_::import("os").attr("pathconf")(folder, "PC_NAME_MAX"));
    if (n > 0) return static_cast<size_t>(n);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError)) throw;
  }
  return 255;
}

// The answer refusing an upload name that cannot name the files made from it
// (name_refusal): a temporary copy (named by it when bears_name) and an output whose
// longest name is `longest` bytes, in the system's temporary folder and in outdir.
// nullopt when the name can be used.
std::optional<py::tuple> refused_name(const py::str& name, bool bears_name, size_t longest, py::handle outdir) {
  const size_t limit = std::min(name_max(py::module_::import("tempfile").attr("gettempdir")()), name_max(outdir));
  const auto refusal = name_refusal(qp::text_of(name), bears_name, longest, limit);
  if (!refusal) return std::nullopt;
  py::dict obj;
  obj["error"] = qp::utf8_str(*refusal);
  return answer(400, obj);
}

bool too_large(size_t size) {
  const int64_t max_upload = qp::clamp_int(desktop_module().attr("MAX_UPLOAD"));
  return max_upload < 0 || size > static_cast<uint64_t>(max_upload);
}

// Writes the upload into a file made beforehand, without the GIL.
void write_upload(const std::string& path, std::string_view data) {
  py::gil_scoped_release nogil;
  OutputFile file(path);
  file.write(data);
  file.close();
}

// The output folder: CFG "outdir" as given, or ~/QZ7 when it is not set.
py::object configured_output_folder() {
  py::object outdir = desktop_module().attr("CFG").attr("get")("outdir");
  if (PyObject_IsTrue(outdir.ptr()) != 1) outdir = py::module_::import("os.path").attr("expanduser")("~/QZ7");
  return outdir;
}

// The output folder, created with its parents when missing.
py::object output_folder() {
  py::object outdir = configured_output_folder();
  py::module_::import("os").attr("makedirs")(outdir, "exist_ok"_a = true);
  return outdir;
}

py::str join(py::handle folder, const std::string& name) {
  return py::module_::import("os.path").attr("join")(folder, qp::utf8_str(name));
}

// True when path names a symbolic link: what is planted there is not written through.
bool is_link(py::handle path) {
  return PyObject_IsTrue(py::module_::import("os.path").attr("islink")(path).ptr()) == 1;
}

// A result written under its name in a folder of its own (mode 0700) inside the output
// folder, then renamed over its name there: a link planted at the name meanwhile is
// replaced, never written through. The folder goes when the object does, or with the
// program's stop (UploadInFlight::hold_folder).
struct PrivateOutput {
  qp::ScratchPath folder;
  py::str path;  // where the result is written

  PrivateOutput(py::handle outdir, const std::string& name, UploadInFlight& upload)
      : folder(qp::ScratchPath::folder(outdir)), path(join(folder.str(), name)) {
    upload.hold_folder(folder.fs());
  }

  // Puts the result in place at output; its size in bytes.
  py::object place(py::handle output) const {
    py::object size = py::module_::import("os.path").attr("getsize")(path);
    py::module_::import("os").attr("replace")(path, output);
    return size;
  }
};

// The exit request (SystemExit with status 2) that a refusal of the verification gate
// makes.
bool gate_refused(py::error_already_set& e) {
  if (!e.matches(PyExc_SystemExit)) return false;
  const int eq = PyObject_RichCompareBool(e.value().attr("code").ptr(), py::int_(2).ptr(), Py_EQ);
  if (eq < 0) throw py::error_already_set();
  return eq == 1;
}

}  // namespace

void remove_uploads_left() {
  const std::optional<std::string> outdir = qp::fs_path_if_any(configured_output_folder());
  if (!outdir) return;
  py::gil_scoped_release nogil;
  remove_dead_run_scratch(*outdir);  // a folder not there yet holds nothing
}

py::tuple api_compress(py::handle body, py::handle headers) {
  UploadInFlight in_flight;
  const py::str name = upload_name_of(headers);
  qp::ByteView data(body);
  if (too_large(data.view().size())) return error_answer(413, kTooLarge);

  // The temporary copy is named "tmp", 6 characters, "_" and the name: the 12 bytes kept
  // for it leave room to spare.
  const std::string container = container_name(qp::text_of(name));
  const py::object outdir = output_folder();
  if (auto refused = refused_name(name, false, std::max(container.size(), qp::text_of(name).size() + 12), outdir))
    return *refused;
  qp::ScratchPath upload = qp::ScratchPath::file(py::str("_") + name);
  write_upload(upload.fs(), data.view());
  py::module_ qz7 = py::module_::import("qz7");
  // The codec choice and the compression report to a meter that GET /api/progress
  // reads, each to a part of its own. Both parts are there before either moves, so that
  // the figure grows with the work and reaches the whole only at its end. Each weighs
  // the time it takes: the trials encode and compress a slice of at most 4 MiB for each
  // candidate, the compression encodes, compresses (xz preset 9) and verifies the whole.
  py::object meter = qz7.attr("_Progress")("compress", data.view().size());
  desktop_module().attr("_JOB") = meter;
  namespace cost = progress::cost;
  const double size = static_cast<double>(data.view().size());
  py::object root = meter.attr("root");
  CurrentPart whole(root);
  py::object choosing = root.attr("part")(std::min(size, 4.0 * (1 << 20)) * cost::compress(0, 6));
  py::object compressing = root.attr("part")(size * (cost::ENCODE + cost::compress(0, 9) + cost::DECODE));
  py::object domain = py::str("log"), delimiter = py::str(",");
  try {
    CurrentPart reporting(choosing);
    py::tuple chosen = qz7.attr("auto_select")(upload.str(), "optimize"_a = "query");
    domain = chosen[0];
    if (PyObject_IsTrue(chosen[1].ptr()) == 1) delimiter = chosen[1];
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  const py::str output = join(outdir, container);
  if (is_link(output)) return error_answer(400, kLink);
  bool queryable = is_queryable_domain(qp::text_of(domain));
  PrivateOutput written(outdir, container, in_flight);
  try {
    CurrentPart reporting(compressing);
    qz7.attr("compress")(domain, upload.str(), written.path, "delimiter"_a = delimiter, "quiet"_a = true,
                         "keep_queryable"_a = queryable);
  } catch (py::error_already_set& e) {
    if (gate_refused(e)) return error_answer(422, kRefused);
    throw;
  }
  py::int_ in_bytes(data.view().size());
  py::object out_bytes = written.place(output);
  // A table whose records past those the choice read are no rows of it answers no query.
  // (A reader that cannot open it here says so when it is asked.)
  if (queryable) {
    try {
      py::object unread = open_reader(output).attr("schema").attr("get")("unread", 0);
      queryable = PyObject_IsTrue(unread.ptr()) != 1;
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
    }
  }
  py::dict result;
  result["output"] = output;
  result["codec"] = domain;
  result["in_bytes"] = in_bytes;
  result["out_bytes"] = out_bytes;
  result["ratio"] = py::module_::import("builtins").attr("round")(in_bytes.attr("__truediv__")(out_bytes), 2);
  result["verified"] = true;
  result["queryable"] = queryable;
  return answer(200, result);
}

py::dict api_progress() {
  py::dict answer;
  py::object meter = desktop_module().attr("_JOB");
  answer["done"] = meter.is_none() ? py::int_(0) : py::int_(py::module_::import("builtins").attr("round")(meter.attr("done")));
  answer["total"] = meter.is_none() ? py::int_(0) : py::int_(meter.attr("total"));
  return answer;
}

py::tuple api_page(py::handle body, py::handle headers) {
  UploadInFlight in_flight;
  py::module_ builder;
  try {
    builder = py::module_::import("qz7_page");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    PyErr_SetString(PyExc_RuntimeError, "the searchable page builder (module qz7_page) is not installed");
    throw py::error_already_set();
  }
  const py::str name = upload_name_of(headers);
  qp::ByteView data(body);
  if (too_large(data.view().size())) return error_answer(413, kTooLarge);

  const std::string page = page_name(qp::text_of(name));
  const py::object outdir = output_folder();
  if (auto refused = refused_name(name, true, std::max(page.size(), qp::text_of(name).size()), outdir))
    return *refused;
  // The copy keeps the upload's own name: the builder treats a file by its ending.
  qp::ScratchPath folder = qp::ScratchPath::folder();
  const py::str copy = join(folder.str(), qp::text_of(name));
  write_upload(qp::fs_path(copy), data.view());
  const py::str output = join(outdir, page);
  if (is_link(output)) return error_answer(400, kLink);
  PrivateOutput written(outdir, page, in_flight);
  py::object built;
  try {
    built = builder.attr("build")(copy, written.path);
  } catch (py::error_already_set& e) {
    if (gate_refused(e)) return error_answer(422, kRefused);
    throw;
  }
  written.place(output);
  py::dict result;
  result["output"] = output;
  result["html_bytes"] = built["html_bytes"];
  result["archive_bytes"] = built["archive_bytes"];
  result["name"] = built["name"];
  return answer(200, result);
}

}  // namespace qz7::desktop::py
