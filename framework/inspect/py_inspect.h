// The inspection commands and the URL ingest of module qz7, on Python objects.
//
// Every command prints through sys.stdout / sys.stderr and ends the process, where
// it must, by raising SystemExit with its status; clean-up (temporary files, the
// open response) happens on every way out, that request included.
#pragma once

#include <pybind11/pybind11.h>

namespace qz7::py {

namespace py = pybind11;

// verify: encodes input_path with the codec of domain, packs every stream as xz at
// preset, unpacks, decodes with a fresh codec and compares. Prints the summary line
// (and the first difference); returns True, or raises SystemExit(2) on a difference.
// make_codec, pack and unpack are looked up in module qz7 at every call.
py::object verify(py::handle domain, py::handle input_path, py::handle template_csv, py::handle preset,
                  py::handle max_lines, py::handle delimiter, py::handle quote_aware);

// bench: the same round trip (AssertionError "QZ-7 not lossless -- aborting bench" on
// a difference), then the size table against gzip -9, bzip2 -9, xz -9 and, when their
// modules import, zstd -19 and brotli q11. An empty input shows n/a as its ratios.
py::object bench(py::handle domain, py::handle input_path, py::handle template_csv, py::handle preset,
                 py::handle max_lines, py::handle delimiter, py::handle quote_aware);

// info: the report on one file from its head and tail only (and, for the queryable
// codecs, its directory and small streams, never its column blocks). A file that is
// not a container: one line on stderr and SystemExit(2). The report names the file
// shown (None: path), the path given where path is the copy of a stream.
void cli_info(py::handle path, py::handle shown);

// The schema of a queryable container (codec 7 or 8) as the in-memory reader's
// QZ7Reader(path).schema gives it, with the reader's checks and errors, read by the
// reader module (qz7reader._schema_of_file, looked up at every call) from the stream
// directory and the small streams only: the stored column blocks are never read.
py::dict queryable_schema(py::handle path);

// integrity: rebuilds the file into a temporary file, hashes it in pieces and
// compares with the trailer. SystemExit(1) without a trailer, SystemExit(2) for a
// file that cannot be decoded or whose digest differs. The report names the file
// shown (None: path).
void cli_integrity(py::handle path, py::handle shown);

// fetch: downloads url (http and https only, redirects too, certificates checked)
// into a verified container at output; 0 when written, 1 after the one error line
// when the URL cannot be opened.
py::int_ cli_fetch(py::handle url, py::handle output, py::handle domain, py::handle preset, py::handle chunk_lines,
                   py::handle delim, py::handle backend, py::handle force_buffer);

// The codec of a download from its URL path and the response's Content-Type, or None.
py::object infer_fetch_domain(py::handle url, py::handle resp);

// Binds _FetchBody, the line iterator over a response body that fetch hands to
// compress_stream.
void bind_fetch_body(py::module_& m);

}  // namespace qz7::py
