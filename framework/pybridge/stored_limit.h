// A byte limit that one thread lowers while a codec's encode runs on another, handed
// to the codec as a capsule: the automatic selection gives it to a codec whose stored
// streams (packed as they are) already tell that its container cannot be the
// smallest once they pass the limit.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>

namespace qz7::py {

namespace py = pybind11;

// A capsule that points at limit, which must outlive every use of the capsule.
py::capsule stored_limit_capsule(std::atomic<uint64_t>& limit);

// The limit a capsule of stored_limit_capsule points at; the interpreter's error for
// anything else.
const std::atomic<uint64_t>& stored_limit_of(py::handle capsule);

}  // namespace qz7::py
