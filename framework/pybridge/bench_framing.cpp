/*
 * Turns a set of named Python streams into one framed blob and back. Serializing collects each
 * name and a view of its value in a FramingInput, whose frame() then compresses them all in one
 * call. Deserializing walks the blob's entries in order and fills a dict. Python objects are
 * touched only with the GIL held; it is released just around compression and decoding.
 */
#include "bench_framing.h"

#include <utility>

#include "framework/pybridge/text.h"
#include "framework/pybridge/xz_preset.h"

namespace qz7::py {

std::string encode_stream_name(py::handle name, NameEncoding encoding) {
  if (!PyUnicode_Check(name.ptr())) {
    PyErr_Format(PyExc_TypeError, "stream names must be str, not %.200s", Py_TYPE(name.ptr())->tp_name);
    throw py::error_already_set();
  }
  PyObject* b = encoding == NameEncoding::ascii  ? PyUnicode_AsASCIIString(name.ptr())
                : encoding == NameEncoding::utf8 ? PyUnicode_AsUTF8String(name.ptr())
                                                 : PyUnicode_AsLatin1String(name.ptr());
  if (!b) throw py::error_already_set();
  py::object hold = py::reinterpret_steal<py::object>(b);
  // The explicit length keeps a name that contains a NUL character whole.
  return std::string(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
}

py::str decode_stream_name(std::string_view bytes, NameEncoding encoding) {
  if (encoding == NameEncoding::utf8) return utf8_str_strict(bytes);
  if (encoding == NameEncoding::latin1) return latin1_str(bytes);
  PyObject* s = PyUnicode_DecodeASCII(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr);
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

std::string_view FramingInput::view(py::handle value) {
  // Each ByteView sits behind a pointer because it cannot be copied or moved, yet the vector must
  // grow. Its buffer also holds a reference to the value, so the caller may drop its own.
  held_.push_back(std::make_unique<ByteView>(value));
  return held_.back()->view();
}

void FramingInput::add(py::handle name, std::string encoded, std::string_view data) {
  names_.push_back(py::reinterpret_borrow<py::object>(name));
  encoded_.push_back(std::move(encoded));
  data_.push_back(data);
}

py::tuple FramingInput::frame(uint32_t preset) const {
  std::vector<std::pair<std::string_view, std::string_view>> streams;
  // These views point into encoded_ and the held buffers, which stay unchanged during the call.
  for (size_t i = 0; i < data_.size(); ++i) streams.emplace_back(encoded_[i], data_[i]);
  std::vector<FramedSize> sizes;
  std::string blob;
  {
    py::gil_scoped_release nogil;
    blob = frame_streams(streams, preset, &sizes);
  }
  py::dict size_map;
  // Sizes are matched to names by position; a name added twice keeps the later sizes.
  for (size_t i = 0; i < sizes.size(); ++i) size_map[names_[i]] = py::make_tuple(sizes[i].raw, sizes[i].packed);
  return py::make_tuple(to_bytes(blob), size_map);
}

py::tuple serialize_streams(py::handle streams, py::handle preset, NameEncoding names,
                            const std::vector<std::string>* order) {
  py::list keys;
  if (order) {
    for (const auto& n : *order) keys.append(py::str(n));
  } else {
    keys = py::list(streams.attr("keys")());
  }
  FramingInput in;
  // With no streams the loop never runs, so the preset goes unchecked and level stays 0.
  uint32_t level = 0;
  for (py::handle name : keys) {
    PyObject* value = PyObject_GetItem(streams.ptr(), name.ptr());
    if (!value) throw py::error_already_set();
    py::object hold = py::reinterpret_steal<py::object>(value);
    const std::string_view data = in.view(value);
    level = supported_xz_preset(preset);
    in.add(name, encode_stream_name(name, names), data);
  }
  return in.frame(level);
}

py::dict deserialize_streams(std::string_view blob, NameEncoding names, const UnframeLimits& limits) {
  FramingReader reader(blob);
  PayloadDecoder payloads(limits);
  py::dict out;
  for (uint64_t i = 0; i < reader.count(); ++i) {
    // The name is read and decoded before its payload, so a bad name is reported first.
    py::str name = decode_stream_name(reader.name(), names);
    const std::string_view payload = reader.payload();
    std::string data;
    {
      py::gil_scoped_release nogil;
      data = payloads.decode(payload);
    }
    out[name] = to_bytes(data);
  }
  return out;
}

py::dict deserialize_streams(py::handle blob, NameEncoding names, const UnframeLimits& limits) {
  // Keeps the blob's memory held until decoding ends, including while the GIL is released.
  ByteView view(blob);
  return deserialize_streams(view.view(), names, limits);
}

}  // namespace qz7::py
