// Module qz7_arrow's functions: every one made from the table that
// qz7_duckdb.read_qz7 decodes (looked up as this module's read_qz7 at each call).
#pragma once

#include <pybind11/pybind11.h>

namespace qz7::py::arrow {

namespace py = pybind11;

// to_arrow(path, columns=None, where=None, names=None, types=None, with_stats=False):
// the table of read_qz7, or (table, stats) when with_stats is true by truth testing.
// A table that read_qz7 would not read whole within the memory budget is made of the
// record batches of qz7_duckdb._TableStream, a run of row groups each (the same schema
// and values), when the table fits; else a MemoryError naming its size and the budget,
// before any block is decoded.
py::object to_arrow(py::handle path, py::handle columns, py::handle where, py::handle names, py::handle types,
                    py::handle with_stats);

// to_pandas(path, **opts): to_arrow(path, **opts).to_pandas(). A table that read_qz7
// would not read whole beside the dataframe within the memory budget is made of the
// runs of row groups when it and the dataframe fit; else a MemoryError naming its size
// and the budget, before any block is decoded.
py::object to_pandas(py::handle path, py::kwargs opts);

// to_polars(path, **opts): loads polars first (its ImportError comes before the
// archive is read), then polars.from_arrow(to_arrow(path, **opts)); a large table as
// for to_pandas.
py::object to_polars(py::handle path, py::kwargs opts);

// Defines the module-private iterator class _Batches on m.
void bind_batches(py::module_& m);

// batches(path, max_chunksize=65536, **opts): an iterator that only holds its
// arguments (opts copied) until the first next(), which decodes the whole table with
// to_arrow and splits it with to_batches(max_chunksize=...); the batches then come
// one by one. An error of the first next() ends the iterator.
py::object batches(py::handle path, py::handle max_chunksize, py::kwargs opts);

// write_ipc(path, out_path, **opts): the table of to_arrow(path, **opts) as one Arrow
// IPC stream (schema, batches, end-of-stream marker) in out_path; returns its size.
// The stream goes to a temporary file beside out_path, renamed over it once complete:
// a failure (the decode, a pair from with_stats, the write) leaves an existing file as
// it was. An out_path naming the archive itself is a ValueError before anything is
// read. A table that read_qz7 would not read whole within the memory budget is written
// a run of row groups at a time (a record batch each, the same schema and values), or
// refused with a MemoryError naming its size and the budget when not even a run fits.
py::object write_ipc(py::handle path, py::handle out_path, py::kwargs opts);

// write_feather(path, out_path, **opts): the same through pyarrow.feather's
// write_feather with its defaults; a large table written a run at a time as the Arrow
// IPC file format that Feather is, lz4-compressed where the library has it.
py::object write_feather(py::handle path, py::handle out_path, py::kwargs opts);

// main(argv=None): the command line (argparse; argv None: sys.argv[1:]):
// QZ7 [--to ipc|feather|pandas|polars] [--out OUT] [--columns [NAME ...]]. ipc and
// feather print "wrote N bytes -> OUT" (OUT: --out when not empty, else QZ7 + ".arrow"
// or ".feather"); pandas (the default) and polars print the dataframe. Returns 0;
// argument errors exit 2 through the parser.
int arrow_main(py::handle argv);

}  // namespace qz7::py::arrow
