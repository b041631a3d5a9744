// main: the "to" and "from" command line, its arguments taken apart by hand.
#include <string>

#include "framework/pybridge/io.h"
#include "framework/pybridge/stream_input.h"
#include "framework/pybridge/text.h"
#include "interop/parquet/bridge_text.h"
#include "py_bridge.h"

namespace qz7::py::parquet {

namespace {

bool equals(py::handle item, const char* text) {
  const int eq = PyObject_RichCompareBool(item.ptr(), py::str(text).ptr(), Py_EQ);
  if (eq < 0) throw py::error_already_set();
  return eq == 1;
}

int usage() {
  print_out(qz7::parquet::kUsage);
  return 2;
}

}  // namespace

int bridge_main(py::handle argv_in) {
  // The caller's own list (a list is not copied): the sort option is taken out of it.
  py::list argv(argv_in.is_none() ? py::object(py::module_::import("sys").attr("argv"))
                                  : py::reinterpret_borrow<py::object>(argv_in));
  if (argv.size() < 3) return usage();
  py::object command = argv[1], source = argv[2];

  // The first "--cluster-by" that has a value after it, wherever it stands; it is
  // looked for only after the command and the source were taken.
  py::object cluster_by = py::none();
  for (size_t i = 0; i + 1 < argv.size(); ++i) {
    if (!equals(argv[i], "--cluster-by")) continue;
    cluster_by = argv[i + 1].attr("split")(",");
    if (PySequence_DelSlice(argv.ptr(), static_cast<Py_ssize_t>(i), static_cast<Py_ssize_t>(i + 2)) != 0)
      throw py::error_already_set();
    break;
  }
  py::object out = argv.size() > 3 ? py::object(argv[3]) : py::object(py::none());
  if (!equals(command, "to") && !equals(command, "from")) return usage();
  if (out.is_none() && names_input_stream(source)) {
    print_err("error: name the output: a stream gives no name to derive one from: " + text_of(source));
    return 2;
  }
  const ReportsAside reports({out});  // what is written to a pipe goes there alone
  // A source read from a stream (a pipe, a FIFO, /dev/stdin) is read once, into a copy
  // that the readers take at their offsets.
  StreamInputs streams;
  py::object read = streams.once(source);

  if (equals(command, "to")) {
    py::dict r = to_qz7(read, out, py::none(), cluster_by);
    print_out(qz7::parquet::to_summary(text_of(source), text_of(r["out"]), r["rows"].cast<int64_t>(),
                                       r["cols"].cast<int64_t>(), r["source_bytes"].cast<int64_t>(),
                                       r["qz7"].cast<int64_t>(), r["ratio"].cast<double>()));
    return 0;
  }
  py::object csv = from_qz7(read, out, py::bool_(false));
  print_out(qz7::parquet::from_summary(text_of(source), text_of(csv)));
  return 0;
}

}  // namespace qz7::py::parquet
