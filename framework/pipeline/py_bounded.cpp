// compress over inputs whose in-memory encode would not fit the memory budget: the
// framed stream container, or a RAW container made and gated a piece at a time.
#include <lzma.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "framework/container/backend.h"
#include "framework/container/format.h"
#include "framework/container/integrity.h"
#include "framework/container/py_container.h"
#include "framework/pipeline/py_pipeline.h"
#include "framework/pipeline/primed.h"
#include "framework/pipeline/py_report.h"
#include "framework/pipeline/raw_stream.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/ints.h"
#include "framework/pybridge/memory_text.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/objects.h"
#include "framework/pybridge/terminal_progress.h"
#include "framework/pybridge/text.h"
#include "framework/support/file_io.h"
#include "framework/support/format.h"
#include "framework/support/memory.h"
#include "framework/support/memory_budget.h"
#include "framework/support/progress.h"
#include "framework/support/sha256.h"
#include "framework/support/xz.h"
#include "framework/support/threads.h"

namespace qz7::py {

namespace c = qz7::container;

namespace {

// The in-memory compress holds the input, the stream set, the packed directory, the
// decoded copy, the RAW payload and the container at once: about this many times the
// input at its peak (9 to 12 times on generated logs and tables), besides its encoder.
constexpr uint64_t IN_MEMORY_PER_BYTE = 12;
// Besides, what a codec holds for each cell (a field of a table, a value of a record, a
// line) beyond one cell in CELL_SPAN bytes, which the figure per byte covers: a table
// of one-digit columns holds about 38 times its size in memory, one of ordinary columns
// (a cell in about 8 bytes) about 23 times, both with their encoder (measured).
constexpr uint64_t CELL_COST = 48;
constexpr uint64_t CELL_SPAN = 8;
// One chunk of the framed encode: the chunk, its text lines, its stream set, the
// packed directory and the decoded copy, per byte and per line (each line is a text
// object of its own while the codec encodes it).
// (about 2.6 times a chunk of a generated log, measured: the figures leave room for
// codecs that hold more).
constexpr uint64_t CHUNK_PER_BYTE = 5;
constexpr uint64_t CHUNK_PER_LINE = 64;
// What the bounded paths hold besides their encoder, the gate's decoder and the
// chunks: the read and write buffers, the allocator's slack.
constexpr uint64_t BOUNDED_MARGIN = uint64_t{16} << 20;
// The least room the framed encode's chunks are given.
constexpr uint64_t LEAST_CHUNK_ROOM = uint64_t{8} << 20;
// The framed encode's default chunk, in lines.
constexpr uint64_t DEFAULT_CHUNK_LINES = 500000;
// Input read per step of the RAW path.
constexpr size_t PIECE = size_t{256} << 10;

// What the process holds besides the work, counted first against the budget.
constexpr uint64_t PROCESS_BASE = PROGRAM_RESERVE;

uint64_t saturating_mul(uint64_t a, uint64_t b) { return b && a > UINT64_MAX / b ? UINT64_MAX : a * b; }
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The room the budget leaves a compression: the budget less PROCESS_BASE, or less when
// a hard limit (an address-space limit, a control group) lets the process claim less
// than that. Under the budget alone it is fixed by the budget, not by what the process
// happens to hold, and never by the memory other programs use: an input, a budget and
// the hard limits give the same path and the same bytes.
uint64_t work_room() {
  const uint64_t budget = memory_budget();
  return std::min(budget > PROCESS_BASE ? budget - PROCESS_BASE : 0, hard_headroom());
}

// The memory of the encoder at preset fitted to input_bytes and of the gate's decoder
// of its output.
uint64_t coder_memory(int64_t backend, int64_t preset, uint64_t input_bytes) {
  uint64_t decoder = 0;
  if (backend != c::B_STORED && backend != c::B_ZSTD && preset >= 0 && preset <= UINT32_MAX) {
    lzma_options_lzma options;
    if (!lzma_lzma_preset(&options, static_cast<uint32_t>(preset))) {
      options.dict_size = xz_fitted_dict(options.dict_size, input_bytes);
      const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
      decoder = lzma_raw_decoder_memusage(filters);
      if (decoder == UINT64_MAX) decoder = 0;
    }
  }
  return c::encoder_reserve(backend, preset, input_bytes) + decoder;
}

// The preset at or below preset (its level lowered, its flags kept) whose coders,
// fitted to input_bytes, fit room, or nullopt. Only xz coders grow with the preset
// enough to matter.
std::optional<int64_t> preset_within(int64_t backend, int64_t preset, uint64_t input_bytes, uint64_t room) {
  if (backend == c::B_STORED || backend == c::B_ZSTD) {
    if (coder_memory(backend, preset, input_bytes) <= room) return preset;
    return std::nullopt;
  }
  const int64_t flags = preset & ~static_cast<int64_t>(LZMA_PRESET_LEVEL_MASK);
  for (int64_t level = preset & LZMA_PRESET_LEVEL_MASK; level >= 0; --level) {
    const uint64_t need = coder_memory(backend, flags | level, input_bytes);
    if (need && need <= room) return flags | level;
  }
  return std::nullopt;
}

// What a file's first MiB says of the whole: the mean length of its lines, and the
// cells a line holds (1 + the commonest of the field separators ',', tab, ';' and '|'
// a line; 1 for text without them).
struct Shape {
  uint64_t mean_line = 1;
  uint64_t cells_per_line = 1;
};

Shape shape_of(const std::string& path) {
  const std::string head = read_file_prefix(path, size_t{1} << 20);
  const uint64_t lines = std::max<uint64_t>(1, static_cast<uint64_t>(std::count(head.begin(), head.end(), '\n')));
  uint64_t separators = 0;
  for (char sep : {',', '\t', ';', '|'})
    separators = std::max<uint64_t>(separators, static_cast<uint64_t>(std::count(head.begin(), head.end(), sep)));
  Shape shape;
  shape.mean_line = std::max<uint64_t>(1, head.size() / lines);
  shape.cells_per_line = 1 + separators / lines;
  return shape;
}

// What a codec holds for the cells of bytes of input of this shape beyond what the
// figure per byte covers.
uint64_t cells_cost(uint64_t bytes, const Shape& shape) {
  const uint64_t lines = bytes / shape.mean_line + 1;
  const uint64_t cells = saturating_mul(lines, shape.cells_per_line), covered = bytes / CELL_SPAN;
  return cells > covered ? saturating_mul(cells - covered, CELL_COST) : 0;
}

// The in-memory compress's peak for a file of size bytes of this shape, its encoder
// included.
uint64_t in_memory_need(uint64_t size, const Shape& shape, int64_t backend, int64_t preset) {
  return saturating_add(saturating_add(saturating_mul(size, IN_MEMORY_PER_BYTE), cells_cost(size, shape)),
                        c::encoder_memory(backend, preset, size));
}

// The lines per chunk that keep the chunks held at once (two while the next one is
// encoded beside the one written) within room. Two are counted however many threads
// run, so that the threads never change the chunks.
uint64_t chunk_lines_within(uint64_t room, const Shape& shape) {
  const uint64_t held = 2;
  const uint64_t per_line = saturating_add(saturating_mul(shape.mean_line, CHUNK_PER_BYTE) + CHUNK_PER_LINE,
                                           cells_cost(shape.mean_line, shape) );
  return std::clamp<uint64_t>(room / held / std::max<uint64_t>(1, per_line), 1, DEFAULT_CHUNK_LINES);
}

// How the budget's reserve for the program itself reads in a report.
std::string reserve_text() { return "counting " + budget_text(PROCESS_BASE) + " for the program itself"; }

// The primed frames' shape: the chunks compressed side by side and their lines, fixed
// by the budget alone (not by the threads), so that an input and a budget give the same
// bytes however many threads run. Each chunk in flight holds itself (CHUNK_PER_BYTE,
// CHUNK_PER_LINE), one primed encoder over its own bytes and the chunk before, and both
// forms' output; the chunk before is held, with its stream set, as the history of the
// next. The one chunk in flight given both forms compresses them side by side when the
// plan holds a second encoder (raw_beside), else one after the other, which holds up
// the chunks behind it: a second encoder is planned unless that leaves only one chunk
// in flight where two would go without it.
// Up to PRIMED_JOBS chunks go side by side (as many as the cores of a large machine
// keep busy), fewer when the chunks would then be smaller than PRIMED_LEAST_CHUNK (an
// eighth of the input, for an input smaller than eight of them).
struct PrimedShape {
  uint64_t lines;
  unsigned in_flight;
  bool fits;  // even one line a chunk may not fit a small room
  bool raw_beside;
  uint64_t chunk_memory;  // what each chunk in flight holds
};
constexpr unsigned PRIMED_JOBS = 8;
constexpr uint64_t PRIMED_LEAST_CHUNK = uint64_t{4} << 20;

PrimedShape primed_shape(uint64_t room, const Shape& input_shape, uint32_t preset, uint64_t input, bool raw_beside) {
  const uint64_t mean_line = std::max<uint64_t>(1, input_shape.mean_line);
  // What a line holds beside its bytes: its text object and, in a table, its cells.
  const uint64_t per_line = saturating_add(CHUNK_PER_LINE, cells_cost(input_shape.mean_line, input_shape));
  const auto per_chunk = [&](uint64_t lines) {
    const uint64_t bytes = saturating_mul(lines, mean_line);
    const uint64_t held = saturating_mul(bytes, CHUNK_PER_BYTE) + saturating_mul(lines, per_line);
    return held + pipeline::primed_encoder_memory(preset, bytes, bytes) + 2 * bytes;
  };
  const auto need = [&](uint64_t lines, unsigned jobs) {
    const uint64_t bytes = saturating_mul(lines, mean_line);
    const uint64_t coder = pipeline::primed_encoder_memory(preset, bytes, bytes);
    return saturating_add(saturating_mul(per_chunk(lines), jobs) + saturating_mul(bytes, 2), raw_beside ? coder : 0);
  };
  const auto lines_for = [&](unsigned jobs) {
    uint64_t lo = 1, hi = DEFAULT_CHUNK_LINES;
    if (need(hi, jobs) <= room) return hi;
    while (lo < hi) {
      const uint64_t mid = lo + (hi - lo + 1) / 2;
      if (need(mid, jobs) <= room) {
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    return lo;
  };
  // An input of a few chunks' size goes side by side in smaller chunks.
  const uint64_t least = std::clamp<uint64_t>(input / 8, PRIMED_LEAST_CHUNK / 16, PRIMED_LEAST_CHUNK);
  unsigned jobs = PRIMED_JOBS;
  while (jobs > 1 && saturating_mul(lines_for(jobs), mean_line) < least) --jobs;
  const uint64_t lines = lines_for(jobs);
  return {lines, jobs, need(lines, jobs) <= room, raw_beside, per_chunk(lines)};
}

// The primed encoders' largest dictionary: what the plan counted on, a chunk of lines
// and the one before it at the mean line's length.
uint64_t primed_dict_cap(uint64_t lines, const Shape& shape) {
  return std::max<uint64_t>(saturating_mul(saturating_mul(lines, std::max<uint64_t>(1, shape.mean_line)), 2),
                            uint64_t{1} << 20);
}

// The preset at or below preset (its level lowered, its flags kept) whose primed frames
// fit room, with their shape, or nullopt. The encoders are fitted to the chunks, so a
// lower level only helps when not even chunks of a line fit.
std::optional<std::pair<int64_t, PrimedShape>> primed_preset_within(int64_t preset, uint64_t room,
                                                                    const Shape& input_shape, uint64_t input) {
  const int64_t flags = preset & ~static_cast<int64_t>(LZMA_PRESET_LEVEL_MASK);
  for (int64_t level = preset & LZMA_PRESET_LEVEL_MASK; level >= 0; --level) {
    const uint32_t at = static_cast<uint32_t>(flags | level);
    PrimedShape shape = primed_shape(room, input_shape, at, input, true);
    if (!shape.fits || shape.in_flight < 2) {
      const PrimedShape one_after_other = primed_shape(room, input_shape, at, input, false);
      if (one_after_other.fits && (!shape.fits || one_after_other.in_flight > shape.in_flight)) shape = one_after_other;
    }
    if (shape.fits) return std::make_pair(flags | level, shape);
  }
  return std::nullopt;
}

[[noreturn]] void refuse_over_budget(py::handle input_path, uint64_t size, uint64_t need) {
  raise_qz7_error(not_enough_memory_text("compress", basename_text(input_path), size, hard_budget_text(),
                                         "even a piece at a time it needs about " + budget_text(need) + ", " +
                                             reserve_text() + " (set a larger one with --memory-budget or " +
                                             MEMORY_BUDGET_VARIABLE + ")"));
}

// Reads file from its start in pieces, handing each to take; the bytes read. A stop
// signal (Ctrl-C, SIGTERM) is acted on between two pieces. REQUIRES: the GIL not held.
template <class Take>
uint64_t read_pieces(InputFile& file, Take&& take) {
  std::string piece(PIECE, '\0');
  uint64_t total = 0;
  while (size_t n = file.read_some(piece.data(), piece.size())) {
    take(std::string_view(piece.data(), n));
    total += n;
    check_signals_without_gil();
  }
  return total;
}

// Compares bytes handed in order with the file at path, read a piece at a time: what
// the gate checks of a payload decoded as it is made.
class SameAsFile {
 public:
  explicit SameAsFile(const std::string& path) : file_(path) {}
  void take(std::string_view out) {
    if (!same_) return;
    want_.resize(out.size());
    size_t got = 0;
    while (got < out.size()) {
      const size_t n = file_.read_some(want_.data() + got, out.size() - got);
      if (n == 0) break;
      got += n;
    }
    if (got != out.size() || std::memcmp(want_.data(), out.data(), got) != 0) same_ = false;
  }
  bool same() const { return same_; }
  // True when every byte of the file was handed in, and nothing more.
  bool same_to_the_end() {
    char extra;
    return same_ && file_.read_some(&extra, 1) == 0;
  }

 private:
  InputFile file_;
  std::string want_;
  bool same_ = true;
};

// Decodes the RAW payload of the container at path (written by raw_to_file) and
// compares it with the file at input, a piece at a time: true when they are the same
// bytes.
bool raw_matches_input(const std::string& path, int64_t backend, const std::string& input) {
  InputFile archive(path);
  SameAsFile original(input);
  const uint64_t head = c::MAGIC.size() + 2;
  if (archive.size() < head + c::INTEG_LEN) return false;
  uint64_t left = archive.size() - head - c::INTEG_LEN;
  std::string skip(head, '\0');
  for (size_t got = 0; got < head;) {  // the read position goes past the head
    const size_t n = archive.read_some(skip.data() + got, head - got);
    if (n == 0) return false;
    got += n;
  }
  pipeline::RawDecoder decoder(backend, UINT64_MAX, [&](std::string_view out) { original.take(out); });
  std::string piece(PIECE, '\0');
  while (left > 0 && original.same()) {
    const size_t n = archive.read_some(piece.data(), static_cast<size_t>(std::min<uint64_t>(left, piece.size())));
    if (n == 0) return false;
    decoder.update(std::string_view(piece.data(), n));
    left -= n;
    check_signals_without_gil();
  }
  if (!original.same()) return false;
  decoder.finish();
  return original.same_to_the_end();
}

struct RawWritten {
  uint64_t in_bytes = 0, size = 0;
  bool checked = false, same = false;  // checked as written (check_as_written), and how
};

// The RAW container of the file at input, written into file a piece at a time: head,
// payload, trailer. With check_as_written, for an output that cannot be read back (a
// pipe, a device), every piece of the payload is decoded as it is written and compared
// with the input read once more.
RawWritten raw_to_file(const std::string& input, AtomicFile& file, int64_t backend, int64_t preset,
                       progress::Part* part, bool check_as_written) {
  InputFile in(input);
  RawWritten written;
  std::string head(c::MAGIC);
  head.push_back(static_cast<char>(c::RAW_ID));
  head.push_back(static_cast<char>(backend));
  file.write(head);
  written.size = head.size();
  std::optional<SameAsFile> original;
  std::optional<pipeline::RawDecoder> decoder;
  if (check_as_written) {
    original.emplace(input);
    decoder.emplace(backend, UINT64_MAX, [&](std::string_view out) { original->take(out); });
  }
  pipeline::RawEncoder encoder(backend, preset, in.size(), [&](std::string_view out) {
    if (decoder) decoder->update(out);
    file.write(out);
    written.size += out.size();
  });
  Sha256 digest;
  written.in_bytes = read_pieces(in, [&](std::string_view piece) {
    digest.update(piece);
    encoder.update(piece);
    progress::advance(part, piece.size());
  });
  encoder.finish();
  if (decoder) {
    decoder->finish();
    written.checked = true;
    written.same = original->same_to_the_end();
  }
  const std::string trailer = c::integrity_trailer(digest.digest());
  file.write(trailer);
  written.size += trailer.size();
  return written;
}

py::int_ compress_raw_streaming(py::handle domain, py::handle input_path, py::handle output_path, int64_t backend,
                                int64_t preset, bool quiet, const std::string& first_line) {
  if (backend < 0 || backend > 255) throw ValueError("bytes must be in range(0, 256)");
  const int64_t t0 = now_ns();
  const std::string in = fs_path(input_path), out_path = fs_path(output_path);
  progress::Part* here = progress::current();
  const uint64_t in_size = here ? input_size(input_path) : 0;
  const double bytes = static_cast<double>(in_size);
  progress::Part* encoding =
      progress::add(here, bytes * progress::cost::compress(backend, preset), in_size, "compressing");
  progress::Part* gating = progress::add(here, bytes * progress::cost::DECODE, in_size, "verifying");
  std::optional<AtomicFile> file;
  RawWritten written;
  bool same = true;
  {
    py::gil_scoped_release nogil;
    file.emplace(out_path);
    // An output written directly (a pipe, a device) cannot be read back: its payload is
    // checked as it is written.
    written = raw_to_file(in, *file, backend, preset, encoding, file->temp_path().empty());
    file->sync();
  }
  progress::finish(encoding);
  check_signals();
  // The gate: the payload as written, decoded and compared with the input file.
  if (written.checked) {
    same = written.same;
    progress::skip(gating);
  } else {
    progress::Scope reporting(gating);
    py::gil_scoped_release nogil;
    same = raw_matches_input(file->temp_path(), backend, in);
  }
  progress::finish(gating);
  if (!same) refuse("  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch");
  commit_checked(*file);
  if (!quiet) {
    const double dt = seconds_since(t0);
    if (!first_line.empty()) print_out(first_line);
    print_out("[" + text_of(domain) + "] " + basename_text(input_path));
    print_out("  original : " + count14(written.in_bytes) + " bytes");
    print_out("  QZ-7     : " + count14(written.size) + " bytes  (" +
              percent_of_original(written.size, written.in_bytes) + ")  [RAW-LZMA fallback, bounded memory]");
    print_out("  LOSSLESS (byte-for-byte): True   (" + fixed(dt, 1) + "s" +
              (written.checked ? ", checked as it was written" : "") + ")");
  }
  return py::int_(written.size);
}

}  // namespace

bool fits_in_memory(const std::string& path, uint64_t size, int64_t backend, int64_t preset) {
  // The least the work needs, from its size alone, settles most inputs without a read.
  if (saturating_add(saturating_mul(size, IN_MEMORY_PER_BYTE), c::encoder_memory(backend, preset, size)) >
      work_room())
    return false;
  Shape shape;
  try {
    shape = shape_of(path);
  } catch (const std::exception&) {
    return true;  // the encode meets the same file and reports it
  }
  return in_memory_need(size, shape, backend, preset) <= work_room();
}

uint64_t bounded_room() { return work_room(); }

std::optional<py::int_> compress_framed(py::handle domain, py::handle input_path, py::handle output_path,
                                        py::handle preset, py::handle delimiter, py::handle quote_aware,
                                        py::handle backend) {
  if (!is_path_like(input_path) || !PyLong_Check(preset.ptr()) || !PyLong_Check(backend.ptr())) return std::nullopt;
  if (clamp_int(backend) != c::B_XZ || !py::module_::import("qz7").attr("STREAMABLE").contains(domain))
    return std::nullopt;
  const int64_t p = clamp_int(preset);
  if (p < 0 || p > UINT32_MAX || !xz_preset_supported(static_cast<uint32_t>(p))) return std::nullopt;
  const std::string path = fs_path(input_path);
  uint64_t size;
  Shape shape;
  {
    py::gil_scoped_release nogil;
    try {
      InputFile file(path);
      if (!file.regular()) return std::nullopt;
      size = file.size();
      shape = shape_of(path);
    } catch (const std::exception&) {
      return std::nullopt;  // compress meets the same file and reports it
    }
  }
  const uint64_t room = work_room();
  if (room <= BOUNDED_MARGIN) return std::nullopt;
  const auto shaped = primed_preset_within(p, room - BOUNDED_MARGIN, shape, size);
  if (!shaped) return std::nullopt;
  StreamRun run;
  run.quiet = true;
  run.keep_refused = false;
  run.primed = true;
  run.in_flight = shaped->second.in_flight;
  run.chunk_memory = shaped->second.chunk_memory;
  run.raw_beside = shaped->second.raw_beside;
  run.primed_dict_cap = primed_dict_cap(shaped->second.lines, shape);
  return compress_stream_run(domain, input_path, output_path, py::int_(shaped->first), py::int_(shaped->second.lines),
                             delimiter, quote_aware, backend, py::none(), run);
}

std::optional<py::int_> compress_within_budget(py::handle domain, py::handle input_path, py::handle output_path,
                                               py::handle preset, py::handle max_lines, py::handle delimiter,
                                               py::handle quote_aware, py::handle backend, bool quiet,
                                               py::handle codec) {
  if (!is_path_like(input_path) || !max_lines.is_none()) return std::nullopt;
  if (!PyLong_Check(preset.ptr()) || !PyLong_Check(backend.ptr())) return std::nullopt;
  const std::string path = fs_path(input_path);
  uint64_t size;
  {
    py::gil_scoped_release nogil;
    try {
      InputFile file(path);
      if (!file.regular()) return std::nullopt;
      size = file.size();
    } catch (const std::exception&) {
      return std::nullopt;  // the codec's encode meets the same file and reports it
    }
  }
  const int64_t b = clamp_int(backend), p = clamp_int(preset);
  // A preset the encoder refuses fails in the steps that use it, as it always has.
  const bool xz = b != c::B_STORED && b != c::B_ZSTD;
  if (xz && (p < 0 || p > UINT32_MAX || !xz_preset_supported(static_cast<uint32_t>(p)))) return std::nullopt;
  if (fits_in_memory(path, size, b, p)) return std::nullopt;

  // The room under the budget in force: what the system lets the process claim (an
  // address-space limit, a control group) may make its chunks and preset smaller.
  const uint64_t room = work_room();
  Shape shape;
  {
    py::gil_scoped_release nogil;
    shape = shape_of(path);
  }
  const uint64_t in_memory = saturating_add(PROCESS_BASE, in_memory_need(size, shape, b, p));
  // The queryable codecs write their row groups as they read: the archive stays queryable.
  const std::string dom = text_of(domain);
  if (!codec.is_none() && py::hasattr(codec, "encode_bounded") && (dom == "qcolumnar" || dom == "qjson")) {
    const std::optional<QueryableRoom> fit = queryable_room(room, static_cast<int64_t>(thread_limit()));
    if (!fit) refuse_over_budget(input_path, size, PROCESS_BASE + least_queryable_room());
    // The other streams are packed once the encode is over: the room less what they hold.
    const std::optional<int64_t> packed = preset_within(b, p, size, room - fit->side_limit);
    const std::string why = "[memory] " + basename_text(input_path) + " (" + progress::byte_size(size) +
                            ") would take about " + budget_text(in_memory) + " in memory, over the " +
                            hard_budget_text(PROCESS_BASE) + " (" + reserve_text() +
                            "): the queryable container, its row groups written as they are read";
    return compress_queryable_bounded(domain, codec, input_path, output_path, packed ? *packed : 0, delimiter,
                                      backend, quiet, why, *fit);
  }
  const bool streams = py::module_::import("qz7").attr("STREAMABLE").contains(domain);
  // The least the work needs beside its coders.
  const uint64_t least = BOUNDED_MARGIN + (streams ? LEAST_CHUNK_ROOM : 0);
  // The primed frames' encoders are fitted to their chunks, so their preset is lowered
  // only when even small chunks would not fit.
  const bool primed = streams && b == c::B_XZ;
  std::optional<int64_t> fitted;
  std::optional<std::pair<int64_t, PrimedShape>> shaped;
  if (primed) {
    if (room > BOUNDED_MARGIN) shaped = primed_preset_within(p, room - BOUNDED_MARGIN, shape, size);
    if (shaped) fitted = shaped->first;
  } else if (room > least) {
    fitted = preset_within(b, p, size, room - least);
  }
  if (!fitted) refuse_over_budget(input_path, size, PROCESS_BASE + least + coder_memory(b, 0, size));

  // Said before the work starts (unless quiet): which way the input goes, and why.
  std::string why = "[memory] " + basename_text(input_path) + " (" + progress::byte_size(size) + ") would take about " +
                    budget_text(in_memory) + " in memory, over the " + hard_budget_text(PROCESS_BASE) + " (" +
                    reserve_text() + "): ";
  if (*fitted != p)
    why += "xz preset " + std::to_string(*fitted & LZMA_PRESET_LEVEL_MASK) + " in place of " +
           std::to_string(p & LZMA_PRESET_LEVEL_MASK) + " (the memory it needs fits), ";
  const py::int_ preset_used(*fitted);
  if (streams) {
    StreamRun run;
    run.quiet = quiet;
    run.keep_refused = false;
    uint64_t lines;
    if (primed) {
      const PrimedShape primed_chunks = shaped->second;
      lines = primed_chunks.lines;
      run.primed = true;
      run.in_flight = primed_chunks.in_flight;
      run.chunk_memory = primed_chunks.chunk_memory;
      run.raw_beside = primed_chunks.raw_beside;
      run.primed_dict_cap = primed_dict_cap(lines, shape);
      why += "the framed stream container, " + group(lines) + " lines a chunk, up to " +
             std::to_string(primed_chunks.in_flight) + (primed_chunks.in_flight == 1 ? " chunk" : " chunks") +
             " at a time, each primed by the one before";
    } else {
      const uint64_t chunks_room = room - BOUNDED_MARGIN - coder_memory(b, *fitted, size);
      lines = chunk_lines_within(chunks_room, shape);
      run.chunk_memory = chunks_room / 2;
      why += "the framed stream container, " + group(lines) + " lines a chunk (compressed a piece at a time)";
    }
    if (!quiet) print_out(why);
    return compress_stream_run(domain, input_path, output_path, preset_used, py::int_(lines), delimiter,
                               quote_aware, backend, py::none(), run);
  }
  why += "a RAW container written as it is read (the whole input through " +
         std::string(b == c::B_ZSTD ? "zstd" : b == c::B_STORED ? "no compressor" : "xz") + ", without a codec)";
  if (!quiet) print_out(why);
  return compress_raw_streaming(domain, input_path, output_path, b, *fitted, quiet, "");
}

}  // namespace qz7::py
