// Line chunking and the framed stream container as module qz7 offers them: the
// arguments converted, the compression path (framed_compress.h, framed_decode.h)
// called, its refusals translated.
#include <unistd.h>

#include <memory>
#include <optional>

#include "framework/container/format.h"
#include "framework/container/py_container.h"
#include "framework/pipeline/framed_compress.h"
#include "framework/pipeline/framed_decode.h"
#include "framework/pipeline/py_bounded.h"
#include "framework/pipeline/py_codecs.h"
#include "framework/pipeline/py_spool.h"
#include "framework/pipeline/py_stream.h"
#include "framework/pybridge/buffer.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/ints.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/stream_input.h"
#include "framework/pybridge/terminal_progress.h"
#include "framework/pybridge/text.h"

namespace qz7::py {

namespace pl = qz7::pipeline;

namespace {

// The lines a chunk compress_stream cuts when none are given (fewer when the memory
// budget calls for it).
constexpr int64_t DEFAULT_CHUNK_LINES = 500000;

uint64_t lines_per_chunk(py::handle chunk_lines) {
  const int64_t n = clamp_int(chunk_lines);
  return n < 1 ? 1 : static_cast<uint64_t>(n);
}

// The chunks of a source: a path read in C++ (no chunk longer than max_bytes, 0: no
// bound), or an open byte stream iterated line by line (borrowed, never closed).
std::unique_ptr<pl::ChunkSource> chunks_of(py::object src, uint64_t n, uint64_t max_bytes = 0) {
  if (is_path_like(src)) return std::make_unique<pl::FileChunks>(fs_path(src), n, max_bytes);
  return stream_chunks(std::move(src), n);
}

// The lazy sequence _line_chunks returns: the source is opened on the first request.
class LineChunks {
 public:
  LineChunks(py::object src, py::handle chunk_lines) : src_(std::move(src)), n_(lines_per_chunk(chunk_lines)) {}
  py::bytes next() {
    if (done_) throw py::stop_iteration();
    if (!source_) source_ = chunks_of(src_, n_);
    std::string chunk;
    if (!run_released([&] { return source_->next(chunk); })) {
      done_ = true;
      source_.reset();
      throw py::stop_iteration();
    }
    return to_bytes(chunk);
  }

