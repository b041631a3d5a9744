// info and integrity: reports on a container that read only what they need.
#include <optional>
#include <string>

#include "framework/container/format.h"
#include "framework/container/py_container.h"
#include "framework/inspect/file_probe.h"
#include "framework/inspect/py_inspect.h"
#include "framework/pipeline/py_report.h"
#include "framework/pybridge/buffer.h"
#include "framework/pybridge/command_line.h"
#include "framework/pybridge/imports.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/text.h"
#include "framework/support/format.h"
#include "framework/support/run_scratch.h"
#include "framework/support/sha256.h"

namespace qz7::py {

namespace c = qz7::container;

namespace {

[[noreturn]] void exit_with(int status) {
  py::int_ code(status);
  PyErr_SetObject(PyExc_SystemExit, code.ptr());
  throw py::error_already_set();
}

// Runs f through a function object of this module, so a C++ error leaves it as the
// Python exception this module translates it to (QZ7Error, OSError, ...), where a
// caller that reports errors by class needs the class.
template <class F>
py::object as_python(F&& f) {
  py::cpp_function call(std::forward<F>(f));
  return call();
}

// What the file's head and tail tell: its size, trailer and the first five bytes of
// its core.
struct Probe {
  uint64_t size = 0;
  bool trailer = false;
  std::string digest;  // the recorded SHA-256, when there is a trailer
  std::string head;    // up to the first five bytes of the core
};

Probe probe(py::handle path, size_t head_n) {
  const std::string p = fs_path(path);
  inspect::FileEnds ends;
  {
    py::gil_scoped_release nogil;
    ends = inspect::read_file_ends(p, head_n, c::INTEG_LEN);
  }
  Probe out;
  out.size = ends.size;
  out.trailer = ends.size >= c::INTEG_LEN && ends.tail.ends_with(c::INTEG_MAGIC);
  const uint64_t core = out.trailer ? ends.size - c::INTEG_LEN : ends.size;
  if (out.trailer) out.digest = ends.tail.substr(0, c::DIGEST_LEN);
  out.head = ends.head.substr(0, static_cast<size_t>(std::min<uint64_t>(core, ends.head.size())));
  return out;
}

// Whether id is the codec id of one of the queryable domains in CODEC_ID.
bool queryable_id(int id) {
  py::dict codec_ids = py::module_::import("qz7").attr("CODEC_ID");
  const py::int_ id_obj(id);
  for (const char* domain : {"qcolumnar", "qjson"}) {
    py::object d = codec_ids.attr("get")(domain);
    if (!d.is_none() && d.equal(id_obj)) return true;
  }
  return false;
}

// What of the queryable file at path carries no checksum, as both reports name it
// ("2 of 12 column blocks and the streams meta, index"); nullopt when every part does.
std::optional<std::string> unchecked_parts_text(py::handle path) {
  py::dict parts = import_name("qz7reader", "_unchecked_parts")(path);
  const uint64_t blocks = parts["blocks"].cast<uint64_t>(), unchecked = parts["unchecked_blocks"].cast<uint64_t>();
  py::list streams = parts["streams"];
  std::string what;
  if (parts["directory"].cast<bool>()) what = "the stream directory";
  if (unchecked) what += (what.empty() ? "" : " and ") + group(unchecked) + " of " + group(blocks) + " column blocks";
  if (!streams.empty()) {
    if (!what.empty()) what += " and ";
    what += streams.size() == 1 ? "the stream " : "the streams ";
    for (size_t i = 0; i < streams.size(); ++i) what += (i ? ", " : "") + text_of(streams[i]);
  }
  if (what.empty()) return std::nullopt;
  return what;
}

// The end of an integrity check whose rebuilt file differs from the trailer's digest.
[[noreturn]] void fail_mismatch(const std::string& name) {
  print_out(name + ": INTEGRITY MISMATCH \xe2\x80\x94 reconstructed bytes do not match the recorded digest");
  print_err("error: the rebuilt file does not match the recorded digest: " + name);
  exit_with(2);
}

// The end of a failed integrity check: the report line on standard output, the error
// line on standard error, status 2.
[[noreturn]] void fail_integrity(const py::error_already_set& e, const std::string& name) {
  print_traceback_when_debugging(e);
  // decompress compares the digest itself: its refusal is the mismatch.
  if (text_of(e.value()).rfind("INTEGRITY CHECK FAILED", 0) == 0) fail_mismatch(name);
  const std::string reason = damage_text(e);
  print_out(name + ": INTEGRITY FAIL \xe2\x80\x94 " + reason);
  print_err("error: " + reason + ": " + name);
  exit_with(2);
}

constexpr const char* kUncheckedConsequence =
    ": damage there can change answers unnoticed; rewrite the archive to add them (qz7 decompress, then qz7 compress)";

}  // namespace

py::dict queryable_schema(py::handle path) {
  return import_name("qz7reader", "_schema_of_file")(path);
}

void cli_info(py::handle path, py::handle shown) {
  const Probe f = probe(path, 5);
  const std::string name = text_of(shown.is_none() ? path : shown);
  const std::string_view magic = std::string_view(f.head).substr(0, 4);
  if (magic != c::MAGIC && magic != c::MAGIC_STREAM) {
    print_err("error: not a QZ-7 file: " + name);
    exit_with(2);
  }
  const int id = f.head.size() > 4 ? static_cast<uint8_t>(f.head[4]) : -1;
  py::object codec_ids = py::module_::import("qz7").attr("CODEC_ID");
  py::int_ id_obj(id);
  std::string codec = "id" + std::to_string(id);
  for (auto kv : py::reinterpret_borrow<py::dict>(codec_ids)) {
    if (kv.second.equal(id_obj)) {
      codec = text_of(kv.first);
      break;
    }
  }
  print_out("file        : " + name + "  (" + group(f.size) + " bytes)");
  print_out(magic == c::MAGIC_STREAM ? "format      : framed/streaming" : "format      : container");
  print_out("codec       : " + codec + " (" + std::to_string(id) + ")");
  print_out(f.trailer ? "integrity   : SHA-256 trailer present" : "integrity   : none");

  // A framed container holds no stream directory a reader could query.
  if (!queryable_id(id) || magic == c::MAGIC_STREAM) {
    print_out("queryable   : no (decompress to reconstruct the original)");
    return;
  }
  try {
    py::dict schema = queryable_schema(path);
    // Records kept verbatim that read as no row of the table make every query refuse
    // the archive: it is queryable only without them.
    py::object unread = schema.contains("unread") ? py::object(schema["unread"]) : py::object(py::int_(0));
    if (PyObject_IsTrue(unread.ptr()) == 1)
      print_out("queryable   : no (" + text_of(py::str(unread)) + (unread.equal(py::int_(1)) ? " record" : " records") +
                " stored verbatim could not be read as rows of the table; decompress to reconstruct the original)");
    else
      print_out("queryable   : yes (" + text_of(schema["kind"]) + ")");
    py::object rows = schema["rows"];
    py::object structured = schema.contains("structured") ? py::object(schema["structured"]) : rows;
    print_out("rows        : " + grouped(rows) + "  (structured " + grouped(structured) + ")");
    print_out("columns     : " + text_of(schema["columns"]) + "   row-groups: " + text_of(schema["row_groups"]) +
              " (size " + text_of(schema["row_group"]) + ")");
    std::string types;
    size_t i = 0;
    for (py::handle t : schema["coltypes"]) {
      types += (i ? ", c" : "c") + std::to_string(i) + ":" + text_of(t);
      ++i;
    }
    print_out("coltypes    : " + types);
    if (const std::optional<std::string> unchecked = unchecked_parts_text(path))
      print_out("checksums   : none on " + *unchecked + kUncheckedConsequence);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    // An archive whose schema cannot be read is reported as the failure it is.
    print_traceback_when_debugging(e);
    print_out("queryable   : yes, but unreadable");
    print_err("error: " + damage_text(e));
    exit_with(2);
  }
}

void cli_integrity(py::handle path, py::handle shown) {
  const Probe f = probe(path, 5);
  const std::string name = text_of(shown.is_none() ? path : shown);
  if (!f.trailer) {
    print_out(name + ": no integrity trailer (cannot verify)");
    print_err(f.size == 0 ? "error: empty file, nothing to verify: " + name
                          : "error: no integrity trailer, so nothing to verify against (cut short, or not a QZ-7 file): " +
                                name);
    exit_with(1);
  }
  py::module_ qz7 = py::module_::import("qz7");
  std::optional<Sha256Digest> rebuilt;
  {
    // A fresh file of the run in the default temporary folder (TMPDIR and
    // tempfile.tempdir apply), removed on every way out.
    RunTempFile made(temp_dir(), "");
    made.close();
    try {
      qz7.attr("decompress")(path, fs_str(made.path()));
      const std::string tmp_path = made.path();
      as_python([&]() {
        py::gil_scoped_release nogil;
        rebuilt = qz7::sha256_of_file(tmp_path).digest;
      });
    } catch (py::error_already_set& e) {
      const bool undecodable = e.matches(qz7_error_class().ptr()) ||
                               e.matches(py::module_::import("lzma").attr("LZMAError").ptr()) ||
                               e.matches(PyExc_ValueError) || e.matches(PyExc_IndexError) ||
                               e.matches(PyExc_KeyError) || e.matches(PyExc_UnicodeDecodeError) ||
                               e.matches(PyExc_OSError);
      if (!undecodable) throw;
      fail_integrity(e, name);
    }
  }
  if (digest_bytes(*rebuilt) == f.digest) {
    print_out(name + ": integrity OK  (sha256 " + digest_hex(*rebuilt).substr(0, 16) + "\xe2\x80\xa6, byte-for-byte)");
    // The trailer proves the rebuilt file; queries read parts of the archive, which
    // only their own checksums prove.
    const bool queryable = f.head.size() > 4 && std::string_view(f.head).substr(0, 4) == c::MAGIC &&
                           queryable_id(static_cast<uint8_t>(f.head[4]));
    if (!queryable) return;
    try {
      if (const std::optional<std::string> unchecked = unchecked_parts_text(path))
        print_out(name + ": no checksum on " + *unchecked + kUncheckedConsequence);
    } catch (py::error_already_set& e) {
      // The streams rebuild the file, yet the parts queries read are damaged.
      if (!e.matches(PyExc_Exception)) throw;
      fail_integrity(e, name);
    }
    return;
  }
  fail_mismatch(name);
}

}  // namespace qz7::py
