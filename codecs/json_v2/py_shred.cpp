/*
 * Connects the plain shredding codec to Python. Encoding loads a file, checks it and shreds its
 * lines into the tables of the codec object; decoding needs only a mapping of streams. The
 * benchmark joins both halves, using the same decode adapter as the decode function.
 */
#include "py_shred.h"

#include "codecs/json_common/json_errors.h"
#include "codecs/json_common/py_codec.h"
#include "codecs/json_v2/shred.h"
#include "framework/support/utf8.h"

namespace qz7::json::py {
namespace {

// decode_shred looks up all seven by name, so a stream added there must be listed here too.
const std::vector<const char*> kStreamNames = {"meta", "flags", "tape", "keyvocab", "verbatim", "value_index", "values"};

std::string decode_views(const StreamViews& v, size_t cap) { return decode_shred(v, cap); }

}  // namespace

ShredCodec::ShredCodec() : ShredState(no_rules(), TextCodec::utf8) {}

Encoded ShredCodec::encode_file(py::handle input_path, py::handle max_lines) {
  InputLines input(input_path, max_lines);
  try {
    return locked([&](Shredder& sh) {
      Encoded enc;
      input.load();
      // Tested before any line is shredded, so a file that is not UTF-8 adds nothing to the
      // shredder's tables.
      if (!valid_utf8(input.data())) throw Utf8DecodeError(input.data());
      encode_shred_lines(sh, input.lines(), input.trailing_nl(), enc.streams, enc.stats);
      enc.raw = input.take_raw();
      return enc;
    });
  } catch (const Utf8DecodeError& e) {
    raise_utf8_error(e.data);  // the file's bytes are still held by input
  }
}

py::tuple ShredCodec::encode(py::handle input_path, py::handle max_lines) {
  return encoded_to_tuple(encode_file(input_path, max_lines));
}

py::bytes decode_shred_streams(py::handle streams, py::handle max_output) {
  return decode_mapping(streams, kStreamNames, max_output, decode_views);
}

py::tuple run_shred(py::handle input_path, py::handle preset, py::handle max_lines) {
  const BenchLabels labels{"Lossless JSON v2 (shredded)", "QZ-7 v2", false};
  auto encode = [](py::handle path, py::handle limit) {
    // A new codec for each call keeps keys and columns of earlier encodes out of the measured
    // streams.
    ShredCodec codec;
    return codec.encode_file(path, limit);
  };
  return run_bench_command(labels, encode, decode_views, input_path, preset, max_lines);
}

py::object main_shred(py::handle argv) { return bench_main("codec_json_v2", argv); }

}  // namespace qz7::json::py