 private:
  py::object src_;
  uint64_t n_;
  std::unique_ptr<pl::ChunkSource> source_;
  bool done_ = false;
};

bool truthy(py::handle v) {
  const int r = PyObject_IsTrue(v.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// A domain that streams, or ValueError naming those that do.
void check_streamable(py::module_& qz7, py::handle domain) {
  py::object streamable = qz7.attr("STREAMABLE");
  if (streamable.contains(domain)) return;
  py::object names = py::module_::import("builtins").attr("sorted")(streamable);
  throw ValueError("domain '" + text_of(domain) + "' does not support streaming (use " + text_of(py::repr(names)) +
                   ")");
}

// How the report names the input: the label when one is given, else the input's base
// name, else "stream".
std::string input_name(py::handle input_path, py::handle label) {
  if (!label.is_none() && truthy(label)) return text_of(label);
  return is_path_like(input_path) ? basename_text(input_path) : "stream";
}

// The decoder of a framed container's domain.
pl::DecoderMaker framed_decoder() {
  return [](const std::string& domain) {
    py::gil_scoped_acquire gil;
    return line_codec(py::module_::import("qz7").attr("make_codec")(py::str(domain)));
  };
}

pl::FramedDecode framed_decode(py::handle output_path, bool quiet) {
  return pl::FramedDecode{fs_path(output_path), text_of(output_path), backend_ceiling(), quiet};
}

std::optional<std::string> digest_of(py::handle expected) {
  if (expected.is_none()) return std::nullopt;
  ByteView want(expected);
  return std::string(want.view());
}

}  // namespace

void bind_line_chunks(py::module_& m) {
  py::class_<LineChunks>(m, "_LineChunks", "Chunks of whole lines of a file or an open byte stream.")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &LineChunks::next);
  m.def(
      "_line_chunks", [](py::object src, py::object chunk_lines) { return LineChunks(std::move(src), chunk_lines); },
      py::arg("src"), py::arg("chunk_lines"),
      "Lazy chunks of at most chunk_lines whole lines of a path (opened on the first request) or an open byte "
      "stream (never closed).");
}

py::tuple chunk_to_lines(py::handle chunk) {
  ByteView v(chunk);
  return lines_of(v.view());
}

namespace {

// compress_stream, its stream's head already read when given.
py::int_ compress_stream_of(py::handle domain, py::handle input_path, py::handle output_path, py::handle preset,
                            py::handle chunk_lines, py::handle delimiter, py::handle quote_aware,
                            py::handle backend, py::handle label, std::optional<pl::StreamHead> head) {
  py::module_ qz7 = py::module_::import("qz7");
  check_streamable(qz7, domain);
  auto encoder = line_codec(qz7.attr("make_codec")(domain, py::arg("delimiter") = delimiter,
                                                   py::arg("quote_aware") = quote_aware));
  auto decoder = line_codec(qz7.attr("make_codec")(domain, py::arg("delimiter") = delimiter));
  refuse_same_file(input_path, output_path);
  // An input read only once (a pipe, a FIFO) is read as it comes, a chunk at a time, as
  // a file is: its head, read first, plans its chunks as the same bytes in a file are
  // planned. A copy a caller took of it stands for it.
  const py::object source_path = read_path(input_path);
  struct CloseHead {
    std::optional<pl::StreamHead>& head;
    ~CloseHead() {
      if (head && head->fd >= 0) ::close(head->fd);
    }
  } close_head{head};
  if (!head && source_path.is(input_path) && is_path_like(input_path) && names_input_stream(input_path)) {
    const std::string path = fs_path(input_path);
    head.emplace();
    head->name = text_of(input_path);
    head->fd = run_released([&] { return open_input_stream(path); });
  }
  const bool lines_given = !chunk_lines.is_none();
  const py::object lines = lines_given ? py::reinterpret_borrow<py::object>(chunk_lines)
                                       : py::object(py::int_(DEFAULT_CHUNK_LINES));
  pl::FramedOptions o;
  o.domain = text_of(domain);
  o.codec_id = static_cast<uint8_t>(py::cast<int>(qz7.attr("CODEC_ID")[domain]));
  o.preset = clamp_int(preset);
  o.backend = clamp_int(backend);
  o.chunk_lines = lines_per_chunk(lines);
  put_varint_py(o.header_lines, lines);
  o.lines_text = grouped(lines);
  o.name = input_name(input_path, label);
  o.ceiling = backend_ceiling();
  o.input_size = progress::current() && !head ? input_size(source_path) : 0;
  const std::string out_path = fs_path(output_path);
  PyHost host;
  // The chunks are sized to the memory budget (those of an open byte stream as asked).
  if (is_path_like(input_path)) {
    const pl::BoundedRequest request = compress_request(domain, input_path, output_path, preset, backend, false);
    o = run_released([&] {
      if (head) return pl::stream_frames_of_stream(request, lines_given, std::move(o), *head, host);
      return pl::stream_frames_within_budget(request, lines_given, std::move(o), host);
    });
    if (head && head->ended && progress::current()) o.input_size = head->bytes.size();
  }
  std::unique_ptr<pl::ChunkSource> source;
  if (head) {
    source = std::make_unique<pl::StreamChunks>(head->fd, head->name, std::move(head->bytes), head->ended,
                                                o.chunk_lines, o.plan.chunk_bytes_cap);
    head->fd = -1;  // the chunks' own now
  } else {
    source = chunks_of(source_path, o.chunk_lines, o.plan.chunk_bytes_cap);
  }
  return py::int_(run_released(
      [&] { return pl::compress_framed_stream(*encoder, *decoder, *source, out_path, o, host); }));
}

}  // namespace

py::int_ compress_stream(py::handle domain, py::handle input_path, py::handle output_path, py::handle preset,
                         py::handle chunk_lines, py::handle delimiter, py::handle quote_aware, py::handle backend,
                         py::handle label) {
  return compress_stream_of(domain, input_path, output_path, preset, chunk_lines, delimiter, quote_aware, backend,
                            label, std::nullopt);
}

py::int_ compress_stream_from_head(py::handle domain, py::handle input_path, py::handle output_path,
                                   py::handle preset, py::handle chunk_lines, py::handle delimiter,
                                   py::handle quote_aware, py::handle backend, pipeline::StreamHead head) {
  return compress_stream_of(domain, input_path, output_path, preset, chunk_lines, delimiter, quote_aware, backend,
                            py::none(), std::move(head));
}

void decompress_stream(py::handle blob, py::handle output_path, py::handle expected) {
  ByteView core(blob);
  const std::optional<std::string> digest = digest_of(expected);
  const pl::FramedDecode how = framed_decode(output_path, false);
  PyHost host;
  run_released([&] { pl::decode_framed_core(core.view(), digest, framed_decoder(), how, host); });
}

}  // namespace qz7::py
