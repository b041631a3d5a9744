/*
 * Moves a Python mapping of streams to and from one framed blob: serialize collects names and byte
 * views in a FramingInput and frames them in one go, and deserialize hands the blob to the shared
 * reader with an output ceiling.
 */
#include "py_framing.h"

#include "codecs/osm/decoding.h"
#include "framework/pybridge/bench_framing.h"
#include "framework/pybridge/xz_preset.h"
#include "framework/support/errors.h"

namespace qz7::osm::py {
namespace {

std::string ascii_name(py::handle name) {
  py::object b = py::reinterpret_borrow<py::object>(name).attr("encode")("ascii");
  // name may be any object with an encode method, so the result's type is tested before it is
  // treated as bytes.
  if (!PyBytes_Check(b.ptr())) throw TypeError("encoded stream name is not bytes");
  return std::string(py::reinterpret_borrow<py::bytes>(b));
}

}  // namespace

py::tuple serialize(py::handle streams, py::handle preset, const std::vector<std::string>* order) {
  py::list names;
  if (order) {
    for (const std::string& n : *order) names.append(py::str(n));
  } else {
    names = py::list(py::reinterpret_borrow<py::object>(streams));
  }
  qz7::py::FramingInput in;
  uint32_t level = 0;
  for (py::handle name : names) {
    py::object value = py::reinterpret_borrow<py::object>(streams)[name];
    // Read after the lookup, so a missing stream raises its KeyError before a bad preset is
    // noticed; with no streams the preset is never read and level stays 0.
    level = qz7::py::xz_preset(preset);
    const std::string_view data = in.view(value);
    in.add(name, ascii_name(name), data);
  }
  return in.frame(level);
}

py::dict deserialize(py::handle blob) {
  UnframeLimits limits;
  limits.max_payload = kDefaultMaxOutput;
  return qz7::py::deserialize_streams(blob, qz7::py::NameEncoding::ascii, limits);
}

}  // namespace qz7::osm::py
