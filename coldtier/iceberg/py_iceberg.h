// Module iceberg_front's parts, between the binding file and the plain C++ libraries.
#pragma once

#include <pybind11/pybind11.h>

namespace qz7::py::iceberg {

namespace py = pybind11;

// RangeNotSatisfiable (base Exception) and parse_byte_range(rng, total).
void bind_byte_range(py::module_& m);

// ColdTierGateway(root, host="127.0.0.1", port=0, cache_dir=None, max_cache_mb=2048).
//
// _materialize(key) stats the key's source first (the archive root/key.qz7, else the
// plain file root/key: regular files inside the real root only) and serves nothing
// but bytes made from that very source: the cache file of a source is named by the
// SHA-1 of the real root, the key, the kind, inode, size and modification time. The
// memory cache (an OrderedDict under _lock, which is held only with the GIL and never
// across I/O), then the disk cache, then materialisation (parquet_bridge._write_parquet
// into a temporary file of its own: a table larger than the room a run of row groups at
// a time; or the plain file's bytes) published through a temporary file of its own. A
// table whose Parquet file cannot be made in the room the process has, once the memory
// cache gave way and while nothing else holds room, raises iceberg_front.NoRoom (an
// OSError naming the table's size and the limit), which the service answers 507 for
// good. Concurrent misses of one source share one materialisation
// (the waiters count as hits, and take its error when it fails); at most one per CPU
// runs at once in the process. The cache directory (default <temp dir>/qz7_coldtier_
// cache-<uid>, made 0700) is refused with PermissionError when another user owns it or
// group or others may write it.
//
// start() serves GET and HEAD of keys (paths relative to the root) through the system's HTTP frame
// (framework/http: HTTP/1.0, no log, no error reports); stop() ends it and calls off
// the files being made, removing their staged files (DiskCache::call_off_staging).
void bind_gateway(py::module_& m);

// tier_dir_to_qz7(root, row_group=None) -> {files, parquet_bytes, qz7_bytes, ratio}.
// Tiers the regular "*.parquet" files in root and every folder below it (names
// beginning with a dot and links to folders left alone; the gateway serves each under
// its path relative to root), each through the verified conversion: a file whose archive does not read back equal
// keeps its Parquet file and gets no archive ("  !! VERIFY FAILED, not tiering: <path>"
// on standard output); a verified one is deleted once its archive is in place.
py::dict tier_dir(py::handle root, py::handle row_group);

// main(argv=None): the command line "iceberg_front" (serve, tier).
void run_main(py::module_& m, py::handle argv);

}  // namespace qz7::py::iceberg
