// Detection and automatic codec selection as module qz7 offers them.
#pragma once

#include <pybind11/pybind11.h>

namespace qz7::py {

namespace py = pybind11;

// The first n bytes of a file (all of it when n is None or negative, or the file is
// shorter). File errors pass through as the interpreter's OSError subclasses.
py::bytes read_head(py::handle path, py::handle n);
py::object detect_delim(py::handle sample_text);
bool looks_like_json(py::handle stripped);
// (family, delimiter or None) from the first 64 KiB of the file.
py::tuple detect_family(py::handle path);
// Path of a new trial slice (trial_slice.h: ".qz7tmp.<pid>.XXXXXX.qz7autosel", in
// tempfile.gettempdir()) holding the newline-aligned head slice of at most cap bytes;
// it stays locked until the caller removes it (or the process ends). The slices that
// runs which are gone left there are removed first.
py::str newline_slice_to_tmp(py::handle path, py::handle cap);
// Estimated container size of the file under one candidate codec (xz preset 6,
// the smaller of the structured and the RAW container), or None when the trial
// fails with any Exception; SystemExit and KeyboardInterrupt pass through.
py::object trial_size(py::handle domain, py::handle path, py::handle delimiter);
// (domain, delimiter or None): with optimize "query", the queryable codec of a file that
// is a table (table_shape.h: queryable_table, with its delimiter); otherwise the
// family's codec, or the smallest trial, whose slice is removed on every way out. The first call of a process removes the slices that runs
// which are gone left in the temporary folder. While
// qz7._trial_size is the module's own function and more than one thread is allowed
// (QZ7_THREADS), the trials run side by side with the same sizes; otherwise they
// call qz7._trial_size one by one. An input that can be read only once is read from
// the copy that a caller holds (py_spool.h), or from one of the call's own.
py::tuple auto_select(py::handle path, py::handle optimize);
// auto_select for compress --stream: among the codecs that --stream takes alone
// (candidates.h), so that it never chooses one that --stream refuses.
py::tuple auto_select_for_stream(py::handle path, py::handle optimize);
// Remembers the module's own _trial_size (called once, when qz7 loads).
void remember_own_trial_size(py::handle fn);

}  // namespace qz7::py
