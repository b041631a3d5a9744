#include <string>
#include <string_view>
#include <vector>

#include "framework/pybridge/io.h"
#include "py_migrate.h"
#include "tiering/migrate/tree_walk.h"

namespace qz7::py::migrate {
namespace {

// The code points of a str as UTF-8, lone surrogates included ("surrogatepass"):
// byte order on these is code-point order, and a suffix of the text is a suffix of
// the bytes.
std::string code_point_bytes(py::handle s) {
  if (!PyUnicode_Check(s.ptr())) {
    PyErr_Format(PyExc_TypeError, "file-name suffixes must be str, not %.200s", Py_TYPE(s.ptr())->tp_name);
    throw py::error_already_set();
  }
  PyObject* b = PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass");
  if (!b) throw py::error_already_set();
  py::object keep = py::reinterpret_steal<py::object>(b);
  return std::string(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
}

bool ends_with_any(std::string_view name, const std::vector<std::string>& suffixes) {
  for (const auto& s : suffixes)
    if (name.ends_with(s)) return true;
  return false;
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Whether a file passes the suffix test. The lower-casing of a name that is not
// ASCII is the interpreter's own (full Unicode case mapping).
enum class Verdict { keep, drop, ask };

Verdict suffix_verdict(std::string_view name, const std::vector<std::string>& suffixes) {
  if (suffixes.empty()) return Verdict::keep;
  if (!is_ascii(name)) return Verdict::ask;
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ends_with_any(lower, suffixes) ? Verdict::keep : Verdict::drop;
}

}  // namespace

py::list walk(py::handle src, py::handle exts) {
  PyObject* p = PyOS_FSPath(src.ptr());
  if (!p) throw py::error_already_set();
  py::object root = py::reinterpret_steal<py::object>(p);
  if (!PyUnicode_Check(p)) throw py::type_error("the source root must be str or os.PathLike of str");
  std::vector<std::string> suffixes;
  if (!exts.is_none())
    for (py::handle e : py::reinterpret_borrow<py::iterable>(exts)) suffixes.push_back(code_point_bytes(e));
  const std::string root_bytes = fs_path(root);

  struct Found {
    qz7::migrate::TreeFile file;
    Verdict verdict;
  };
  std::vector<Found> found;
  {
    py::gil_scoped_release nogil;
    for (auto& f : qz7::migrate::walk_tree(root_bytes)) {
      const std::string_view name = std::string_view(f.rel).substr(f.name_pos);
      if (name.ends_with(".qz7")) continue;  // containers are never encoded again
      const Verdict v = suffix_verdict(name, suffixes);
      if (v != Verdict::drop) found.push_back({std::move(f), v});
    }
  }

  const std::string_view rb = root_bytes;
  py::str sep((rb.empty() || rb.back() == '/') ? "" : "/");
  py::list out;
  for (const auto& f : found) {
    const std::string_view rel = f.file.rel;
    if (f.verdict == Verdict::ask) {
      py::object lower = fs_str(rel.substr(f.file.name_pos)).attr("lower")();
      if (!ends_with_any(code_point_bytes(lower), suffixes)) continue;
    }
    out.append(concat({root, sep, fs_str(rel)}));
  }
  if (PyList_Sort(out.ptr()) != 0) throw py::error_already_set();
  return out;
}

}  // namespace qz7::py::migrate
