// Stream sets and statistics as Python dicts, in insertion order.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/pybridge/buffer.h"
#include "framework/support/stream_set.h"

namespace qz7::py {

namespace py = pybind11;

// {name: bytes} in stream-set order.
py::dict to_dict(const StreamSet& streams);

// {key: int} in insertion order.
py::dict to_dict(const Stats& stats);

// A copy of a mapping of str names to bytes-like values: names in the mapping's key
// order (a snapshot taken first), as UTF-8 (UnicodeEncodeError for lone surrogates,
// TypeError for a name that is not str), values through the buffer protocol.
StreamSet stream_set_from(py::handle mapping);

// A stream set handed in from Python, viewed in place (no copy): any mapping of str
// to a bytes-like object, its values held for the life of this object, so the views
// stay valid while the GIL is released. A non-mapping, a name that is not str or a
// value that is not bytes-like raises the interpreter's TypeError.
class StreamSetArg {
 public:
  explicit StreamSetArg(py::handle mapping);
  const std::vector<std::pair<std::string, std::string_view>>& items() const { return items_; }

 private:
  std::vector<std::unique_ptr<ByteView>> views_;
  std::vector<std::pair<std::string, std::string_view>> items_;
};

}  // namespace qz7::py
