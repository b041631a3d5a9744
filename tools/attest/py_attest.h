// Module qz7_attest on Python objects: the attestation of an appendable table, the
// RFC 3161 time-stamp request, the HTML report and the command line.
//
// AppendableTable (module qz7_table) is imported when attest is called and decompress
// (module qz7) when the bytes layer runs; TSA_URL, attest, render and
// rfc3161_timestamp are looked up on this module when they are used, so a replaced
// one is the one used. Hashing, trailer reads and the token write run without the GIL.
#pragma once

#include <pybind11/pybind11.h>

namespace qz7::py {

namespace py = pybind11;

namespace attest {

// attest: the attestation result {dir, at, segments, rows, events, checks, root_hash,
// verdict}. FileNotFoundError, before the table is opened, when table_dir holds no
// manifest file (nothing is created). It reads one version of the table under a
// reader's pin, as a scan does, and never holds a writer's turn. The contents layer
// also fails segment files in the folder that no segment record or pending deletion
// names; the history layer also replays the events to the segment
// list they imply and fails, naming the records, when the manifest's "segments"
// differs from it (records dropped, added, repeated, reordered or given another
// digest). With deep, the bytes layer decodes every segment and fails, naming them,
// the segments whose decode does not hold as many lines as their record's "rows".
py::dict attest(py::handle table_dir, py::handle deep);

// _build_tsq: the 59-byte request for a 32-byte digest; AssertionError for any other
// length.
py::bytes build_tsq(py::handle digest32);

// rfc3161_timestamp: (granted, size) of the authority's reply for a hex digest, the
// reply saved to out_path. tsa None means this module's TSA_URL.
py::tuple rfc3161_timestamp(py::handle root_hash_hex, py::handle out_path, py::handle tsa);

// render: the attestation report page.
void render(py::handle r, py::handle path);

// main(argv=None): the command line; 0 when the verdict is true, else 1.
int main(py::handle argv);

}  // namespace attest
}  // namespace qz7::py
