/*
 * Stores two separate, empty collections.Counter objects as attributes of the given Python object.
 */
#include "py_codec_class.h"

namespace qz7::osm::py {

void init_counters(py::handle self) {
  py::object counter = py::module_::import("collections").attr("Counter");
  self.attr("tag_key_counter") = counter();
  self.attr("role_counter") = counter();
}

}  // namespace qz7::osm::py
