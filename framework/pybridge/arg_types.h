// Value types for options of argparse parsers built through the interpreter.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace qz7::py {

namespace py = pybind11;

// An argparse type that reads an integer as int() does (and fails as it fails) and
// refuses one below least with argparse.ArgumentTypeError "<refusal>: <text>", which
// argparse reports as a usage error. Named "int", as argparse names the type in its
// message for a value int() refuses.
py::object int_at_least(long long least, std::string refusal);

// The --memory-budget option (a size such as 512M or 2G, memory_budget.h) added to
// parser; a value that is no size is a usage error.
void add_memory_budget_option(py::handle parser);
// Puts the budget the parsed arguments name (args.memory_budget, when given) into
// QZ7_MEMORY_BUDGET, where this process and every process it starts read it. With no
// option given, a QZ7_MEMORY_BUDGET that holds no size is refused with ValueError.
void apply_memory_budget(py::handle args);

}  // namespace qz7::py
