#include "arg_types.h"

#include <utility>

#include "text.h"

namespace qz7::py {

py::object int_at_least(long long least, std::string refusal) {
  return py::cpp_function(
      [least, refusal = std::move(refusal)](py::handle text) {
        py::object n = py::module_::import("builtins").attr("int")(text);
        if (n < py::int_(least)) {
          py::object error = py::module_::import("argparse").attr("ArgumentTypeError");
          PyErr_SetObject(error.ptr(), concat({py::str(refusal), py::str(": "), py::str(text)}).ptr());
          throw py::error_already_set();
        }
        return n;
      },
      py::name("int"));
}

}  // namespace qz7::py
