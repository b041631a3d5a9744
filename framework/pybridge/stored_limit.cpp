/*
 * Passes a pointer to the limit through Python in a capsule that does not own it; the name check
 * rejects any other capsule.
 */
#include "stored_limit.h"

namespace qz7::py {
namespace {

constexpr const char* kName = "qz7.stored_limit";

}  // namespace

py::capsule stored_limit_capsule(std::atomic<uint64_t>& limit) { return py::capsule(&limit, kName); }

const std::atomic<uint64_t>& stored_limit_of(py::handle capsule) {
  void* p = PyCapsule_GetPointer(capsule.ptr(), kName);
  if (!p) throw py::error_already_set();
  return *static_cast<const std::atomic<uint64_t>*>(p);
}

}  // namespace qz7::py
