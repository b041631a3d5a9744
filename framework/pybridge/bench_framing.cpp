#include "bench_framing.h"

#include <string_view>
#include <utility>

#include "framework/pybridge/buffer.h"
#include "framework/pybridge/xz_preset.h"
#include "framework/support/bench_framing.h"
#include "framework/support/varint.h"
#include "framework/support/xz.h"

namespace qz7::py {
namespace {

std::string encode_name(py::handle name, NameEncoding enc) {
  if (!PyUnicode_Check(name.ptr())) {
    PyErr_Format(PyExc_TypeError, "stream names must be str, not %.200s", Py_TYPE(name.ptr())->tp_name);
    throw py::error_already_set();
  }
  PyObject* b = enc == NameEncoding::ascii    ? PyUnicode_AsASCIIString(name.ptr())
                : enc == NameEncoding::utf8   ? PyUnicode_AsUTF8String(name.ptr())
                                              : PyUnicode_AsLatin1String(name.ptr());
  if (!b) throw py::error_already_set();
  py::object hold = py::reinterpret_steal<py::object>(b);
  return std::string(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
}

py::str decode_name(std::string_view bytes, NameEncoding enc) {
  const auto n = static_cast<Py_ssize_t>(bytes.size());
  PyObject* s = enc == NameEncoding::ascii    ? PyUnicode_DecodeASCII(bytes.data(), n, nullptr)
                : enc == NameEncoding::utf8   ? PyUnicode_DecodeUTF8(bytes.data(), n, nullptr)
                                              : PyUnicode_DecodeLatin1(bytes.data(), n, nullptr);
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

}  // namespace

py::tuple serialize_streams(py::handle streams, py::handle preset, NameEncoding names,
                            const std::vector<std::string>* order) {
  py::list keys;
  if (order) {
    for (const auto& n : *order) keys.append(py::str(n));
  } else {
    keys = py::list(streams.attr("keys")());
  }
  std::string out;
  put_varint(out, static_cast<uint64_t>(keys.size()));
  py::dict sizes;
  for (py::handle name : keys) {
    PyObject* value = PyObject_GetItem(streams.ptr(), name.ptr());
    if (!value) throw py::error_already_set();
    py::object hold = py::reinterpret_steal<py::object>(value);
    ByteView data(value);
    const uint32_t level = xz_preset(preset);  // checked where the compressor would check it
    std::string payload;
    {
      py::gil_scoped_release nogil;
      payload = xz_compress(data.view(), level);
    }
    sizes[name] = py::make_tuple(data.view().size(), payload.size());
    const std::string encoded = encode_name(name, names);
    put_varint(out, static_cast<uint64_t>(encoded.size()));
    out += encoded;
    put_varint(out, static_cast<uint64_t>(payload.size()));
    out += payload;
  }
  return py::make_tuple(py::bytes(out), sizes);
}

py::dict deserialize_streams(py::handle blob, NameEncoding names) {
  ByteView view(blob);
  FramingReader reader(view.view());
  py::dict out;
  for (uint64_t i = 0; i < reader.count(); ++i) {
    py::str name = decode_name(reader.name(), names);
    const std::string_view payload = reader.payload();
    std::string data;
    {
      py::gil_scoped_release nogil;
      data = xz_decompress(payload);
    }
    out[name] = py::bytes(data);
  }
  return out;
}

}  // namespace qz7::py
