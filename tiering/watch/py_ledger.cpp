// The watcher's event ledger: each entry chains the digest of the one before it.
#include <time.h>

#include <cerrno>
#include <string>

#include "framework/pybridge/io.h"
#include "framework/pybridge/objects.h"
#include "framework/support/errors.h"
#include "framework/support/file_io.h"
#include "py_watch.h"
#include "tiering/archiver/ledger_file.h"
#include "tiering/watch/durable_file.h"

namespace qz7::py::watch {
namespace {

// The digest input takes the texts as UTF-8; characters that stand for undecodable
// file-name bytes (surrogate escapes) enter as those bytes. Any other lone surrogate
// raises the interpreter's UnicodeEncodeError.
std::string digest_text(py::handle value) {
  py::str s = py::str(value);
  PyObject* b = PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogateescape");
  if (!b) throw py::error_already_set();
  py::object keep = py::reinterpret_steal<py::object>(b);
  return std::string(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
}

std::string entry_chain(py::handle prev, py::handle op, py::handle detail, py::handle at) {
  return archiver::chain_value(
      digest_text(prev), "|" + digest_text(op) + "|" + digest_text(detail) + "|" + digest_text(at));
}

// The whole ledger file, or false when there is none.
bool read_ledger(const std::string& path, std::string& bytes) {
  try {
    py::gil_scoped_release nogil;
    bytes = read_file(path);
    return true;
  } catch (const SysError& e) {
    if (e.err == ENOENT) return false;
    throw;
  }
}

std::string utc_stamp() {
  const time_t now = ::time(nullptr);
  struct tm t{};
  ::gmtime_r(&now, &t);
  char buf[32];
  const size_t n = ::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &t);
  return std::string(buf, n);
}

py::object json_loads(std::string_view text) {
  return py::module_::import("json").attr("loads")(py::bytes(text.data(), text.size()));
}

}  // namespace

void log_entry(py::handle self, py::handle op, py::handle detail) {
  const std::string path = fs_path(self.attr("lpath"));
  std::string old;
  py::object prev = py::str("genesis");
  if (read_ledger(path, old)) {
    const auto lines = archiver::text_lines(old);
    if (!lines.empty()) prev = json_loads(lines.back())["chain"];
  }
  if (!PyUnicode_Check(prev.ptr())) throw py::type_error("the ledger's last chain value is not a text");
  py::str at(utc_stamp());
  py::str chain(entry_chain(prev, op, detail, at));
  py::dict entry;
  entry["op"] = op;
  entry["detail"] = detail;
  entry["prev"] = prev;
  entry["chain"] = chain;
  entry["at"] = at;
  // ensure_ascii: the line is ASCII, so its text is its bytes.
  const std::string line = py::str(py::module_::import("json").attr("dumps")(entry)).cast<std::string>() + "\n";
  py::gil_scoped_release nogil;
  qz7::watch::rewrite_appended(path, old, line);
}

bool verify_ledger(py::handle self) {
  const std::string path = fs_path(self.attr("lpath"));
  std::string bytes;
  if (!read_ledger(path, bytes)) return true;
  // Read as text: not UTF-8 is the decoder's error, not a broken chain.
  PyObject* check = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict");
  if (!check) throw py::error_already_set();
  Py_DECREF(check);
  py::object running = py::str("genesis");
  for (std::string_view line : archiver::text_lines(bytes)) {
    py::object e = json_loads(line);
    if (!equals(e["prev"], running)) return false;
    py::object chain = e["chain"];
    py::str want(entry_chain(running, e["op"], e["detail"], e["at"]));
    if (!equals(want, chain)) return false;
    running = chain;
  }
  return true;
}

}  // namespace qz7::py::watch
