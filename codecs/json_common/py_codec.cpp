/*
 * Connects Python callers to encoders and decoders that work on plain bytes. Arguments are parsed
 * and Python objects are built with the GIL held, while decoding and benchmarking run with it
 * released. An InputLines object is used in a fixed order: construct, load, read the lines, then
 * take_raw last, because that call may give the file's bytes away.
 */
#include "py_codec.h"

#include "codecs/json_common/json_errors.h"
#include "framework/pybridge/bench_framing.h"
#include "framework/pybridge/command_line.h"
#include "framework/pybridge/ints.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/stream_dict.h"
#include "framework/pybridge/xz_preset.h"
#include "framework/support/file_io.h"

namespace qz7::json::py {

InputLines::InputLines(py::handle input_path, py::handle max_lines)
    : path_(qz7::py::fs_path(input_path)), max_lines_(qz7::py::slice_bound(max_lines)) {}

void InputLines::load() {
  data_ = read_file(path_);
  // lines_ holds views into data_, so data_ must stay unchanged for as long as the lines are read.
  lines_ = split_lines(data_);
  apply_max_lines(lines_.lines, max_lines_);
}

std::string InputLines::take_raw() {
  // With a limit set, even one that cut nothing, the bytes are rebuilt from the kept lines.
  if (max_lines_) return covered_bytes(lines_.lines, lines_.trailing_nl);
  lines_.lines.clear();  // the views would dangle once the bytes move out
  return std::move(data_);
}

py::tuple encoded_to_tuple(const Encoded& enc) {
  return py::make_tuple(qz7::py::to_dict(enc.streams), qz7::py::to_dict(enc.stats), py::bytes(enc.raw));
}

py::dict deserialize_blob(py::handle blob, bool latin1_names) {
  UnframeLimits limits;
  limits.memlimit = uint64_t{1} << 30;
  limits.max_total = kDecodeCeiling;
  return qz7::py::deserialize_streams(
      blob, latin1_names ? qz7::py::NameEncoding::latin1 : qz7::py::NameEncoding::utf8, limits);
}

py::bytes decode_mapping(py::handle streams, const std::vector<const char*>& names, py::handle max_output,
                         const DecodeFn& decode) {
  qz7::py::StreamLookup lookup(streams);
  StreamViews views;
  for (const char* name : names) views.add(name, lookup.find(name));
  size_t cap = kDecodeCeiling;
  if (!max_output.is_none()) {
    const auto m = qz7::py::slice_bound(max_output);
    // Casting -1 to size_t would give the largest limit, so a negative bound becomes 0.
    cap = *m < 0 ? 0 : static_cast<size_t>(*m);
  }
  std::string out;
  try {
    // The release ends with the try block, so the GIL is held again when the handler below raises
    // a Python error.
    py::gil_scoped_release nogil;
    out = decode(views, cap);
  } catch (const Utf8DecodeError& e) {
    raise_utf8_error(e.data);  // the views are still alive here
  }
  return py::bytes(out);
}

py::tuple run_bench_command(const BenchLabels& labels, const EncodeFn& encode, const DecodeFn& decode,
                            py::handle input_path, py::handle preset, py::handle max_lines) {
  const Encoded enc = encode(input_path, max_lines);
  const uint32_t level = qz7::py::xz_preset(preset);
  BenchResult result;
  {
    py::gil_scoped_release nogil;
    result = run_bench(enc, level, [&](const StreamViews& v) { return decode(v, kDecodeCeiling); });
  }
  py::module_ os = py::module_::import("os");
  py::object base = os.attr("fsdecode")(os.attr("path").attr("basename")(input_path));
  // surrogateescape turns file name bytes that are not valid UTF-8 back into the bytes they were.
  const std::string name = py::bytes(base.attr("encode")("utf-8", "surrogateescape"));
  std::string scope = "full file";
  // None and 0 both report the full file; 1000000 reads "first 1,000,000 lines".
  if (PyObject_IsTrue(max_lines.ptr()) == 1)
    scope = "first " + std::string(py::str(py::module_::import("builtins").attr("format")(max_lines, ","))) + " lines";
  for (const auto& line : bench_report(labels, name, scope, level, enc, result)) qz7::py::print_out(line);
  return py::make_tuple(result.lossless, result.blob_size, result.lzma_size);
}

py::object bench_main(const char* module, py::handle argv) {
  py::list args = qz7::py::cli_args(argv);
  py::object path = args.size() > 0 ? py::object(args[0]) : py::str("2024-01-01-12.json/2024-01-01-12.json");
  py::object preset = args.size() > 1 ? qz7::py::whole_number_arg(args[1], "the xz preset") : py::int_(9);
  py::object limit = py::none();
  if (args.size() > 2) {
    limit = qz7::py::whole_number_arg(args[2], "the line limit");
    // As a slice bound 0 would keep no lines, so it is turned into None, which keeps them all.
    if (PyObject_IsTrue(limit.ptr()) == 0) limit = py::none();
  }
  py::module_::import(module).attr("run")(path, preset, limit);
  return py::none();
}

}  // namespace qz7::json::py
