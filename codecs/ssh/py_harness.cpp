/*
 * Packs a stream set into one blob of xz payloads, unpacks such a blob, and measures a full round
 * trip on a log file. run chains the steps: encode, serialize, deserialize, decode, then a
 * comparison of the decoded bytes with the file and a plain xz of the same text for the size
 * report. main turns the command line into the three objects run takes. The GIL is given up in run
 * while the file is read and while the plain xz is made.
 */
#include "py_harness.h"

#include <string>

#include "codecs/ssh/harness_report.h"
#include "codecs/ssh/py_codec.h"
#include "codecs/ssh/ssh_streams.h"
#include "framework/pybridge/bench_framing.h"
#include "framework/pybridge/command_line.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/stream_input.h"
#include "framework/support/file_io.h"
#include "framework/support/xz.h"

namespace qz7::py {
namespace {

// What one payload of a harness blob may take to decode.
constexpr uint64_t kPayloadMemlimit = uint64_t{1} << 30;
constexpr size_t kPayloadMaxOutput = size_t{1} << 34;

// An xz preset as this harness reads it: an int that fits 32 bits. Unlike the shared
// qz7::py::xz_preset, None is a TypeError and the messages for negative and huge
// values are those of the interpreter's unsigned long conversion.
uint32_t harness_preset(py::handle preset) {
  if (!PyLong_Check(preset.ptr())) throw py::type_error("an integer is required");
  const unsigned long v = PyLong_AsUnsignedLong(preset.ptr());
  // ULONG_MAX is also a valid result, so the pending error is what tells a failed conversion from
  // that number.
  if (v == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw py::error_already_set();
  // Where unsigned long has 64 bits, 4294967296 converts without error and is stopped here; where
  // it has 32 bits, the conversion itself raises.
  if (v > UINT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "Value too large for uint32_t type");
    throw py::error_already_set();
  }
  return static_cast<uint32_t>(v);
}

}  // namespace

py::tuple serialize(py::handle streams, py::handle preset) {
  FramingInput in;
  // The preset is converted only after the first stream has been looked up and viewed, so a
  // missing "meta" is reported before a bad preset.
  uint32_t level = 0;
  bool first = true;
  for (std::string_view name : ssh::kStreamNames) {
    py::str key{std::string(name)};
    PyObject* v = PyObject_GetItem(streams.ptr(), key.ptr());
    if (!v) throw py::error_already_set();
    py::object value = py::reinterpret_steal<py::object>(v);
    const std::string_view data = in.view(value);
    if (first) level = harness_preset(preset);  // read where the first stream is packed
    first = false;
    in.add(key, std::string(name), data);
  }
  return in.frame(level);
}

py::dict deserialize(py::handle blob) {
  UnframeLimits limits;
  limits.memlimit = kPayloadMemlimit;
  limits.max_payload = kPayloadMaxOutput;
  return deserialize_streams(blob, NameEncoding::ascii, limits);
}

py::tuple run(py::handle input_path, py::handle template_csv, py::handle preset) {
  SshCodec codec = make_codec(template_csv);
  const std::string path = fs_path(input_path);
  std::string original;
  {
    // Only C++ strings are touched without the GIL; the path was taken out of its Python object
    // beforehand.
    py::gil_scoped_release nogil;
    original = read_file(path);
  }
  py::tuple encoded = encode(codec, input_path, py::none());
  py::tuple packed = serialize(encoded[0], preset);
  py::bytes decoded_obj = decode(codec, deserialize(packed[0]));
  // A view into decoded_obj, which must stay alive until the report has been printed.
  const std::string_view decoded = decoded_obj;
  const bool lossless = decoded == std::string_view(original);
  const uint32_t level = harness_preset(preset);
  uint64_t lzma_size = 0;
  {
    py::gil_scoped_release nogil;
    lzma_size = xz_compress(original, level).size();
  }

  ssh::ReportInput r;
  r.input_name = py::str(py::module_::import("os.path").attr("basename")(input_path));
  r.original = original;
  r.decoded = decoded;
  for (auto kv : encoded[1].cast<py::dict>()) r.stats[kv.first.cast<std::string>()] = kv.second.cast<long long>();
  // The view stays valid because packed still owns the bytes object.
  const std::string_view blob = packed[0].cast<py::bytes>();
  r.blob_size = blob.size();
  for (auto kv : packed[1].cast<py::dict>()) {
    py::tuple pair = kv.second.cast<py::tuple>();
    r.sizes.push_back({kv.first.cast<std::string>(), pair[0].cast<uint64_t>(), pair[1].cast<uint64_t>()});
  }
  r.lzma_size = lzma_size;
  r.preset = py::str(preset);
  for (const std::string& line : ssh::report_lines(r)) print_out(line);
  return py::make_tuple(lossless, r.blob_size, lzma_size);
}

int main(py::handle argv) {
  py::list args = cli_args(argv);
  // Declared first so that it outlives run, which hands the input path to both read_file and
  // encode; a pipe could not be read twice.
  StreamInputs streams;  // a pipe is read once, into a copy the measurement reads
  py::object inp = streams.once(args.size() > 0 ? py::object(args[0]) : py::str("data_sets/SSH.log"));
  py::object csv =
      streams.once(args.size() > 1 ? py::object(args[1]) : py::str("data_sets/OpenSSH_2k.log_templates.csv"));
  py::object preset = py::int_(9);
  if (args.size() > 2) {
    preset = whole_number_arg(args[2], "the xz preset");
  }
  run(inp, csv, preset);
  return 0;
}

}  // namespace qz7::py
