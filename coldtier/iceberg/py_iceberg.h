// Module iceberg_front's parts, between the binding file and the plain C++ libraries.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace qz7::py::iceberg {

namespace py = pybind11;

// RangeNotSatisfiable (base Exception) and parse_byte_range(rng, total).
void bind_byte_range(py::module_& m);

// ColdTierGateway(root, host="127.0.0.1", port=0, cache_dir=None, max_cache_mb=2048).
//
// _materialize(key) stats the key's source first (the archive root/key.qz7, else the
// plain file root/key: regular files inside the real root only) and serves nothing but
// bytes made from that very source: the cache file of a source is named by the SHA-1 of
// the real root, the key, the kind, inode, size and modification time. The memory cache
// (an OrderedDict under _lock, which is held only with the GIL and never across I/O),
// then the disk cache, then materialisation (an archive's Parquet file made by
// convert_apart into a temporary file of its own, a row group at a time, the same bytes
// at any room; or the plain file's bytes) published through a temporary file of its
// own. A table whose Parquet file cannot be made in the room a process has, tried again
// alone with all the room and once the memory cache gave way, raises
// iceberg_front.NoRoom (an OSError naming what the table needs and the limit), which
// the service answers 507 for good; one whose conversion process ended without an
// answer (killed, crashed) is made again in a new process, twice at most, then raises
// MemoryError (503, ask again). An archive whose records are not all rows of its table
// raises iceberg_front.NoTable (a ValueError naming them), answered 409. Where the
// cache's disk has no room for a Parquet file, cached files not being read give way,
// the least recently used first, and it is made again; where none is left to give up,
// DiskFull (an OSError of ENOSPC, answered 503 with Retry-After) while room held there
// may come back, else NoRoom naming the room it takes and the room there is. Concurrent
// misses of one source share one materialisation (the waiters count as hits, and take
// its error when it fails); at most one per CPU runs at once in the process, and no
// more than the room the process has holds beside it (convert_apart), the others
// waiting their turn. The cache directory (default <temp dir>/qz7_coldtier_
// cache-<uid>, made 0700) is refused with PermissionError when another user owns it or
// group or others may write it.
//
// start() serves GET and HEAD of keys (paths relative to the root) through the system's
// HTTP frame (framework/http: HTTP/1.0, no log, no error reports); stop() ends it and
// calls off the files being made, removing their staged files
// (DiskCache::call_off_staging).
void bind_gateway(py::module_& m);

// How a conversion of an archive to its Parquet file in a process of its own ended:
// done; out of memory (why: what it needs in all, the gateway's part and the
// conversion's, against the limit that bounds them, and what the conversion said); lost
// (the process ended without an answer: a signal, the out-of-memory killer, a crash;
// why: how it ended); or failed (kind "qz7", "value", "os" or "error": the class of its
// error; why: its reason; kind "space" when the file system had no room for what it
// wrote). fresh: the process had converted nothing before (what it maps is what this
// table took); whole: it had all the room there was.
struct Conversion {
  enum class End { done, no_memory, lost, failed };
  End end = End::done;
  std::string kind, why;
  bool fresh = false;
  bool whole = false;  // given all the room there was
};

// Writes the Parquet file of the archive at the path archive to the file open as
// out_fd (parquet_bridge._write_parquet) in a conversion process of the interpreter
// that runs this one, which maps what the conversion takes and whose failures, a crash
// included, are its own; it ends when this process ends. The conversions share the room
// this process has (the least of what its address-space limit, its memory budget and
// its control group's limit leave beside what it holds itself): each converts under a
// share of it as its address-space limit, and waits until its share is free, idle
// processes giving theirs up first; alone (the caller holds every slot): all the room
// there is. The process is one that has converted tables before and waits for more (a
// few seconds at most), unless fresh or alone or none does: then a new one. Waits for
// the room and for its answer a moment at a time (without the GIL), looking for a stop
// between (check_interrupt): the work called off, the process is killed and Cancelled
// thrown. Errors starting it (OSError) pass through. REQUIRES: the GIL.
Conversion convert_apart(py::handle archive, int out_fd, bool fresh, bool alone);
// Raises the Python error of a failed conversion: qz7.QZ7Error, ValueError, OSError
// or RuntimeError with its reason.
[[noreturn]] void raise_failed(const Conversion& c);

// The room the conversion processes hold now, idle or converting: the part of this
// process's room that is theirs.
uint64_t conversions_held();

// Ends (and waits for) the conversion processes that have waited too long for a table
// to be taken again. (Those idle that long are ended, and every one that ends is waited
// for, by a thread of their own as well.)
void end_idle_conversions();

// _parquet_worker(sock): the work of a conversion process: tables taken one at a time
// from the socket sock and answered there, each under the share of the room it comes
// with as the process's address-space limit, until the server closes it or none comes
// for a few seconds; returns the exit status (0; 3 after running out of memory). Ends
// the process when its standard input ends.
int parquet_worker(int sock);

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
