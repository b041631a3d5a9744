// The arguments of compress converted for the compression path, and compress in primed
// frames as module qz7 offers it (the arguments converted, the path called, its
// refusals translated).
#include "framework/pipeline/py_bounded.h"

#include "framework/container/py_container.h"
#include "framework/pipeline/memory_plan.h"
#include "framework/pipeline/py_codecs.h"
#include "framework/pipeline/py_spool.h"
#include "framework/pybridge/ints.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/text.h"

namespace qz7::py {

namespace pl = qz7::pipeline;

// Needs the GIL, since the arguments are converted here into plain C++ values that the path can
// then read without it.
pl::BoundedRequest compress_request(py::handle domain, py::handle input_path, py::handle output_path,
                                    py::handle preset, py::handle backend, bool quiet) {
  pl::BoundedRequest r;
  r.domain = text_of(domain);
  r.input = fs_path(read_path(input_path));  // a copy of an input read once stands for it
  r.output = fs_path(output_path);
  r.output_text = text_of(output_path);
  // Taken from the path as given and not from r.input, so reports name the caller's file even
  // while a copy is being read.
  r.name = basename_text(input_path);
  r.preset = clamp_int(preset);
  r.backend = clamp_int(backend);
  r.quiet = quiet;
  r.ceiling = backend_ceiling();
  return r;
}

// The encoder's maker passes quote_aware on to make_codec; the decoder's maker leaves that keyword
// out. The table is borrowed, so the caller must keep it alive for as long as the result is in
// use.
pl::BoundedCodecs bounded_codecs(py::handle domain, py::handle delimiter, py::handle quote_aware,
                                 pl::TableCodec* table) {
  pl::BoundedCodecs codecs;
  codecs.line_encoder = line_codec_maker(domain, delimiter, quote_aware);
  codecs.line_decoder = line_codec_maker(domain, delimiter);
  if (table) {
    codecs.table = table;
    codecs.table_decoder = table_decoder_maker(domain, delimiter);
  }
  return codecs;
}

bool fits_in_memory(const std::string& path, uint64_t size, int64_t backend, int64_t preset) {
  return pl::fits_in_memory(path, size, backend, preset);
}

std::optional<py::int_> compress_framed(py::handle domain, py::handle input_path, py::handle output_path,
                                        py::handle preset, py::handle delimiter, py::handle quote_aware,
                                        py::handle backend) {
  // Types are checked before any conversion, so an unsuitable argument gives nullopt instead of a
  // conversion error.
  if (!is_path_like(input_path) || !PyLong_Check(preset.ptr()) || !PyLong_Check(backend.ptr())) return std::nullopt;
  const pl::BoundedRequest request = compress_request(domain, input_path, output_path, preset, backend, true);
  // This has to come before the path runs, because the path writes to the output.
  refuse_same_file(input_path, output_path);
  const pl::BoundedCodecs codecs = bounded_codecs(domain, delimiter, quote_aware, nullptr);
  PyHost host;
  // The lambda borrows request, codecs and host, which works because run_released returns only
  // when the work has ended.
  const std::optional<uint64_t> written =
      run_released([&] { return pl::compress_in_primed_frames(request, codecs, host); });
  if (!written) return std::nullopt;
  return py::int_(*written);
}

}  // namespace qz7::py
