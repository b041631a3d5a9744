// The C++ side of the Python class CodecOSM, shared by codec_osm (which binds it) and
// codec_osm_v2 (whose ColumnarOSM extends it, across the two modules).
//
// The object's state lives in its instance dictionary, where the interpreter sees
// it: tag_key_counter and role_counter (collections.Counter objects, created empty
// by the initialiser and only ever grown by encode) and, after an encode, the
// vocabulary attributes _tag_keys, _tag_key_dict, _roles and _role_dict.
#pragma once

#include <pybind11/pybind11.h>

namespace qz7::osm::py {

namespace py = pybind11;

struct CodecOSM {
  virtual ~CodecOSM() = default;
};

// Gives a new codec object its two empty counters.
void init_counters(py::handle self);

// Makes cls's initialiser take no arguments and give the object its counters.
// REQUIRES: cls has been bound with py::dynamic_attr().
template <class Class>
void define_counter_init(Class& cls, const char* doc) {
  cls.def(py::init<>());
  py::object construct = cls.attr("__init__");
  cls.attr("__init__") = py::cpp_function(
      [construct](py::handle self) {
        construct(self);
        init_counters(self);
      },
      py::name("__init__"), py::is_method(cls), py::doc(doc));
}

}  // namespace qz7::osm::py
