/*
 * Runs compress, streaming compress, decompress and the integrity check for Python callers, and
 * starts or drops a RAW pass ahead of time. The compress and decompress calls share one pattern:
 * arguments are converted and codecs wrapped with the GIL held, then the pipeline runs through
 * run_released and takes the GIL back for each callback. In both compress functions the input is
 * spooled before the request is built, so that the request names the copy when there is one.
 * Wrappers, request and host are locals that the running work borrows.
 */
#include "py_pipeline.h"

#include <unistd.h>

#include <memory>
#include <optional>

#include "framework/container/py_container.h"
#include "framework/pipeline/decompress.h"
#include "framework/pipeline/in_memory_compress.h"
#include "framework/pipeline/py_codecs.h"
#include "framework/pipeline/py_report.h"
#include "framework/pipeline/py_spool.h"
#include "framework/pipeline/queryable_streaming.h"
#include "framework/pipeline/work_ahead.h"
#include "framework/pybridge/buffer.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/ints.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/objects.h"
#include "framework/support/sha256.h"

namespace qz7::py {

namespace pl = qz7::pipeline;

namespace {

// The RAW pass's request of these arguments, or nullopt when they are not a path, an
// int backend and preset and a line limit that is None or an int.
std::optional<pl::RawPassRequest> raw_pass_request(py::handle input_path, py::handle max_lines, py::handle backend,
                                                   py::handle preset) {
  if (!is_path_like(input_path) || !PyLong_Check(backend.ptr()) || !PyLong_Check(preset.ptr()) ||
      !(max_lines.is_none() || PyLong_Check(max_lines.ptr())))
    return std::nullopt;
  pl::RawPassRequest r;
  r.input = fs_path(read_path(input_path));
  // None leaves the limit unset, which differs from a limit of 0.
  if (!max_lines.is_none()) r.max_lines = clamp_int(max_lines);
  r.backend = clamp_int(backend);
  r.preset = clamp_int(preset);
  return r;
}

}  // namespace

bool start_raw_ahead(py::handle input_path, py::handle max_lines, py::handle backend, py::handle preset,
                     progress::Part* reading, progress::Part* raw_pass) {
  const std::optional<pl::RawPassRequest> request = raw_pass_request(input_path, max_lines, backend, preset);
  // From here on only plain C++ values are used, so other Python threads can run meanwhile.
  py::gil_scoped_release nogil;
  if (!request) {
    // Unsuitable arguments still drop a pass started earlier, so none is left over from a previous
    // call.
    pl::drop_raw_ahead();
    return false;
  }
  return pl::start_raw_ahead(*request, reading, raw_pass);
}

void drop_raw_ahead() {
  py::gil_scoped_release nogil;
  pl::drop_raw_ahead();
}

py::int_ compress(py::handle domain, py::handle input_path, py::handle output_path, py::handle preset,
                  py::handle template_csv, py::handle max_lines, py::handle delimiter, py::handle quote_aware,
                  py::handle backend, py::handle row_group, py::handle bloom, py::handle quiet,
                  py::handle keep_queryable, py::handle block_backend, py::handle header) {
  py::dict codec_kw;
  codec_kw["bloom"] = bloom;
  codec_kw["block_backend"] = block_backend;
  // A header of None is left out of the keywords, so make_codec sees no header argument at all.
  if (!header.is_none()) codec_kw["header"] = header;
  py::object codec =
      py::module_::import("qz7").attr("make_codec")(domain, template_csv, delimiter, quote_aware, row_group, **codec_kw);
  // The encode, the RAW pass and the gate each read the input: one read only once is
  // read from its copy.
  const SpooledInput spooled(input_path);
  pl::CompressRequest request;
  // Has to follow spooled: the path lookup inside compress_request yields the copy only while a
  // SpooledInput holds one.
  request.file = compress_request(domain, input_path, output_path, preset, backend, truthy(quiet));
  request.max_lines = slice_bound(max_lines);
  request.keep_queryable = truthy(keep_queryable);
  const std::unique_ptr<pl::InputEncoder> encoder = input_encoder(codec);
  // Wraps the same Python object as encoder does. A codec without encode_bounded gives a null
  // table, and bounded_codecs then leaves its table entries unset.
  const std::unique_ptr<pl::TableCodec> table = py::hasattr(codec, "encode_bounded") ? table_codec(codec) : nullptr;
  pl::CompressCodecs codecs;
  // A borrowed pointer: encoder and table own the wrappers and must outlive the run below.
  codecs.encoder = encoder.get();
  codecs.decoder = decoder_maker(domain, delimiter);
  codecs.bounded = bounded_codecs(domain, delimiter, quote_aware, table.get());
  PyHost host;
  return py::int_(run_released([&] { return pl::compress(request, codecs, host); }));
}

py::int_ compress_queryable_streaming(py::handle domain, py::handle input_path, py::handle output_path,
                                      py::handle preset, py::handle delimiter, py::handle backend,
                                      py::handle row_group, py::handle header) {
  py::object codec = py::module_::import("qz7").attr("make_codec")(
      domain, py::arg("delimiter") = delimiter, py::arg("row_group") = row_group, py::arg("header") = header);
  const SpooledInput spooled(input_path);  // read by its passes and the gate
  const pl::BoundedRequest request = compress_request(domain, input_path, output_path, preset, backend, false);
  // Borrowing adds a reference of the wrapper's own to row_group, which it passes again to each
  // encode_streaming call.
  const std::unique_ptr<pl::TableCodec> table = table_codec(codec, py::reinterpret_borrow<py::object>(row_group));
  pl::StreamingCodecs codecs;
  codecs.encoder = table.get();
  // Tells the path whether encode_bounded may be called; the wrapper has that method even when the
  // Python codec does not.
  codecs.bounded = py::hasattr(codec, "encode_bounded");
  codecs.decoder = decoder_maker(domain, delimiter);
  codecs.table_decoder = table_decoder_maker(domain, delimiter);
  PyHost host;
  return py::int_(run_released([&] { return pl::compress_queryable_streaming(request, codecs, host); }));
}

void decompress(py::handle input_path, py::handle output_path, bool quiet) {
  const pipeline::DecompressRequest request{fs_path(input_path), fs_path(output_path), text_of(output_path),
                                            backend_ceiling(), quiet};
  pipeline::Decoders decoders;
  // The path calls these makers without the GIL and supplies the domain, so each takes the GIL
  // before importing qz7. No delimiter is passed, which leaves make_codec to its default.
  decoders.whole = [](const std::string& domain) -> std::unique_ptr<pipeline::StreamDecoder> {
    py::gil_scoped_acquire gil;
    return line_codec(py::module_::import("qz7").attr("make_codec")(py::str(domain)));
  };
  decoders.table = [](const std::string& domain) {
    py::gil_scoped_acquire gil;
    return table_codec(py::module_::import("qz7").attr("make_codec")(py::str(domain)));
  };
  // Captures bare handles, which own no reference. They stay valid because the work ends before
  // this function returns, while the caller still holds its arguments. The result is the length of
  // what extract returns.
  decoders.extract_bundle = [input_path, output_path] {
    py::gil_scoped_acquire gil;
    return static_cast<uint64_t>(py::len(py::module_::import("qz7_bundle").attr("extract")(input_path, output_path)));
  };
  PyHost host;
  run_released([&] { pipeline::decompress(request, decoders, host); });
}

void verify_integrity(py::handle data, py::handle expected, py::handle output_path) {
  if (expected.is_none()) {
    print_out("  (no integrity hash in file)");
    return;
  }
  // Both views are declared outside the block below, so they hold their buffers while hashing runs
  // without the GIL and are released after it is back.
  ByteView d(data), e(expected);
  bool match;
  {
    py::gil_scoped_release nogil;
    // The digest is compared as a whole, so an expected value of any other length counts as a
    // mismatch.
    match = digest_bytes(sha256(d.view())) == e.view();
  }
  // The output is removed before the error is raised, since nothing after the raise would run.
  if (!match) {
    ::unlink(fs_path(output_path).c_str());  // a failed removal is ignored
    raise_qz7_error(
        "INTEGRITY CHECK FAILED -- decoded bytes do not match the embedded SHA-256 (corrupt file or tampered "
        "output); output discarded");
  }
  print_out("  integrity: SHA-256 verified (decode == original)");
}

}  // namespace qz7::py
