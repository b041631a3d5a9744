#include "py_select.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "framework/container/backend.h"
#include "framework/container/directory.h"
#include "framework/container/format.h"
#include "framework/pybridge/buffer.h"
#include "framework/pybridge/io.h"
#include "framework/select/detect.h"
#include "framework/support/errors.h"
#include "framework/support/file_io.h"

namespace qz7::py {
namespace {

namespace sel = qz7::select;

sel::Text text_of(py::handle s) {
  if (!PyUnicode_Check(s.ptr())) {
    PyErr_Format(PyExc_TypeError, "expected str, got %.200s", Py_TYPE(s.ptr())->tp_name);
    throw py::error_already_set();
  }
  Py_UCS4* buf = PyUnicode_AsUCS4Copy(s.ptr());
  if (!buf) throw py::error_already_set();
  sel::Text t(reinterpret_cast<const char32_t*>(buf), static_cast<size_t>(PyUnicode_GET_LENGTH(s.ptr())));
  PyMem_Free(buf);
  return t;
}

py::str str_of(char32_t c) {
  const Py_UCS4 u = c;
  return py::reinterpret_steal<py::str>(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, &u, 1));
}

size_t size_arg(py::handle n) {
  if (n.is_none()) return SIZE_MAX;
  Py_ssize_t v = PyNumber_AsSsize_t(n.ptr(), PyExc_OverflowError);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return v < 0 ? SIZE_MAX : static_cast<size_t>(v);
}

std::string head_of(py::handle path, size_t n) {
  const std::string p = fs_path(path);
  py::gil_scoped_release nogil;
  return read_file_prefix(p, n);
}

bool is_one_of(py::handle value, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    const int eq = PyObject_RichCompareBool(value.ptr(), py::str(n).ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    if (eq) return true;
  }
  return false;
}

}  // namespace

py::bytes read_head(py::handle path, py::handle n) { return to_bytes(head_of(path, size_arg(n))); }

py::object detect_delim(py::handle sample_text) {
  const sel::Text text = text_of(sample_text);
  std::optional<char32_t> d;
  {
    py::gil_scoped_release nogil;
    d = sel::detect_delim(text);
  }
  if (!d) return py::none();
  return str_of(*d);
}

bool looks_like_json(py::handle stripped) {
  const sel::Text text = text_of(stripped);
  py::gil_scoped_release nogil;
  return sel::looks_like_json(text);
}

py::tuple detect_family(py::handle path) {
  const std::string head = head_of(path, sel::HEAD_SIZE);
  sel::Family f;
  {
    py::gil_scoped_release nogil;
    f = sel::detect_family(head);
  }
  return py::make_tuple(py::str(f.family), f.delim ? py::object(str_of(*f.delim)) : py::object(py::none()));
}

py::str newline_slice_to_tmp(py::handle path, py::handle cap_obj) {
  const size_t cap = size_arg(cap_obj);
  const size_t want = cap > SIZE_MAX - (1 << 20) ? SIZE_MAX : cap + (1 << 20);
  const std::string head = head_of(path, want);
  const std::string dir = temp_dir();
  std::string tmpl = dir + "/tmpXXXXXX.qz7autosel";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  {
    py::gil_scoped_release nogil;
    const int fd = ::mkstemps(name.data(), 11);
    if (fd < 0) throw SysError(errno, tmpl);
    std::string_view rest = sel::newline_slice(head, cap);
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::close(fd);
        ::unlink(name.data());
        throw SysError(err, name.data());
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
    if (::close(fd) != 0) {
      const int err = errno;
      ::unlink(name.data());
      throw SysError(err, name.data());
    }
  }
  return py::reinterpret_steal<py::str>(PyUnicode_DecodeFSDefault(name.data()));
}

py::object trial_size(py::handle domain, py::handle path, py::handle delimiter) {
  namespace c = qz7::container;
  try {
    py::module_ qz7 = py::module_::import("qz7");
    const int given = PyObject_IsTrue(delimiter.ptr());
    if (given < 0) throw py::error_already_set();
    py::object delim = given ? py::reinterpret_borrow<py::object>(delimiter) : py::object(py::str(","));
    py::object codec = qz7.attr("make_codec")(domain, py::arg("delimiter") = delim);
    py::tuple result(codec.attr("encode")(path));
    if (result.size() != 3) throw ValueError("encode must return (streams, counts, original)");
    py::object stored = py::getattr(codec, "stored_streams", py::tuple());
    py::tuple packed = qz7.attr("pack")(result[0], py::arg("preset") = 6, py::arg("backend") = c::B_XZ,
                                        py::arg("stored") = stored);
    const size_t structured = c::MAGIC.size() + 1 + py::len(packed[0]);
    ByteView original(result[2]);
    size_t raw_payload;
    {
      py::gil_scoped_release nogil;
      raw_payload = c::backend_compress(original.view(), c::B_XZ, 6).size();
    }
    const size_t raw = c::MAGIC.size() + 2 + raw_payload;
    return py::int_(std::min(structured, raw));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return py::none();
  } catch (const std::exception&) {
    return py::none();
  }
}

py::tuple auto_select(py::handle path, py::handle optimize) {
  py::module_ qz7 = py::module_::import("qz7");
  py::tuple fam = qz7.attr("detect_family")(path);
  py::object family = fam[0], delim = fam[1];
  if (is_one_of(family, {"vcf", "jsondoc", "dicom", "embed"})) return py::make_tuple(family, py::none());
  py::list candidates;
  if (is_one_of(family, {"ndjson"})) {
    candidates.append(py::make_tuple("json", py::none()));
    candidates.append(py::make_tuple("jsondoc", py::none()));
  } else if (is_one_of(family, {"table"})) {
    candidates.append(py::make_tuple("columnar", delim));
    candidates.append(py::make_tuple("qcolumnar", delim));
  } else {
    candidates.append(py::make_tuple("log", py::none()));
    // "sshd[" is ASCII, and ASCII bytes never fall inside a replaced sequence, so the
    // bytes hold it exactly when the replace-decoded text does.
    const std::string head = head_of(path, sel::HEAD_SIZE);
    if (head.find("sshd[") != std::string::npos) candidates.append(py::make_tuple("ssh", py::none()));
  }
  if (is_one_of(optimize, {"query"})) {
    for (py::handle cand : candidates)
      if (is_one_of(py::reinterpret_borrow<py::tuple>(cand)[0], {"qcolumnar"}))
        return py::reinterpret_borrow<py::tuple>(cand);
  }
  if (candidates.size() == 1) return candidates[0].cast<py::tuple>();
  py::object slice = qz7.attr("_newline_slice_to_tmp")(path, qz7.attr("_AUTO_SLICE"));
  struct Remove {
    std::string path;
    ~Remove() { ::unlink(path.c_str()); }  // a failed removal is ignored
  } remove{fs_path(slice)};
  py::list sized;
  for (py::handle cand : candidates) {
    py::tuple c = py::reinterpret_borrow<py::tuple>(cand);
    py::object size = qz7.attr("_trial_size")(c[0], slice, c[1]);
    if (!size.is_none()) sized.append(py::make_tuple(size, c[0], c[1]));
  }
  if (sized.empty()) return candidates[0].cast<py::tuple>();
  py::list order = py::module_::import("builtins").attr("sorted")(sized);
  py::tuple best = order[0].cast<py::tuple>();
  return py::make_tuple(best[1], best[2]);
}

}  // namespace qz7::py
