// The compression pipeline as module qz7 offers it: compress with the verification
// gate and the RAW fallback, decompress with the digest check, line chunking and the
// framed stream container.
//
// Every writer writes a temporary file beside its destination and renames it over the
// destination only when complete, and refuses an output that is its own input.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>

#include "framework/support/file_io.h"
#include "framework/support/progress.h"

namespace qz7::py {

namespace py = pybind11;

py::int_ compress(py::handle domain, py::handle input_path, py::handle output_path, py::handle preset,
                  py::handle template_csv, py::handle max_lines, py::handle delimiter, py::handle quote_aware,
                  py::handle backend, py::handle row_group, py::handle bloom, py::handle quiet,
                  py::handle keep_queryable, py::handle block_backend, py::handle header);

// Starts compress's RAW pass (the input compressed whole by backend at preset, its
// first max_lines lines when given) ahead of the call, when threads and memory allow,
// so that it runs while the caller still decides the domain; the next compress of the
// same input path, line limit, backend and preset takes it up, and the container is
// the same as without it. One pass is held at a time: starting another, or
// drop_raw_ahead, calls the one held off. The read of the input reports its bytes to
// reading, the pass to raw_pass (either may be nullptr). Whether a pass started.
// REQUIRES: the GIL.
bool start_raw_ahead(py::handle input_path, py::handle max_lines, py::handle backend, py::handle preset,
                     progress::Part* reading = nullptr, progress::Part* raw_pass = nullptr);
void drop_raw_ahead();

// Packs made ahead of compress while the automatic selection runs. They are wanted
// only while a RAW pass is held ahead for input_path, without a line limit: the
// selection then offers each candidate's stream set of the whole input, which is
// packed beside it at that pass's backend and preset, on a thread of its own when one
// is granted (else not at all). compress of the domain takes the pack up when its own
// stream set is the same, stream for stream; the container is the same as without
// it. keep_pack_ahead calls off the packs of every other domain; drop_raw_ahead every
// pack. REQUIRES: the GIL.
bool packs_ahead_wanted(py::handle input_path);
void offer_pack_ahead(py::handle domain, py::handle streams, py::handle stored);
void keep_pack_ahead(py::handle domain);

// The bounded-memory encode of the queryable codecs (encode_streaming), gated
// against the input read back whole; no RAW container. header as compress's (the
// queryable columnar codec's header decision; None lets the header rule decide).
py::int_ compress_queryable_streaming(py::handle domain, py::handle input_path, py::handle output_path,
                                      py::handle preset, py::handle delimiter, py::handle backend,
                                      py::handle row_group, py::handle header);

// quiet: no progress, bundle or integrity line is printed (a library caller's decode).
void decompress(py::handle input_path, py::handle output_path, bool quiet);

// _Progress, _ProgressPart and _progress_pause: the progress meter for the modules
// that run compression from outside module qz7 (py_progress.cpp).
void bind_progress(py::module_& m);

// Prints the integrity line for data already written to output_path; on a digest
// mismatch removes output_path and raises QZ7Error.
void verify_integrity(py::handle data, py::handle expected, py::handle output_path);

py::int_ compress_stream(py::handle domain, py::handle input_path, py::handle output_path, py::handle preset,
                         py::handle chunk_lines, py::handle delimiter, py::handle quote_aware, py::handle backend,
                         py::handle label);

// How compress runs the framed stream encode for an input over the memory budget.
struct StreamRun {
  bool quiet = false;         // no report lines
  bool keep_refused = true;   // false: a chunk that fails its check leaves nothing
                              // written (the refusal line and exit status 2 as compress's)
  std::string first_line;     // printed before the report when not empty
  // The frames learn across one another (xz backend only, else ignored): each frame is
  // primed by the one before it (its bytes, or its stream set when it is a directory
  // frame), and up to in_flight chunks are compressed side by side (framed.h).
  bool primed = false;
  unsigned in_flight = 2;
  uint64_t primed_dict_cap = 0;  // the primed encoders' largest dictionary (0: the preset's)
  // The one chunk in flight given both forms may compress its raw form beside its
  // directory (the memory plan holds a second encoder); else one after the other.
  bool raw_beside = false;
  // What each chunk in flight holds, as the memory plan counts it (0: not counted): the
  // chunks in flight are no more than the memory the system has available now holds,
  // one at the least. The bytes are the same however many go.
  uint64_t chunk_memory = 0;
};
py::int_ compress_stream_run(py::handle domain, py::handle input_path, py::handle output_path, py::handle preset,
                             py::handle chunk_lines, py::handle delimiter, py::handle quote_aware,
                             py::handle backend, py::handle label, const StreamRun& run);

// compress over an input whose in-memory encode would not fit the memory budget
// (memory_budget.h): the framed stream container for a domain that
// streams, else a RAW container written by a streaming encoder and gated by decoding it
// back against the input file; or, when not even that fits, QZ7Error naming the size
// and the budget before any work. nullopt when the input fits (compress goes on as
// always), is no regular file, or a line limit is given. Returns the size written.
std::optional<py::int_> compress_within_budget(py::handle domain, py::handle input_path, py::handle output_path,
                                               py::handle preset, py::handle max_lines, py::handle delimiter,
                                               py::handle quote_aware, py::handle backend, bool quiet,
                                               py::handle codec = py::none());
// compress of a line-oriented input (a domain that streams, the xz backend) in primed
// frames shaped to the budget in force, up to eight chunks side by side as the cores
// allow, even when the input would fit in memory: for a caller that waits on the work
// (a service's client), whose in-memory compress would keep one core busy with its
// largest stream. Quiet. nullopt (nothing written) when the input is no regular file,
// its domain does not stream, the backend is not xz, or not even one line a chunk fits.
std::optional<py::int_> compress_framed(py::handle domain, py::handle input_path, py::handle output_path,
                                        py::handle preset, py::handle delimiter, py::handle quote_aware,
                                        py::handle backend);
// How the bounded encode of a queryable codec is sized to the room the budget leaves:
// the cells of a row group (rows per group lowered for long lines), the lines kept
// whole and the row modes, the encode threads; need is the least room it runs in.
struct QueryableRoom {
  uint64_t group_bytes = 0, side_limit = 0, need = 0;
  int64_t workers = 1;
};
// The sizing for room and at most workers threads, or nullopt when not one thread fits.
std::optional<QueryableRoom> queryable_room(uint64_t room, int64_t workers);
// The least room queryable_room sizes one thread in.
uint64_t least_queryable_room();
// compress of a qcolumnar or qjson input over the budget (codec: the caller's codec of
// domain): the queryable container, its row groups written as the input is read and
// gated a row group at a time; QZ7Error before anything is written when the input cannot
// stay queryable. first_line (the path and why) is printed before the work.
py::int_ compress_queryable_bounded(py::handle domain, py::handle codec, py::handle input_path,
                                    py::handle output_path, int64_t preset, py::handle delimiter, py::handle backend,
                                    bool quiet, const std::string& first_line, const QueryableRoom& room);
// The room a bounded path is sized to: the budget less what the process holds besides
// the work, or less when the system lets the process claim less.
uint64_t bounded_room();
// decompress of a plain container of the queryable codecs (codec_id) in file, a row
// group at a time, when it is large against the budget; false (nothing done) otherwise.
bool decompress_queryable_file(const InputFile& file, int codec_id, py::handle input_path, py::handle output_path,
                               bool quiet);
// Whether compress of the file at path, of size bytes, runs in memory: the estimate of
// its peak (from its size and the cells its first MiB shows) fits the budget in force,
// less what the process holds besides the work.
bool fits_in_memory(const std::string& path, uint64_t size, int64_t backend, int64_t preset);

// A framed container without its trailer (expected None) was cut short: QZ7Error
// "truncated stream container: no integrity trailer", before anything is written.
void decompress_stream(py::handle blob, py::handle output_path, py::handle expected);
// The framed decode over a core held in C++ (quiet: no result or integrity line).
void decompress_stream_view(std::string_view core, py::handle output_path, py::object expected, bool quiet);
// The framed decode of a container file read one frame at a time, so memory is
// bounded by one frame: the frames end at core_end, where the trailer with digest
// begins (no digest: refused as above).
void decompress_stream_file(const InputFile& file, uint64_t core_end, const std::optional<std::string>& digest,
                            py::handle output_path, bool quiet);

// The end of every writer: flushes the file, runs pending signal handlers, then
// renames it over its destination. An interrupt (KeyboardInterrupt, or what a
// handler raises) propagates before the rename: the temporary file goes away with
// the AtomicFile and the destination is left as it was. REQUIRES: the GIL.
void commit_checked(AtomicFile& file);
// write_file_atomic with the same check before the rename.
void write_file_checked(const std::string& path, std::string_view data);

// _line_chunks(src, chunk_lines): a lazy iterator of chunks; _chunk_to_lines(chunk).
void bind_line_chunks(py::module_& m);
py::tuple chunk_to_lines(py::handle chunk);

// Raises QZ7Error when output names the same existing file as input.
void refuse_same_file(py::handle input_path, py::handle output_path);

}  // namespace qz7::py
