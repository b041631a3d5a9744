// Module qz7_page on Python objects: the page build, the header test, the document
// and bundle extractors and the command line.
//
// Module qz7 (detect_family, compress, qz7_codec_id) and module qz7_bundle are looked
// up when a page is built, never when qz7_page loads, so a replaced function is the
// one used; so are HERE and SITE of this module. Temporary files are the run's own in
// tempfile's folder (framework/pybridge/scratch_path.h) and are removed on every way
// out, the end of the process that the verification gate or a stop asks for
// (SystemExit) included. Byte work
// (copies, base64, the page write) runs in C++ without the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "framework/pybridge/scratch_path.h"

namespace qz7::py {

namespace py = pybind11;

// An extracted table: the temporary tab-separated file and its column names.
struct ExtractedTable {
  ScratchPath path;
  py::list cols;
};

// _is_number: float(s) succeeds; ValueError and TypeError give false, any other error
// passes.
bool is_number(py::handle s);

// _sniff_header: the labels of the first line, or None.
py::object sniff_header(py::handle path, py::handle delim);

// clean: str(s) with every TAB, CR and LF as one space.
py::str clean(py::handle s);

// _extract_document and _extract_bundle_documents, the table owned by the caller.
ExtractedTable extract_document(py::handle src);
ExtractedTable extract_bundle_documents(py::handle bundle_path);

// build: the page build result {archive_bytes, html_bytes, name, cols}.
py::dict build(py::handle src, py::handle out_html, py::handle title, py::handle subtitle);

// The command line's usage text.
extern const std::string_view kPageUsage;

// main(argv=None): the command line; None when the page is written.
py::object main(py::handle argv);

// Shared by the binding files.
// os.fsdecode(path): a str for a str, bytes or os.PathLike path (TypeError otherwise).
py::str path_text(py::handle path);
// The UTF-8 bytes of a str, strictly (UnicodeEncodeError for lone surrogates).
std::string utf8_of(py::handle text);
// bool(value), the interpreter's error when it has none.
bool truthy(py::handle value);
// Raises RuntimeError(message).
[[noreturn]] void raise_runtime(py::handle message);

}  // namespace qz7::py
