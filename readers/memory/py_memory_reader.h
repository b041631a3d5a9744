// Module qz7reader's class QZ7Reader: a queryable container read whole into memory,
// answering schema, name, resolution, scan and column-statistics requests.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

namespace qz7::readers::py {

namespace py = pybind11;

// Defines QZ7Reader on m.
void bind_memory_reader(py::module_& m);

// The program entry's usage line.
extern const std::string_view kReaderUsage;

// The program entry: prints "schema: " and the schema mapping of the file named by
// the first argument (argv None: sys.argv[1:]). Without an argument, a usage line on
// stderr and 2.
int reader_main(py::handle argv);

}  // namespace qz7::readers::py
