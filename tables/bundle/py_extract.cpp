#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <unordered_map>

#include "framework/container/format.h"
#include "framework/container/integrity.h"
#include "framework/container/py_container.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/text.h"
#include "framework/support/file_io.h"
#include "framework/support/sha256.h"
#include "tables/bundle/entry_paths.h"
#include "tables/bundle/py_bundle.h"

namespace qz7::py {

namespace c = qz7::container;

namespace {

// The output path extract hands to decompress: the file system sees the temporary
// file beside the destination (__fspath__), the printed lines name the destination
// (__str__). So decompress reports where the entry goes while the entry is written
// elsewhere until it has passed every test.
struct EntryPath {
  py::object display;
  py::str path;
};

mode_t current_umask() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// The file-system bytes of an entry name; nullopt when it has none (lone surrogates).
std::optional<std::string> name_bytes(py::handle name) {
  PyObject* b = PyUnicode_EncodeFSDefault(name.ptr());
  if (!b) {
    PyErr_Clear();
    return std::nullopt;
  }
  py::object keep = py::reinterpret_steal<py::object>(b);
  return std::string(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
}

std::string realpath_of(const std::string& path) {
  auto real = real_path(path);
  if (!real) throw SysError(errno, path);
  return std::move(*real);
}

// Destinations written by one extract call, with the digest each holds.
using Written = std::unordered_map<std::string, std::string>;

// Restores entry i, named name, described by e. Every test passes before the
// destination is touched: the manifest digest against the inner container's trailer,
// the decode and its own trailer test (decompress, into a file beside the
// destination), the digest of the bytes written; then a rename puts the file in place
// (a link there is replaced, never followed).
py::object extract_member(const OpenBundle& b, size_t i, py::handle e, py::handle name, py::handle outdir,
                          const std::string& root, bool quiet, Written& written) {
  if (!PyUnicode_Check(name.ptr()))
    throw TypeError(std::string("bundle entry name must be str, not ") + Py_TYPE(name.ptr())->tp_name);
  py::module_ os = py::module_::import("os");
  py::object display =
      os.attr("path").attr("join")(outdir, name.attr("replace")(py::str("/"), os.attr("sep")));
  bundle::EntryPlace place;
  try {
    const std::optional<std::string> bytes = name_bytes(name);
    if (!bytes) throw bundle::UnsafeEntry();
    py::gil_scoped_release nogil;
    place = bundle::place_entry(root, *bytes);
  } catch (const bundle::UnsafeEntry&) {
    raise_qz7(py::str("unsafe entry path {!r}").format(name));
  }
  py::object entry = py::reinterpret_borrow<py::object>(e);
  py::object sha = entry[py::str("sha256")];
  const std::string want = PyUnicode_Check(sha.ptr()) ? text_of(sha) : std::string("(not a digest)");
  py::str size_text;
  if (!quiet) size_text = py::str("{:,}").format(entry[py::str("size")]);

  const std::string stream = bundle::entry_stream_name(i);
  const c::StreamRef* ref = b.file->find(stream);
  if (!ref) throw KeyError(stream);
  const uint64_t ceiling = backend_ceiling();
  std::string inner;
  {
    py::gil_scoped_release nogil;
    inner = b.file->read(*ref, ceiling);
  }
  const c::SplitIntegrity split = c::split_integrity(inner);
  if (split.core.size() >= 5 && split.core.substr(0, 4) == c::MAGIC &&
      static_cast<uint8_t>(split.core[4]) == c::BUNDLE_ID)
    raise_qz7(py::str("entry {!r} holds a bundle; bundles inside bundles are not extracted").format(name));
  if (split.digest && hex_of(*split.digest) != want)
    raise_qz7(py::str("entry {!r} failed manifest sha256").format(name));

  const std::string tmp_dir = temp_dir();
  std::optional<TempFile> container_file, member;
  {
    py::gil_scoped_release nogil;
    container_file.emplace(tmp_dir, "tmp", ".qz7");
    container_file->write(inner);
    container_file->close();
    std::string().swap(inner);
    member.emplace(place.folder, ".qz7-", ".part");
    ::fchmod(member->fd(), 0666 & ~current_umask());  // what a new file would get
    member->close();
  }
  py::object target = py::cast(EntryPath{display, fs_str(member->path())});
  py::module_::import("qz7").attr("decompress")(fs_str(container_file->path()), target);
  container_file.reset();

  FileDigest got;
  {
    py::gil_scoped_release nogil;
    got = sha256_of_file(member->path());
  }
  const std::string hex = digest_hex(got.digest);
  if (hex != want) raise_qz7(py::str("entry {!r} failed manifest sha256").format(name));

  const std::string dest = place.path();
  const auto [it, fresh] = written.try_emplace(dest, hex);
  if (!fresh && it->second != hex)
    print_err(text_of(py::str("warning: entry {!r} replaces an earlier entry of the same name").format(name)));
  it->second = hex;
  {
    py::gil_scoped_release nogil;
    member->rename_to(dest);
  }
  if (!quiet) print_out("  = " + text_of(name) + " (" + text_of(size_text) + " B, sha256 verified)");
  return display;
}

}  // namespace

py::list extract_opened(const OpenBundle& b, py::handle outdir, py::handle entry, std::optional<size_t> only,
                        bool quiet) {
  py::module_ os = py::module_::import("os");
  os.attr("makedirs")(outdir, py::arg("exist_ok") = true);
  const std::string root = realpath_of(fs_path(outdir));
  if (!PyList_Check(b.manifest.ptr()))
    throw TypeError(std::string("bundle manifest must be a list, not ") + Py_TYPE(b.manifest.ptr())->tp_name);
  py::list manifest = py::reinterpret_borrow<py::list>(b.manifest);
  py::list done;
  Written written;
  for (size_t i = 0; i < manifest.size(); ++i) {
    if (only && i != *only) continue;
    py::object e = manifest[i];
    py::object name = e[py::str("name")];
    if (!only && !entry.is_none()) {
      const int eq = PyObject_RichCompareBool(name.ptr(), entry.ptr(), Py_EQ);
      if (eq < 0) throw py::error_already_set();
      if (!eq) continue;
    }
    done.append(extract_member(b, i, e, name, outdir, root, quiet, written));
  }
  if (!entry.is_none() && done.empty()) {
    PyErr_SetObject(PyExc_KeyError, py::str("no entry named {!r}").format(entry).ptr());
    throw py::error_already_set();
  }
  return done;
}

py::list extract(py::handle path, py::handle outdir, py::handle entry, py::handle quiet) {
  const OpenBundle b = open_bundle(path);
  return extract_opened(b, outdir, entry, std::nullopt, truthy(quiet));
}

// Runs work with a new folder from tempfile.mkdtemp(**kw), removed afterwards with
// everything in it (shutil.rmtree, errors ignored) on every way out.
template <class F>
auto with_temp_folder(py::dict kw, F&& work) {
  py::object folder = py::module_::import("tempfile").attr("mkdtemp")(**kw);
  auto remove = [&] {
    py::module_::import("shutil").attr("rmtree")(folder, py::arg("ignore_errors") = true);
  };
  try {
    auto result = work(folder);
    remove();
    return result;
  } catch (...) {
    try {
      remove();
    } catch (py::error_already_set&) {
      // the error already on its way out is the one to report
    }
    throw;
  }
}

py::tuple verify(py::handle path) {
  py::dict kw;
  kw["prefix"] = "qz7b";
  return with_temp_folder(kw, [&](py::handle scratch) {
    const OpenBundle b = open_bundle(path);
    const size_t n = py::len(b.manifest);
    extract_opened(b, scratch, py::none(), std::nullopt, true);
    return py::make_tuple(true, py::str(std::to_string(n) + " entries byte-exact"));
  });
}

py::list subset(py::handle in_path, py::handle out_path, py::handle sel, py::handle quiet) {
  const OpenBundle b = open_bundle(in_path);
  if (!PyList_Check(b.manifest.ptr()))
    throw TypeError(std::string("bundle manifest must be a list, not ") + Py_TYPE(b.manifest.ptr())->tp_name);
  std::vector<py::object> names;
  for (py::handle e : py::reinterpret_borrow<py::list>(b.manifest)) names.push_back(e[py::str("name")]);
  const Py_ssize_t n = static_cast<Py_ssize_t>(names.size());

  // Every selector resolves to one position before anything is made on disk.
  std::vector<size_t> positions;
  std::vector<py::object> chosen;
  py::list resolved;
  for (py::handle s : py::list(py::reinterpret_borrow<py::object>(sel))) {
    Py_ssize_t at = -1;
    if (PyLong_Check(s.ptr())) {
      Py_ssize_t i = PyNumber_AsSsize_t(s.ptr(), PyExc_IndexError);
      if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
      if (i < 0) i += n;
      if (i < 0 || i >= n) throw IndexError("bundle entry index out of range");
      at = i;
      resolved.append(names[static_cast<size_t>(i)]);
    } else if (PyUnicode_Check(s.ptr())) {
      for (Py_ssize_t j = n - 1; j >= 0 && at < 0; --j) {
        const int eq = PyObject_RichCompareBool(names[static_cast<size_t>(j)].ptr(), s.ptr(), Py_EQ);
        if (eq < 0) throw py::error_already_set();
        if (eq) at = j;
      }
      if (at < 0) {
        PyErr_SetObject(PyExc_KeyError, py::str("no entry named {!r}").format(s).ptr());
        throw py::error_already_set();
      }
      resolved.append(s);
    } else {
      throw TypeError(std::string("subset selectors are entry positions (int) or names (str), not ") +
                      Py_TYPE(s.ptr())->tp_name);
    }
    positions.push_back(static_cast<size_t>(at));
    chosen.push_back(names[static_cast<size_t>(at)]);
  }

  with_temp_folder(py::dict(), [&](py::handle scratch) {
    // Each selected entry in a folder of its own, so equal names never meet.
    py::object join = py::module_::import("os").attr("path").attr("join");
    py::list paths;
    for (size_t k = 0; k < positions.size(); ++k) {
      py::list got = extract_opened(b, join(scratch, py::str(std::to_string(k))), py::none(), positions[k], true);
      paths.append(got[0]);
    }
    create(out_path, paths, quiet, &chosen);
    return 0;
  });
  return resolved;
}

void bind_entry_path_class(py::module_& m) {
  py::class_<EntryPath>(m, "_EntryPath", "A destination being written through a temporary file beside it.")
      .def("__fspath__", [](const EntryPath& p) { return p.path; })
      .def("__str__", [](const EntryPath& p) { return py::str(p.display); })
      .def("__repr__", [](const EntryPath& p) { return py::repr(p.display); });
}

}  // namespace qz7::py
