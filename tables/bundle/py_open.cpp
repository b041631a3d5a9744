#include <unordered_set>

#include "framework/container/py_container.h"
#include "framework/pybridge/buffer.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/text.h"
#include "tables/bundle/py_bundle.h"

namespace qz7::py {

namespace {

// The streams of an open bundle as a read-only mapping. Names are those of the
// directory in order of first appearance; a repeated name reads its last payload, as
// unpack would. Every lookup reads that payload from the file (no cache), so memory
// holds only what the caller keeps.
class BundleStreams {
 public:
  explicit BundleStreams(std::shared_ptr<const bundle::BundleFile> file) : file_(std::move(file)) {
    std::unordered_set<std::string_view> seen;
    for (const auto& s : file_->streams())
      if (seen.insert(s.name).second) names_.push_back(s.name);
  }

  py::bytes getitem(py::handle key) const {
    const container::StreamRef* ref = lookup(key);
    if (!ref) {
      PyErr_SetObject(PyExc_KeyError, key.ptr());
      throw py::error_already_set();
    }
    const uint64_t ceiling = backend_ceiling();
    std::string data;
    {
      py::gil_scoped_release nogil;
      data = file_->read(*ref, ceiling);
    }
    return to_bytes(data);
  }

  py::object get(py::handle key, py::handle fallback) const {
    if (!lookup(key)) return py::reinterpret_borrow<py::object>(fallback);
    return getitem(key);
  }

  bool contains(py::handle key) const { return lookup(key) != nullptr; }
  size_t len() const { return names_.size(); }

  py::list keys() const {
    py::list out;
    for (const auto& n : names_) out.append(utf8_str_strict(n));
    return out;
  }

  py::list values() const {
    py::list out;
    for (const auto& n : names_) out.append(getitem(utf8_str_strict(n)));
    return out;
  }

  py::list items() const {
    py::list out;
    for (const auto& n : names_) {
      py::str k = utf8_str_strict(n);
      out.append(py::make_tuple(k, getitem(k)));
    }
    return out;
  }

 private:
  const container::StreamRef* lookup(py::handle key) const {
    if (!PyUnicode_Check(key.ptr())) return nullptr;
    Py_ssize_t n = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(key.ptr(), &n);
    if (!utf8) {
      PyErr_Clear();  // lone surrogates: no stream name holds one
      return nullptr;
    }
    return file_->find(std::string_view(utf8, static_cast<size_t>(n)));
  }

  std::shared_ptr<const bundle::BundleFile> file_;
  std::vector<std::string> names_;
};

// A manifest is a list of entry objects, and the members an entry has are of the kinds
// the writer gives them; anything else is a type error naming the entry, raised before
// any entry is read. A member that is missing is left to the key error of its first use.
void check_manifest(py::handle manifest) {
  auto refuse = [](const py::str& message) {
    PyErr_SetObject(PyExc_TypeError, message.ptr());
    throw py::error_already_set();
  };
  if (!PyList_Check(manifest.ptr())) refuse(py::str("bundle manifest is not a list of entries"));
  static constexpr std::pair<const char*, bool> kMembers[] = {
      {"name", false}, {"size", true}, {"sha256", false}, {"codec", false}, {"qz7_bytes", true}};
  Py_ssize_t i = 0;
  for (py::handle entry : manifest) {
    if (!PyDict_Check(entry.ptr())) refuse(py::str("bundle manifest entry {} is not an object").format(i));
    for (const auto& [key, integer] : kMembers) {
      PyObject* v = PyDict_GetItemString(entry.ptr(), key);
      if (!v) continue;
      const bool ok = integer ? PyLong_CheckExact(v) && !(py::reinterpret_borrow<py::int_>(v) < py::int_(0))
                              : PyUnicode_Check(v);
      if (!ok)
        refuse(py::str("bundle manifest entry {}: {!r} is not {}")
                   .format(i, key, integer ? "a non-negative integer" : "a text"));
    }
    ++i;
  }
}

}  // namespace

OpenBundle open_bundle(py::handle path) {
  const std::string p = fs_path(path);
  std::shared_ptr<const bundle::BundleFile> file;
  try {
    py::gil_scoped_release nogil;
    file = std::make_shared<const bundle::BundleFile>(p);
  } catch (const bundle::NotABundle&) {
    raise_qz7(py::str("{!r} is not a QZ-7 bundle").format(path));
  }
  const container::StreamRef* ref = file->find("manifest");
  if (!ref) throw MissingStream("manifest");
  const uint64_t ceiling = backend_ceiling();
  std::string text;
  {
    py::gil_scoped_release nogil;
    text = file->read(*ref, ceiling);
  }
  py::object manifest = py::module_::import("json").attr("loads")(utf8_str_strict(text));
  check_manifest(manifest);
  return {manifest, file};
}

py::tuple open(py::handle path) {
  OpenBundle b = open_bundle(path);
  return py::make_tuple(b.manifest, py::cast(BundleStreams(b.file)));
}

py::object list_entries(py::handle path) { return open_bundle(path).manifest; }

void bind_streams_class(py::module_& m) {
  py::class_<BundleStreams>(m, "_BundleStreams",
                            "The streams of an open bundle, read from the file when asked for (read-only mapping).")
      .def("__getitem__", &BundleStreams::getitem, py::arg("name"))
      .def("__contains__", &BundleStreams::contains, py::arg("name"))
      .def("__len__", &BundleStreams::len)
      .def("__iter__", [](const BundleStreams& s) { return py::iter(s.keys()); })
      .def("keys", &BundleStreams::keys)
      .def("values", &BundleStreams::values)
      .def("items", &BundleStreams::items)
      .def("get", &BundleStreams::get, py::arg("name"), py::arg("default") = py::none());
  py::module_::import("collections.abc").attr("Mapping").attr("register")(m.attr("_BundleStreams"));
}

}  // namespace qz7::py
