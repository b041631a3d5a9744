#include "stream_dict.h"

#include "buffer.h"

namespace qz7::py {

py::dict to_dict(const StreamSet& streams) {
  py::dict out;
  for (const auto& [name, bytes] : streams.items) out[py::str(name)] = to_bytes(bytes);
  return out;
}

py::dict to_dict(const Stats& stats) {
  py::dict out;
  for (const auto& [key, value] : stats.items) out[py::str(key)] = py::int_(value);
  return out;
}

}  // namespace qz7::py
