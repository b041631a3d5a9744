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

}  // namespace qz7::py
