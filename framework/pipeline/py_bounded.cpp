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
#include "framework/support/threads.h"

namespace qz7::py {

namespace c = qz7::container;

namespace {

// The in-memory compress holds the input, the stream set, the packed directory, the
// decoded copy, the RAW payload and the container at once: about this many times the
// input at its peak (9 to 12 times on generated logs and tables), besides its encoder.
constexpr uint64_t IN_MEMORY_PER_BYTE = 12;
// One chunk of the framed encode: the chunk, its text lines, its stream set, the
// packed directory and the decoded copy, per byte and per line (each line is a text
// object of its own while the codec encodes it).
// (about 2.6 times a chunk of a generated log, measured: the figures leave room for
// codecs that hold more).
constexpr uint64_t CHUNK_PER_BYTE = 5;
constexpr uint64_t CHUNK_PER_LINE = 64;
// What the bounded paths hold besides their encoder, the gate's decoder and the
// chunks: the read and write buffers, the allocator's slack.
constexpr uint64_t BOUNDED_MARGIN = uint64_t{24} << 20;
// The least room the framed encode's chunks are given.
constexpr uint64_t LEAST_CHUNK_ROOM = uint64_t{8} << 20;
// The framed encode's default chunk, in lines.
constexpr uint64_t DEFAULT_CHUNK_LINES = 500000;
// Input read per step of the RAW path.
constexpr size_t PIECE = size_t{1} << 20;

// What the process holds besides the work (the interpreter and the modules).
constexpr uint64_t PROCESS_BASE = uint64_t{64} << 20;

uint64_t saturating_mul(uint64_t a, uint64_t b) { return b && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

// The room the budget leaves a compression: the budget less PROCESS_BASE. Fixed by the
// budget alone, not by what the process happens to hold, so that an input and a budget
// always give the same path and the same bytes.
uint64_t work_room() {
  const uint64_t budget = memory_budget();
  return budget > PROCESS_BASE ? budget - PROCESS_BASE : 0;
}

// The memory of the encoder at preset and of the gate's decoder of its output.
uint64_t coder_memory(int64_t backend, int64_t preset) {
  uint64_t decoder = 0;
  if (backend != c::B_STORED && backend != c::B_ZSTD && preset >= 0 && preset <= UINT32_MAX) {
    decoder = lzma_easy_decoder_memusage(static_cast<uint32_t>(preset));
    if (decoder == UINT32_MAX) decoder = 0;  // liblzma's answer for a preset it refuses
  }
  return c::encoder_memory(backend, preset) + decoder;
}

// The preset at or below preset (its level lowered, its flags kept) whose coders fit
// room, or nullopt. Only xz coders grow with the preset enough to matter.
std::optional<int64_t> preset_within(int64_t backend, int64_t preset, uint64_t room) {
  if (backend == c::B_STORED || backend == c::B_ZSTD) {
    if (coder_memory(backend, preset) <= room) return preset;
    return std::nullopt;
  }
  const int64_t flags = preset & ~static_cast<int64_t>(LZMA_PRESET_LEVEL_MASK);
  for (int64_t level = preset & LZMA_PRESET_LEVEL_MASK; level >= 0; --level) {
    const uint64_t need = coder_memory(backend, flags | level);
    if (need && need <= room) return flags | level;
  }
  return std::nullopt;
}

// The mean length of the lines in a file's first MiB.
uint64_t mean_line_length(const std::string& path) {
  const std::string head = read_file_prefix(path, size_t{1} << 20);
  const uint64_t lines = static_cast<uint64_t>(std::count(head.begin(), head.end(), '\n'));
  return std::max<uint64_t>(1, head.size() / std::max<uint64_t>(1, lines));
}

// The lines per chunk that keep the chunks held at once (two while the next one is
// encoded beside the one written) within room.
uint64_t chunk_lines_within(uint64_t room, uint64_t mean_line) {
  const uint64_t held = thread_limit() > 1 ? 2 : 1;
  const uint64_t per_line = saturating_mul(mean_line, CHUNK_PER_BYTE) + CHUNK_PER_LINE;
  return std::clamp<uint64_t>(room / held / per_line, 1, DEFAULT_CHUNK_LINES);
}

// The primed frames' shape: the chunks compressed side by side and their lines, fixed
// by the budget alone (not by the threads), so that an input and a budget give the same
// bytes however many threads run. Each chunk in flight holds itself (CHUNK_PER_BYTE,
// CHUNK_PER_LINE), one primed encoder at a time (its directory, then its raw form) over
// its own bytes and the chunk before, and both forms' output; the chunk before is held,
// with its stream set, as the history of the next. Up to
// PRIMED_JOBS chunks go side by side, fewer when the chunks would then be smaller than
// PRIMED_LEAST_CHUNK (an eighth of the input, for an input smaller than eight of them).
struct PrimedShape {
  uint64_t lines;
  unsigned in_flight;
  bool fits;  // even one line a chunk may not fit a small room
};
constexpr unsigned PRIMED_JOBS = 4;
constexpr uint64_t PRIMED_LEAST_CHUNK = uint64_t{4} << 20;

PrimedShape primed_shape(uint64_t room, uint64_t mean_line, uint32_t preset, uint64_t input) {
  const auto need = [&](uint64_t lines, unsigned jobs) {
    const uint64_t bytes = saturating_mul(lines, mean_line);
    const uint64_t held = saturating_mul(bytes, CHUNK_PER_BYTE) + saturating_mul(lines, CHUNK_PER_LINE);
    const uint64_t coders = pipeline::primed_encoder_memory(preset, bytes, bytes) + 2 * bytes;
    return saturating_mul(held + coders, jobs) + saturating_mul(bytes, 2);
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
  return {lines, jobs, need(lines, jobs) <= room};
}

// The preset at or below preset (its level lowered, its flags kept) whose primed frames
// fit room, with their shape, or nullopt. The encoders are fitted to the chunks, so a
// lower level only helps when not even chunks of a line fit.
std::optional<std::pair<int64_t, PrimedShape>> primed_preset_within(int64_t preset, uint64_t room, uint64_t mean_line,
                                                                    uint64_t input) {
  const int64_t flags = preset & ~static_cast<int64_t>(LZMA_PRESET_LEVEL_MASK);
  for (int64_t level = preset & LZMA_PRESET_LEVEL_MASK; level >= 0; --level) {
    const PrimedShape shape = primed_shape(room, mean_line, static_cast<uint32_t>(flags | level), input);
    if (shape.fits) return std::make_pair(flags | level, shape);
  }
  return std::nullopt;
}

[[noreturn]] void refuse_over_budget(py::handle input_path, uint64_t need) {
  raise_qz7_error(not_enough_memory("compress", input_path,
                                    "even a piece at a time it needs about " + budget_text(need) +
                                        " (set a larger one with --memory-budget or " + MEMORY_BUDGET_VARIABLE + ")"));
}

// Reads file from its start in pieces, handing each to take; the bytes read.
template <class Take>
uint64_t read_pieces(InputFile& file, Take&& take) {
  std::string piece(PIECE, '\0');
  uint64_t total = 0;
  while (size_t n = file.read_some(piece.data(), piece.size())) {
    take(std::string_view(piece.data(), n));
    total += n;
  }
  return total;
}

// Decodes the RAW payload of the container at path (written by raw_to_file) and
// compares it with the file at input, a piece at a time: true when they are the same
// bytes.
bool raw_matches_input(const std::string& path, int64_t backend, const std::string& input) {
  InputFile archive(path), original(input);
  const uint64_t head = c::MAGIC.size() + 2;
  if (archive.size() < head + c::INTEG_LEN) return false;
  uint64_t left = archive.size() - head - c::INTEG_LEN;
  std::string skip(head, '\0'), want;
  for (size_t got = 0; got < head;) {  // the read position goes past the head
    const size_t n = archive.read_some(skip.data() + got, head - got);
    if (n == 0) return false;
    got += n;
  }
  bool same = true;
  pipeline::RawDecoder decoder(backend, UINT64_MAX, [&](std::string_view out) {
    if (!same) return;
    want.resize(out.size());
    size_t got = 0;
    while (got < out.size()) {
      const size_t n = original.read_some(want.data() + got, out.size() - got);
      if (n == 0) break;
      got += n;
    }
    if (got != out.size() || std::memcmp(want.data(), out.data(), got) != 0) same = false;
  });
  std::string piece(PIECE, '\0');
  while (left > 0 && same) {
    const size_t n = archive.read_some(piece.data(), static_cast<size_t>(std::min<uint64_t>(left, piece.size())));
    if (n == 0) return false;
    decoder.update(std::string_view(piece.data(), n));
    left -= n;
  }
  if (!same) return false;
  decoder.finish();
  char extra;
  return same && original.read_some(&extra, 1) == 0;
}

struct RawWritten {
  uint64_t in_bytes = 0, size = 0;
};

// The RAW container of the file at input, written into file a piece at a time: head,
// payload, trailer.
RawWritten raw_to_file(const std::string& input, AtomicFile& file, int64_t backend, int64_t preset,
                       progress::Part* part) {
  InputFile in(input);
  RawWritten written;
  std::string head(c::MAGIC);
  head.push_back(static_cast<char>(c::RAW_ID));
  head.push_back(static_cast<char>(backend));
  file.write(head);
  written.size = head.size();
  pipeline::RawEncoder encoder(backend, preset, in.size(), [&](std::string_view out) {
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
  progress::Part* encoding = progress::add(here, 1.0, in_size);
  progress::Part* gating = progress::add(here, 0.5, in_size);
  std::optional<AtomicFile> file;
  RawWritten written;
  bool same = true;
  {
    py::gil_scoped_release nogil;
    file.emplace(out_path);
    written = raw_to_file(in, *file, backend, preset, encoding);
    file->sync();
  }
  progress::finish(encoding);
  check_signals();
  // The gate: the payload as written, decoded and compared with the input file.
  if (!file->temp_path().empty()) {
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
    print_out("  LOSSLESS (byte-for-byte): True   (" + fixed(dt, 1) + "s)");
  }
  return py::int_(written.size);
}

}  // namespace

bool fits_in_memory(uint64_t size, int64_t backend, int64_t preset) {
  const uint64_t need = saturating_mul(size, IN_MEMORY_PER_BYTE) + c::encoder_memory(backend, preset, size);
  return need <= work_room();
}

std::optional<py::int_> compress_within_budget(py::handle domain, py::handle input_path, py::handle output_path,
                                               py::handle preset, py::handle max_lines, py::handle delimiter,
                                               py::handle quote_aware, py::handle backend, bool quiet) {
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
  if (fits_in_memory(size, b, p)) return std::nullopt;

  // The bounded path fits what the system lets the process claim too (an address-space
  // limit, a control group): its chunks and preset may then be smaller.
  const uint64_t room = std::min(work_room(), system_headroom());
  const uint64_t in_memory = saturating_mul(size, IN_MEMORY_PER_BYTE) + c::encoder_memory(b, p, size);
  const bool streams = py::module_::import("qz7").attr("STREAMABLE").contains(domain);
  // The least the work needs beside its coders.
  const uint64_t least = BOUNDED_MARGIN + (streams ? LEAST_CHUNK_ROOM : 0);
  // The primed frames' encoders are fitted to their chunks, so their preset is lowered
  // only when even small chunks would not fit.
  const bool primed = streams && b == c::B_XZ;
  uint64_t mean = 1;
  if (streams) {
    py::gil_scoped_release nogil;
    mean = mean_line_length(path);
  }
  std::optional<int64_t> fitted;
  std::optional<std::pair<int64_t, PrimedShape>> shaped;
  if (primed) {
    if (room > BOUNDED_MARGIN) shaped = primed_preset_within(p, room - BOUNDED_MARGIN, mean, size);
    if (shaped) fitted = shaped->first;
  } else if (room > least) {
    fitted = preset_within(b, p, room - least);
  }
  if (!fitted) refuse_over_budget(input_path, PROCESS_BASE + least + coder_memory(b, 0));

  std::string why = "[memory] " + basename_text(input_path) + " (" + progress::byte_size(size) + ") would take about " +
                    budget_text(in_memory) + " in memory, over the " + budget_text(memory_budget()) +
                    " budget: ";
  if (*fitted != p)
    why += "xz preset " + std::to_string(*fitted & LZMA_PRESET_LEVEL_MASK) + " in place of " +
           std::to_string(p & LZMA_PRESET_LEVEL_MASK) + " (its coders fit), ";
  const py::int_ preset_used(*fitted);
  if (streams) {
    StreamRun run;
    run.quiet = quiet;
    run.keep_refused = false;
    uint64_t lines;
    if (primed) {
      const PrimedShape shape = shaped->second;
      lines = shape.lines;
      run.primed = true;
      run.in_flight = shape.in_flight;
      why += "the framed stream container, " + group(lines) + " lines a chunk, up to " + std::to_string(shape.in_flight) +
             (shape.in_flight == 1 ? " chunk" : " chunks") + " at a time, each primed by the one before";
    } else {
      lines = chunk_lines_within(room - BOUNDED_MARGIN - coder_memory(b, *fitted), mean);
      why += "the framed stream container, " + group(lines) + " lines a chunk";
    }
    run.first_line = why;
    return compress_stream_run(domain, input_path, output_path, preset_used, py::int_(lines), delimiter,
                               quote_aware, backend, py::none(), run);
  }
  why += "a RAW container written as it is read";
  return compress_raw_streaming(domain, input_path, output_path, b, *fitted, quiet, why);
}

}  // namespace qz7::py
