/*
 * Makes callables that argparse runs on an option's text, and carries the memory budget from the
 * command line into the environment. Each callable reports bad text by setting a Python exception
 * and throwing error_already_set. The budget passes through as text: add_memory_budget_option
 * checks it while parsing, then apply_memory_budget stores it.
 */
#include "arg_types.h"

#include "framework/support/errors.h"
#include "framework/support/memory_budget.h"

#include <utility>

#include "text.h"

namespace qz7::py {

py::object int_at_least(long long least, std::string refusal) {
  return py::cpp_function(
      [least, refusal = std::move(refusal)](py::handle text) {
        py::object n = py::module_::import("builtins").attr("int")(text);
        // Compared as Python integers, so a number too large for long long is still judged
        // correctly. With least 1, "0" is refused and "1" passes.
        if (n < py::int_(least)) {
          py::object error = py::module_::import("argparse").attr("ArgumentTypeError");
          PyErr_SetObject(error.ptr(), concat({py::str(refusal), py::str(": "), py::str(text)}).ptr());
          throw py::error_already_set();
        }
        return n;
      },
      py::name("int"));
}

namespace {

constexpr const char* kSizeForms = " (such as 512M, 2G or 1.5GiB)";

py::object size_type() {
  return py::cpp_function(
      [](py::handle text) {
        if (!PyUnicode_Check(text.ptr()) || !parse_size(text_of(text))) {
          py::object error = py::module_::import("argparse").attr("ArgumentTypeError");
          PyErr_SetObject(error.ptr(), py::str("not a size: " + text_of(py::repr(text)) + kSizeForms).ptr());
          throw py::error_already_set();
        }
        // The text itself goes back, not the parsed size, because os.environ accepts only str
        // values.
        return py::reinterpret_borrow<py::object>(text);
      },
      py::name("size"));
}

}  // namespace

void add_memory_budget_option(py::handle parser) {
  parser.attr("add_argument")(
      "--memory-budget", py::arg("type") = size_type(), py::arg("default") = py::none(),
      py::arg("metavar") = "SIZE",
      py::arg("help") = std::string("memory the work may hold at once (default ") +
                        budget_text(DEFAULT_MEMORY_BUDGET) + ", or " + MEMORY_BUDGET_VARIABLE +
                        "); larger inputs take a bounded path");
}

void apply_memory_budget(py::handle args) {
  py::object value = py::getattr(args, "memory_budget", py::none());
  py::object environ = py::module_::import("os").attr("environ");
  if (!value.is_none()) {
    // Assigning through os.environ also updates the process's C environment. An option given here
    // replaces even an unreadable setting, as the check below is skipped.
    environ[py::str(MEMORY_BUDGET_VARIABLE)] = value;
    return;
  }
  if (!memory_budget_setting())
    throw ValueError(std::string(MEMORY_BUDGET_VARIABLE) + " is not a size: " +
                     text_of(py::repr(environ.attr("get")(MEMORY_BUDGET_VARIABLE))) + kSizeForms);
}

}  // namespace qz7::py
