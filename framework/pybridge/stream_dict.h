// Stream sets and report counts between the support library and Python dicts.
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

// A dict of stream name (str) -> bytes, in the stream set's order.
py::dict stream_set_to_dict(const StreamSet& streams);

// A dict of key (str) -> int, in insertion order.
py::dict stats_to_dict(const Stats& stats);

// A stream set handed in from Python: any mapping of str to a bytes-like object,
// its values viewed in place (no copy) for the life of this object, so the views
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
