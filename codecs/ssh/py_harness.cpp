#include "py_harness.h"

#include <string>
#include <utility>
#include <vector>

#include "codecs/ssh/harness.h"
#include "codecs/ssh/harness_report.h"
#include "codecs/ssh/py_codec.h"
#include "codecs/ssh/ssh_streams.h"
#include "framework/pybridge/buffer.h"
#include "framework/pybridge/io.h"
#include "framework/support/file_io.h"
#include "framework/support/xz.h"

namespace qz7::py {
namespace {

// An xz preset as the interpreter's lzma module takes it: an int that fits 32 bits.
uint32_t xz_preset(py::handle preset) {
  if (!PyLong_Check(preset.ptr())) throw py::type_error("an integer is required");
  const unsigned long v = PyLong_AsUnsignedLong(preset.ptr());
  if (v == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw py::error_already_set();
  if (v > UINT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "Value too large for uint32_t type");
    throw py::error_already_set();
  }
  return static_cast<uint32_t>(v);
}

}  // namespace

py::tuple serialize(py::handle streams, py::handle preset) {
  std::vector<py::object> objs;
  std::vector<std::unique_ptr<ByteView>> views;
  uint32_t level = 0;
  for (std::string_view name : ssh::kStreamNames) {
    PyObject* v = PyObject_GetItem(streams.ptr(), py::str(std::string(name)).ptr());
    if (!v) throw py::error_already_set();
    objs.push_back(py::reinterpret_steal<py::object>(v));
    views.push_back(std::make_unique<ByteView>(objs.back()));
    if (objs.size() == 1) level = xz_preset(preset);  // checked where the first stream is packed
  }
  std::vector<std::pair<std::string_view, std::string_view>> in;
  for (size_t k = 0; k < views.size(); ++k) in.emplace_back(ssh::kStreamNames[k], views[k]->view());
  ssh::Packed packed;
  {
    py::gil_scoped_release nogil;
    packed = ssh::pack_streams(in, level);
  }
  py::dict sizes;
  for (const auto& s : packed.sizes) sizes[py::str(s.name)] = py::make_tuple(s.raw, s.packed);
  return py::make_tuple(to_bytes(packed.blob), sizes);
}

py::dict deserialize(py::handle blob) {
  ByteView view(blob);
  std::vector<std::pair<std::string, std::string>> records;
  try {
    py::gil_scoped_release nogil;
    records = ssh::unpack_streams(view.view());
  } catch (const ssh::NonAsciiName& e) {
    // The interpreter's UnicodeDecodeError for the name.
    PyObject* s = PyUnicode_DecodeASCII(e.name.data(), static_cast<Py_ssize_t>(e.name.size()), nullptr);
    if (!s) throw py::error_already_set();
    Py_DECREF(s);
    throw;
  }
  py::dict out;
  for (const auto& [name, data] : records) out[py::str(name)] = to_bytes(data);
  return out;
}

py::tuple run(py::handle input_path, py::handle template_csv, py::handle preset) {
  SshCodec codec = make_codec(template_csv);
  const std::string path = fs_path(input_path);
  std::string original;
  {
    py::gil_scoped_release nogil;
    original = read_file(path);
  }
  py::tuple encoded = encode(codec, input_path, py::none());
  py::tuple packed = serialize(encoded[0], preset);
  py::bytes decoded_obj = decode(codec, deserialize(packed[0]));
  const std::string_view decoded = decoded_obj;
  const bool lossless = decoded == std::string_view(original);
  const uint32_t level = xz_preset(preset);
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
  py::object inp = args.size() > 0 ? py::object(args[0]) : py::str("data_sets/SSH.log");
  py::object csv = args.size() > 1 ? py::object(args[1]) : py::str("data_sets/OpenSSH_2k.log_templates.csv");
  py::object preset = py::int_(9);
  if (args.size() > 2) {
    PyObject* p = PyNumber_Long(py::object(args[2]).ptr());  // int(text), as the interpreter parses it
    if (!p) throw py::error_already_set();
    preset = py::reinterpret_steal<py::object>(p);
  }
  run(inp, csv, preset);
  return 0;
}

}  // namespace qz7::py
