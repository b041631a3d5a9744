// Stream sets and statistics as Python dicts, in insertion order.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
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

// The streams a decoder reads, looked up by name in a Python stream set: every value
// found is held and viewed in place for the life of this object, so the views stay
// valid while the GIL is released.
class StreamLookup {
 public:
  explicit StreamLookup(py::handle streams) : streams_(streams) {}
  // streams[name]: the mapping's own KeyError when absent (with the reason that the
  // archive is damaged, pybridge/errors.h), the interpreter's TypeError when the
  // value is not bytes-like.
  std::string_view require(const char* name);
  // As require, but nullopt when the mapping raises KeyError for the name.
  std::optional<std::string_view> find(const char* name);

 private:
  py::handle streams_;
  std::vector<std::unique_ptr<ByteView>> held_;
};

}  // namespace qz7::py
