// compress over inputs whose in-memory encode would not fit the memory budget, and
// decompress of large queryable containers, as module qz7 offers them: the arguments
// converted, the compression path (bounded_compress.h, queryable_bounded.h) called, its
// refusals translated.
#include "framework/container/format.h"
#include "framework/container/py_container.h"
#include "framework/pipeline/bounded_compress.h"
#include "framework/pipeline/py_codecs.h"
#include "framework/pipeline/py_bounded.h"
#include "framework/pybridge/ints.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/text.h"

namespace qz7::py {

namespace pl = qz7::pipeline;

namespace {

// The request of a compress whose arguments the bounded paths take (a path, integer
// preset and backend), else nullopt: compress goes on as it always has.
std::optional<pl::BoundedRequest> bounded_request(py::handle domain, py::handle input_path, py::handle output_path,
                                                  py::handle preset, py::handle backend, bool quiet) {
  if (!is_path_like(input_path) || !PyLong_Check(preset.ptr()) || !PyLong_Check(backend.ptr())) return std::nullopt;
  pl::BoundedRequest r;
  r.domain = text_of(domain);
  r.input = fs_path(input_path);
  r.output = fs_path(output_path);
  r.name = basename_text(input_path);
  r.backend = clamp_int(backend);
  r.preset = clamp_int(preset);
  r.quiet = quiet;
  r.ceiling = backend_ceiling();
  return r;
}

// The line codecs of domain made as compress_stream makes them.
void add_line_codecs(pl::BoundedCodecs& codecs, py::handle domain, py::handle delimiter, py::handle quote_aware) {
  auto make = [d = py::reinterpret_borrow<py::object>(domain), delim = py::reinterpret_borrow<py::object>(delimiter),
               qa = py::reinterpret_borrow<py::object>(quote_aware)](bool encoder) {
    py::gil_scoped_acquire gil;
    py::object make_codec = py::module_::import("qz7").attr("make_codec");
    return line_codec(encoder ? make_codec(d, py::arg("delimiter") = delim, py::arg("quote_aware") = qa)
                              : make_codec(d, py::arg("delimiter") = delim));
  };
  // The objects the makers hold go with the GIL.
  auto shared = std::shared_ptr<decltype(make)>(new decltype(make)(std::move(make)), [](decltype(make)* m) {
    py::gil_scoped_acquire gil;
    delete m;
  });
  codecs.line_encoder = [shared] { return (*shared)(true); };
  codecs.line_decoder = [shared] { return (*shared)(false); };
}

// The fresh codec of domain that the gate of a queryable container decodes with.
pl::TableCodecMaker table_decoder(py::handle domain, py::handle delimiter) {
  auto args = std::shared_ptr<py::tuple>(new py::tuple(py::make_tuple(domain, delimiter)), [](py::tuple* t) {
    py::gil_scoped_acquire gil;
    delete t;
  });
  return [args] {
    py::gil_scoped_acquire gil;
    return table_codec(py::module_::import("qz7").attr("make_codec")((*args)[0], py::arg("delimiter") = (*args)[1]));
  };
}

}  // namespace

bool fits_in_memory(const std::string& path, uint64_t size, int64_t backend, int64_t preset) {
  return pl::fits_in_memory(path, size, backend, preset);
}

std::optional<py::int_> compress_within_budget(py::handle domain, py::handle input_path, py::handle output_path,
                                               py::handle preset, py::handle max_lines, py::handle delimiter,
                                               py::handle quote_aware, py::handle backend, bool quiet,
                                               py::handle codec) {
  if (!max_lines.is_none()) return std::nullopt;
  const auto request = bounded_request(domain, input_path, output_path, preset, backend, quiet);
  if (!request) return std::nullopt;
  pl::BoundedCodecs codecs;
  add_line_codecs(codecs, domain, delimiter, quote_aware);
  std::unique_ptr<pl::TableCodec> table;
  if (!codec.is_none() && py::hasattr(codec, "encode_bounded")) {
    table = table_codec(py::reinterpret_borrow<py::object>(codec));
    codecs.table = table.get();
    codecs.table_decoder = table_decoder(domain, delimiter);
  }
  PyHost host;
  const std::optional<uint64_t> written = run_released([&] { return pl::compress_within_budget(*request, codecs, host); });
  if (!written) return std::nullopt;
  return py::int_(*written);
}

std::optional<py::int_> compress_framed(py::handle domain, py::handle input_path, py::handle output_path,
                                        py::handle preset, py::handle delimiter, py::handle quote_aware,
                                        py::handle backend) {
  const auto request = bounded_request(domain, input_path, output_path, preset, backend, true);
  if (!request) return std::nullopt;
  refuse_same_file(input_path, output_path);
  pl::BoundedCodecs codecs;
  add_line_codecs(codecs, domain, delimiter, quote_aware);
  PyHost host;
  const std::optional<uint64_t> written =
      run_released([&] { return pl::compress_in_primed_frames(*request, codecs, host); });
  if (!written) return std::nullopt;
  return py::int_(*written);
}

std::optional<py::int_> compress_queryable_over_budget(py::handle domain, py::handle codec, py::handle input_path,
                                                       py::handle output_path, py::handle preset,
                                                       py::handle delimiter, py::handle backend) {
  if (!py::hasattr(codec, "encode_bounded")) return std::nullopt;
  const auto request = bounded_request(domain, input_path, output_path, preset, backend, false);
  if (!request) return std::nullopt;
  auto table = table_codec(py::reinterpret_borrow<py::object>(codec));
  const pl::TableCodecMaker decoder = table_decoder(domain, delimiter);
  PyHost host;
  const std::optional<uint64_t> written = run_released(
      [&] { return pl::compress_queryable_over_budget(*request, *table, decoder, host); });
  if (!written) return std::nullopt;
  return py::int_(*written);
}

}  // namespace qz7::py
