/*
 * Runs the encodes and decodes for Python callers in phases: arguments and settings are converted
 * while the GIL is held, the C++ encoder or decoder works with it released, and results become
 * Python objects once it is held again. The encode methods share options_of for their settings and
 * streams_of for their result, and differ in how the input is read and where the blocks go.
 * Decoding to one bytes object constructs a decoder, plans the size and then writes, in that
 * order; the piecewise decode calls back into Python for each piece instead.
 */
#include "codecs/qcolumnar/py_coding.h"

#include <optional>
#include <string>

#include "codecs/qcolumnar/decoder.h"
#include "codecs/qcolumnar/encoder.h"
#include "codecs/qcolumnar/py_blocks.h"
#include "codecs/qcolumnar/py_common.h"
#include "framework/pybridge/buffer.h"
#include "framework/pybridge/ints.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/stored_limit.h"
#include "framework/pybridge/stream_dict.h"
#include "framework/pybridge/text.h"
#include "framework/pybridge/xz_preset.h"
#include "framework/support/errors.h"
#include "framework/support/file_io.h"
#include "framework/support/lines.h"

namespace qz7::qcolumnar::py {
namespace {

// The codec's settings for one encode, read at each call and checked before the
// input is read.
EncodeOptions options_of(py::handle self, py::handle row_group, bool with_bloom) {
  EncodeOptions o;
  // A true argument overrides self.row_group. A value that is not a positive integer throws here.
  o.row_group = row_group_of(self, row_group, "qcolumnar");
  py::object delim = self.attr("delim");
  // Copied into o, because the view refers to the text of a Python object that this function holds
  // only until it returns.
  o.delim = std::string(qz7::py::latin1_view(delim));
  if (o.delim.empty()) throw ValueError("empty separator");
  // quote_aware None or true: cells are CSV fields; false: the plain split, cells their text.
  py::object quote_aware = py::getattr(self, "quote_aware", py::none());
  // Differs from count_records below when quote_aware is None and header is False: cells are then
  // CSV fields, but the column count is that of the lines. With quote_aware True both are true.
  o.csv_fields = quote_aware.is_none() || truthy(quote_aware);
  // header None: the header rule decides whether the first line is the header row;
  // True: it is (when structured); False: every line is data.
  py::object header = py::getattr(self, "header", py::none());
  o.header = header.is_none() ? EncodeOptions::Header::detect
             : truthy(header) ? EncodeOptions::Header::first_line
                              : EncodeOptions::Header::none;
  // A table read as records (its header decided, or quote-aware parsing asked for) has
  // the column count of its records; lines that are all data without quote-aware parsing
  // asked for (an appendable table's batches, read apart) have the lines' count.
  o.count_records = o.header != EncodeOptions::Header::none || (!quote_aware.is_none() && truthy(quote_aware));
  o.zstd_only = zstd_only(py::getattr(self, "block_backend", py::str("auto")));
  o.preset = qz7::py::supported_xz_preset(self.attr("block_preset"));
  // Both must hold. The streaming encodes pass with_bloom as false, so they run without filters
  // even when self.bloom is set.
  o.bloom = with_bloom && truthy(self.attr("bloom"));
  o.workers = encode_threads();
  return o;
}

// The stream set as a dict, "blocks" copied straight from its chunks.
py::dict streams_of(EncodeResult& r) {
  py::dict d;
  for (auto& [name, data] : r.streams.items) {
    if (name == "blocks") {
      // Allocated unfilled at the final size and written in place, which spares joining the chunks
      // in another buffer first. Only the local dict refers to the object, so no other Python
      // thread can see it while it is filled without the GIL.
      PyObject* b = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(r.blocks.size()));
      if (!b) throw py::error_already_set();
      d[py::str(name)] = py::reinterpret_steal<py::bytes>(b);
      py::gil_scoped_release nogil;
      r.blocks.drain_into(PyBytes_AS_STRING(b));
    } else {
      d[py::str(name)] = qz7::py::to_bytes(data);
      // Releases each stream's memory as soon as it is copied, which limits how much is held
      // twice. The streams in r are used up after this call.
      std::string().swap(data);
    }
  }
  return d;
}

}  // namespace

py::tuple encode_method(py::handle self, py::handle input_path, py::handle max_lines, py::handle row_group) {
  const EncodeOptions o = options_of(self, row_group, true);
  const std::optional<int64_t> limit = qz7::py::slice_bound(max_lines);
  const std::string path = qz7::py::fs_path(input_path);
  EncodeResult r;
  std::string raw;
  {
    py::gil_scoped_release nogil;
    raw = read_file(path);
    Lines lines = split_lines(raw);
    if (limit) {
      apply_max_lines(lines.lines, limit);
      // The returned bytes have to match what the streams stand for, so with a line limit they are
      // those of the kept lines and not the whole file. raw is replaced only after encode_lines,
      // which works on lines cut from it.
      std::string covered = covered_bytes(lines.lines, lines.trailing_nl);
      r = encode_lines(lines.lines, lines.trailing_nl, o);
      raw.swap(covered);
    } else {
      r = encode_lines(lines.lines, lines.trailing_nl, o);
    }
  }
  py::dict stats = encode_counts(r);
  stats["bloom"] = py::bool_(o.bloom);
  return py::make_tuple(streams_of(r), stats, qz7::py::to_bytes(raw));
}

