/*
 * Carries stream sets between Python mappings and the framed byte string. serialize gathers all
 * Python objects first, then compresses in one stretch without the GIL; deserialize releases it
 * for each payload and takes it back to fill the dict. The views passed to the framing code point
 * into Python buffers, so their owners stay alive in local variables meanwhile.
 */
#include "py_bench_framing.h"

#include <memory>

#include "bench_framing.h"
#include "framework/pybridge/buffer.h"
#include "framework/pybridge/xz_preset.h"
#include "framework/support/errors.h"

namespace qz7::bench_framing::py {
namespace {

using qz7::py::ByteView;

py::bytes encode_name(py::handle name, const char* codec) {
  py::object b = py::reinterpret_borrow<py::object>(name).attr("encode")(codec);
  // name may be an object whose own encode returns something else; the check makes the unchecked
  // cast below valid.
  if (!PyBytes_Check(b.ptr())) throw TypeError("encoded stream name is not bytes");
  return py::reinterpret_borrow<py::bytes>(b);
}

}  // namespace

py::tuple serialize(py::handle streams, py::handle preset, const std::vector<std::string>* names,
                    const char* name_codec) {
  py::list order;
  if (names) {
    for (const std::string& n : *names) order.append(py::str(n));
  } else {
    order = py::list(py::reinterpret_borrow<py::object>(streams));
  }
  std::vector<std::unique_ptr<ByteView>> views;
  std::vector<py::bytes> encoded;
  std::vector<Entry> entries;
  uint32_t level = 0;
  for (py::handle name : order) {
    py::object value = py::reinterpret_borrow<py::object>(streams)[name];
    // Read inside the loop so that a failed lookup of the first stream is reported before a bad
    // preset. With no streams the preset is never looked at.
    level = qz7::py::supported_xz_preset(preset);
    views.push_back(std::make_unique<ByteView>(value));
    encoded.push_back(encode_name(name, name_codec));
  }
  // The entries only borrow: encoded and views own the bytes and must last until frame returns.
  for (size_t i = 0; i < views.size(); ++i) entries.push_back({std::string_view(encoded[i]), views[i]->view()});
  std::vector<PackedSize> sizes;
  std::string blob;
  {
    py::gil_scoped_release nogil;
    blob = frame(entries, level, &sizes);
  }
  py::dict size_map;
  for (size_t i = 0; i < sizes.size(); ++i) size_map[order[i]] = py::make_tuple(sizes[i].raw, sizes[i].packed);
  return py::make_tuple(py::bytes(blob), size_map);
}

py::dict deserialize(py::handle blob, const char* name_codec) {
  ByteView in(blob);
  Reader reader(in.view());
  py::dict out;
  // A count larger than the records present does not loop on: the next length read past the end
  // throws.
  for (uint64_t n = reader.count(); n > 0; --n) {
    const std::string_view raw_name = reader.name();
    PyObject* name = PyUnicode_Decode(raw_name.data(), static_cast<Py_ssize_t>(raw_name.size()), name_codec, "strict");
    if (!name) throw py::error_already_set();
    py::object key = py::reinterpret_steal<py::object>(name);
    const std::string_view payload = reader.payload();
    std::string data;
    {
      py::gil_scoped_release nogil;
      data = unpack_payload(payload, kMaxPayloadOutput);
    }
    out[key] = py::bytes(data);
  }
  return out;
}

}  // namespace qz7::bench_framing::py
