#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "framework/container/format.h"
#include "framework/container/integrity.h"
#include "framework/container/py_container.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/scratch_path.h"
#include "framework/pybridge/text.h"
#include "framework/support/file_io.h"
#include "framework/support/run_scratch.h"
#include "framework/support/sha256.h"
#include "tables/bundle/entry_paths.h"
#include "tables/bundle/py_bundle.h"

namespace qz7::py {

namespace c = qz7::container;

namespace {

// The output path extract hands to decompress: the file system sees the temporary
// file in a folder of the run beside the destination (__fspath__), the printed lines
// name the destination (__str__). So decompress reports where the entry goes while the
// entry is written elsewhere until it has passed every test.
struct EntryPath {
  py::object display;
  py::str path;
};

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

// What one extract call has done: the destinations written, with the digest each holds,
// and the folders it has cleared of what runs killed outright left there.
struct Extraction {
  std::unordered_map<std::string, std::string> written;
  std::unordered_set<std::string> swept;
};

// The path extract reports for an entry name: outdir joined with the name.
py::object display_path(py::handle outdir, py::handle name) {
  py::module_ os = py::module_::import("os");
  return os.attr("path").attr("join")(outdir, name.attr("replace")(py::str("/"), os.attr("sep")));
}

// Restores entry i, named name, described by e. Every test passes before the
// destination is touched: the manifest digest against the inner container's trailer,
// the decode and its own trailer test (decompress, into a file in a folder of the run
// beside the destination, run_scratch.h RunFolder, which a run killed outright leaves
// to the next extract into that folder), the digest of the bytes written; then a rename
// puts the file in place (a link there is replaced, never followed). A destination this
// call already wrote with the same bytes is not written again (None); with other bytes
// it is replaced, or refused (QZ7Error) when one_file_per_name, so no file is written
// twice.
py::object extract_member(const OpenBundle& b, size_t i, py::handle e, py::handle name, py::handle outdir,
                          const std::string& root, bool quiet, bool one_file_per_name, Extraction& done) {
  if (!PyUnicode_Check(name.ptr()))
    throw TypeError(std::string("bundle entry name must be str, not ") + Py_TYPE(name.ptr())->tp_name);
  py::object display = display_path(outdir, name);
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
  if (!ref) throw MissingStream(stream);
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
  const bool sweep = done.swept.insert(place.folder).second;
  std::optional<RunTempFile> container_file;
  std::optional<RunFolder> member_folder;
  std::string member;
  {
    py::gil_scoped_release nogil;
    container_file.emplace(tmp_dir, ".qz7");
    container_file->file().write(inner);
    container_file->close();
    std::string().swap(inner);
    if (sweep) remove_dead_run_scratch(place.folder);
    member_folder.emplace(place.folder);
    member = member_folder->path() + "/" + place.base;
  }
  py::object target = py::cast(EntryPath{display, fs_str(member)});
  py::module_::import("qz7").attr("decompress")(fs_str(container_file->path()), target);
  container_file.reset();

  FileDigest got;
  {
    py::gil_scoped_release nogil;
    got = sha256_of_file(member);
  }
  const std::string hex = digest_hex(got.digest);
  if (hex != want) raise_qz7(py::str("entry {!r} failed manifest sha256").format(name));

  const std::string dest = place.path();
  const auto [it, fresh] = done.written.try_emplace(dest, hex);
  if (!fresh) {
    if (it->second == hex) return py::none();
    if (one_file_per_name) raise_qz7(py::str("bundle holds two different entries named {!r}").format(name));
    it->second = hex;
  }
  {
    py::gil_scoped_release nogil;
    if (::rename(member.c_str(), dest.c_str()) != 0) throw SysError(errno, dest);
  }
  if (!quiet) print_out("  = " + text_of(name) + " (" + text_of(size_text) + " B, sha256 verified)");
  return display;
}

// Refuses, before anything is written, an extraction that would replace the bundle
// itself or write two different entries to one file: the selected entries' names and
// digests in manifest order.
void refuse_overwrites(const OpenBundle& b, const std::vector<std::pair<py::object, py::object>>& selected,
                       py::handle outdir, const std::string& root) {
  py::dict digests;  // name -> sha256 of its first entry
  for (const auto& [name, entry] : selected) {
    if (!PyUnicode_Check(name.ptr())) continue;  // refused when its turn comes
    PyObject* recorded = PyDict_Check(entry.ptr()) ? PyDict_GetItemString(entry.ptr(), "sha256") : nullptr;
    py::object sha = recorded ? py::reinterpret_borrow<py::object>(recorded) : py::none();
    if (digests.contains(name)) {
      const int eq = PyObject_RichCompareBool(digests[name].ptr(), sha.ptr(), Py_EQ);
      if (eq < 0) throw py::error_already_set();
      if (!eq) raise_qz7(py::str("bundle holds two different entries named {!r}").format(name));
      continue;
    }
    digests[name] = sha;
    const std::optional<std::string> bytes = name_bytes(name);
    if (bytes && bundle::is_safe_name(*bytes) && b.file->is_at(root + "/" + *bytes))
      raise_qz7(py::str("refusing to write the output over its own input: {}").format(display_path(outdir, name)));
  }
}

}  // namespace

py::list extract_opened(const OpenBundle& b, py::handle outdir, py::handle entry, std::optional<size_t> only,
                        bool quiet, bool one_file_per_name) {
  py::module_ os = py::module_::import("os");
  os.attr("makedirs")(outdir, py::arg("exist_ok") = true);
  const std::string root = realpath_of(fs_path(outdir));
  if (!PyList_Check(b.manifest.ptr()))
    throw TypeError(std::string("bundle manifest must be a list, not ") + Py_TYPE(b.manifest.ptr())->tp_name);
  py::list manifest = py::reinterpret_borrow<py::list>(b.manifest);
  std::vector<size_t> positions;
  std::vector<std::pair<py::object, py::object>> selected;  // (name, entry)
  for (size_t i = 0; i < manifest.size(); ++i) {
    if (only && i != *only) continue;
    py::object e = manifest[i];
    py::object name = e[py::str("name")];
    if (!only && !entry.is_none()) {
      const int eq = PyObject_RichCompareBool(name.ptr(), entry.ptr(), Py_EQ);
      if (eq < 0) throw py::error_already_set();
      if (!eq) continue;
    }
    positions.push_back(i);
    selected.emplace_back(name, e);
  }
  if (one_file_per_name) refuse_overwrites(b, selected, outdir, root);
  py::list done;
  Extraction extraction;
  for (size_t k = 0; k < positions.size(); ++k) {
    py::object got = extract_member(b, positions[k], selected[k].second, selected[k].first, outdir, root, quiet,
                                     one_file_per_name, extraction);
    if (!got.is_none()) done.append(got);
  }
  if (!entry.is_none() && done.empty()) {
    PyErr_SetObject(PyExc_KeyError, py::str("no entry named {!r}").format(entry).ptr());
    throw py::error_already_set();
  }
  return done;
}

py::list extract(py::handle path, py::handle outdir, py::handle entry, py::handle quiet) {
  const OpenBundle b = open_bundle(path);
  return extract_opened(b, outdir, entry, std::nullopt, truthy(quiet), true);
}

py::tuple verify(py::handle path) {
  // Restored into a folder of the run, removed with everything in it on every way out.
  const ScratchPath scratch = ScratchPath::folder();
  const OpenBundle b = open_bundle(path);
  const size_t n = py::len(b.manifest);
  extract_opened(b, scratch.str(), py::none(), std::nullopt, true, false);
  return py::make_tuple(true, py::str(std::to_string(n) + " entries byte-exact"));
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
  refuse_repeated_names(chosen);

  // Each selected entry in a folder of its own inside a folder of the run, so equal
  // names never meet; all of it removed on every way out.
  const ScratchPath scratch = ScratchPath::folder();
  py::object join = py::module_::import("os").attr("path").attr("join");
  py::list paths;
  for (size_t k = 0; k < positions.size(); ++k) {
    py::list got =
        extract_opened(b, join(scratch.str(), py::str(std::to_string(k))), py::none(), positions[k], true, false);
    paths.append(got[0]);
  }
  create(out_path, paths, quiet, &chosen);
  return resolved;
}

void bind_entry_path_class(py::module_& m) {
  py::class_<EntryPath>(m, "_EntryPath", "A destination being written through a temporary file beside it.")
      .def("__fspath__", [](const EntryPath& p) { return p.path; })
      .def("__str__", [](const EntryPath& p) { return py::str(p.display); })
      .def("__repr__", [](const EntryPath& p) { return py::repr(p.display); });
}

}  // namespace qz7::py