py::tuple encode_within_method(py::handle self, py::handle input_path, py::handle limit, py::handle workers) {
  EncodeOptions o = options_of(self, py::none(), true);
  // A pointer and not a copy, so a limit lowered elsewhere while this encode runs is noticed.
  o.blocks_limit = &qz7::py::stored_limit_of(limit);
  const int64_t w = qz7::py::clamp_int(workers);
  // Takes the smaller count, but at least one thread: with o.workers at 8, an argument of 3 gives
  // 3, 20 gives 8 and 0 gives 1.
  if (w < o.workers) o.workers = w < 1 ? 1 : w;
  const std::string path = qz7::py::fs_path(input_path);
  EncodeResult r;
  std::string raw;
  bool gave_up = false;
  {
    py::gil_scoped_release nogil;
    raw = read_file(path);
    Lines lines = split_lines(raw);
    try {
      r = encode_lines(lines.lines, lines.trailing_nl, o);
    } catch (const BlocksPastLimit&) {
      // Only a flag is set, because the GIL is released here and the result for this case is made
      // of Python objects.
      gave_up = true;
    }
  }
  // The input bytes are returned in this case too, so the caller need not read the file again.
  if (gave_up) return py::make_tuple(py::none(), py::none(), qz7::py::to_bytes(raw));
  py::dict stats = encode_counts(r);
  stats["bloom"] = py::bool_(o.bloom);
  return py::make_tuple(streams_of(r), stats, qz7::py::to_bytes(raw));
}

py::tuple encode_streaming_method(py::handle self, py::handle input_path, py::handle row_group) {
  const EncodeOptions o = options_of(self, row_group, false);
  const std::string path = qz7::py::fs_path(input_path);
  EncodeResult r;
  {
    py::gil_scoped_release nogil;
    r = encode_file_streaming(path, o);
  }
  py::dict stats = encode_counts(r);
  stats["streaming"] = py::bool_(true);
  // The last item is None because the path is handed straight to the encoder and the input bytes
  // are not held here.
  return py::make_tuple(streams_of(r), stats, py::none());
}

py::tuple encode_bounded_method(py::handle self, py::handle input_path, py::handle blocks_path,
                                py::handle group_bytes, py::handle side_limit, py::handle workers) {
  EncodeOptions o = options_of(self, py::none(), false);
  o.group_bytes = size_arg(group_bytes);
  o.side_limit = size_arg(side_limit);
  const int64_t w = qz7::py::clamp_int(workers);
  if (w < o.workers) o.workers = w < 1 ? 1 : w;
  const std::string path = qz7::py::fs_path(input_path), spill = qz7::py::fs_path(blocks_path);
  EncodeResult r;
  uint64_t written = 0;
  {
    py::gil_scoped_release nogil;
    OutputFile out(spill);
    // The lambda refers to out and written, so both have to live as long as the encode. Once this
    // block ends, out is gone and o must not be used for another encode.
    o.block_sink = [&](std::string_view block) {
      out.write(block);
      written += block.size();
      // A stop asked for while the blocks are made ends the encode.
      py::gil_scoped_acquire gil;
      // The GIL was given up for the encode and is taken back for this check alone, after the
      // block has been written.
      qz7::py::check_signals();
    };
    r = encode_file_streaming(path, o);
    out.close();
  }
  py::dict stats = encode_counts(r);
  stats["streaming"] = py::bool_(true);
  // Counted in the sink, since the blocks went to the file and not into r.
  return py::make_tuple(streams_of(r), stats, py::int_(written));
}

void decode_pieces_method(py::handle, py::handle streams, py::handle blocks_path, py::handle offset,
                          py::handle length, py::handle sink) {
  // The views taken below refer to data held by the stream objects, so lookup stays alive until
  // the decode has ended.
  qz7::py::StreamLookup lookup(streams);
  const std::string_view meta = lookup.require("meta");
  const std::string_view index = lookup.require("index");
  const std::string_view verbatim = lookup.require("verbatim");
  const std::string_view row_modes = lookup.require("row_modes");
  const uint64_t ceiling = max_block_out();
  const InputFile file(qz7::py::fs_path(blocks_path));
  const BlockReader read = blocks_in_file(file, size_arg(offset), size_arg(length));
  // The settings and streams that need Python are read above this point. The callback takes the
  // GIL back for each piece, as it creates a bytes object and calls sink.
  py::gil_scoped_release nogil;
  decode_table_pieces(meta, index, read, verbatim, row_modes, ceiling, [&](std::string_view piece) {
    py::gil_scoped_acquire gil;
    sink(qz7::py::to_bytes(piece));
  });
}

py::bytes decode_method(py::handle, py::handle streams) {
  qz7::py::StreamLookup lookup(streams);
  const std::string_view meta = lookup.require("meta");
  const std::string_view index = lookup.require("index");
  const std::string_view blocks = lookup.require("blocks");
  const int64_t workers = decode_workers();
  const uint64_t ceiling = max_block_out();
  const int64_t cap = module_int("_MAX_DECODE_OUT");
  // A negative value becomes 0; converted directly, -1 would turn into 2^64 - 1.
  const uint64_t max_output = cap < 0 ? 0 : static_cast<uint64_t>(cap);
  // An optional lets the decoder be built inside the block that releases the GIL and still be
  // there for plan and write.
  std::optional<TableDecoder> decoder;
  {
    py::gil_scoped_release nogil;
    decoder.emplace(meta, index, blocks, workers, ceiling);
  }
  const std::string_view verbatim = lookup.require("verbatim");
  const std::string_view row_modes = lookup.require("row_modes");
  size_t size;
  {
    py::gil_scoped_release nogil;
    // Has to come before write: the size it returns is the size of the bytes object that write
    // fills.
    size = decoder->plan(verbatim, row_modes, max_output);
  }
  PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (!out) throw py::error_already_set();
  // Ownership is taken before write runs, so the object is released if write throws.
  py::bytes result = py::reinterpret_steal<py::bytes>(out);
  {
    py::gil_scoped_release nogil;
    decoder->write(PyBytes_AS_STRING(out));
  }
  return result;
}

}  // namespace qz7::qcolumnar::py
