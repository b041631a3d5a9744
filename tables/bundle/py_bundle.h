// Module qz7_bundle on Python objects: create, _open, list_entries, extract, subset,
// verify and the command line.
//
// The work on bytes (directory walk, payload reads, hashing, writing) runs in C++
// without the GIL; the choices that belong to module qz7 (auto_select, compress,
// decompress) are looked up on it at every call, so a replaced function is the one
// used. Manifests are read and written by the interpreter's json module.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <vector>

#include "tables/bundle/bundle_format.h"

namespace qz7::py {

namespace py = pybind11;

// An open bundle: its manifest as the json module decoded it, and the file, indexed.
struct OpenBundle {
  py::object manifest;
  std::shared_ptr<const bundle::BundleFile> file;
};

// Opens path: QZ7Error "<repr(path)> is not a QZ-7 bundle" for a file that is not
// one; the directory errors (QZ7Error, ValueError, UnicodeDecodeError); KeyError
// 'manifest' without a manifest stream; UnicodeDecodeError or json's error for a
// manifest that is not UTF-8 JSON.
OpenBundle open_bundle(py::handle path);

// _open: (manifest, streams), streams a read-only mapping from stream name to payload
// bytes that reads each payload from the file when it is asked for.
py::tuple open(py::handle path);
py::object list_entries(py::handle path);

// Extracts from an open bundle into outdir (created with its parents): every entry,
// those whose name equals entry (not None), or the one at position only. Returns the
// paths written, each once: entries of one name and the same bytes make one file.
// one_file_per_name (extraction for the user): an entry that would replace the bundle
// itself, or two different entries of one name, are refused with QZ7Error before
// anything is written; otherwise (scratch folders) a later entry replaces an earlier.
py::list extract_opened(const OpenBundle& b, py::handle outdir, py::handle entry, std::optional<size_t> only,
                        bool quiet, bool one_file_per_name);
py::list extract(py::handle path, py::handle outdir, py::handle entry, py::handle quiet);
py::tuple verify(py::handle path);

// create; names (one per input) replaces the entry-name rule, for subset. Inputs that
// would share an entry name are named relative to the deepest folder holding them
// all; names that still repeat (given_names included) are refused with QZ7Error
// before anything is compressed.
py::list create(py::handle out_path, py::handle inputs, py::handle quiet,
                const std::vector<py::object>* given_names = nullptr);

// QZ7Error "two selected entries are both named '<name>'" when a name repeats.
void refuse_repeated_names(const std::vector<py::object>& names);
py::list subset(py::handle in_path, py::handle out_path, py::handle sel, py::handle quiet);

py::object main(py::handle argv);

// The classes of the module: the lazy stream mapping and the destination path that
// extract hands to decompress.
void bind_classes(py::module_& m);

// Shared by the binding files.
[[noreturn]] void raise_qz7(const py::str& message);
bool truthy(py::handle obj);
// Hex digits of 32 digest bytes.
std::string hex_of(std::string_view digest_bytes);

}  // namespace qz7::py
