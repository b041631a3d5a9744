// The qz7_arrow command line.
#include "framework/pushdown/py_answer.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/stream_input.h"
#include "framework/pybridge/text.h"
#include "interop/arrow/py_bridge.h"

namespace qz7::py::arrow {

using namespace pybind11::literals;

int arrow_main(py::handle argv) {
  py::module_ argparse = py::module_::import("argparse");
  py::object parser =
      argparse.attr("ArgumentParser")("description"_a = "Bridge a QZ-7 queryable archive to the Arrow ecosystem.");
  parser.attr("add_argument")("qz7", "help"_a = "a queryable archive (qcolumnar or qjson)");
  parser.attr("add_argument")("--to", "choices"_a = py::make_tuple("ipc", "feather", "pandas", "polars"),
                              "default"_a = "pandas",
                              "help"_a = "write an Arrow IPC or Feather file, or print the table as a pandas or "
                                         "Polars frame (default pandas)");
  parser.attr("add_argument")("--out", "metavar"_a = "FILE",
                              "help"_a = "the file --to ipc or feather writes (default: the archive's name with "
                                         ".arrow or .feather added)");
  parser.attr("add_argument")("--columns", "nargs"_a = "*", "metavar"_a = "COLUMN",
                              "help"_a = "only these columns, by name or index (default: all)");
  py::object args = parser.attr("parse_args")(argv);

  py::module_ self = py::module_::import("qz7_arrow");
  py::object archive = args.attr("qz7");
  py::object columns = args.attr("columns");
  const std::string to = text_of(args.attr("to"));
  py::object out = args.attr("out");
  const bool to_file = to == "ipc" || to == "feather";
  if (to_file && (out.is_none() || py::len(out) == 0)) {
    if (names_input_stream(archive)) {
      print_err("error: name the output (--out): a stream gives no name to derive one from: " + text_of(archive));
      return 2;
    }
    out = archive + py::str(to == "ipc" ? ".arrow" : ".feather");
  }
  const ReportsAside reports({to_file ? out : py::object(py::none())});  // an export written to a pipe goes there alone
  // An archive read from a stream (a pipe, a FIFO, /dev/stdin) is read once, into a copy
  // that the export and the count of what it leaves out read at their offsets.
  StreamInputs streams;
  archive = streams.once(archive);
  if (to_file) {
    py::object size = self.attr(to == "ipc" ? "write_ipc" : "write_feather")(archive, out, "columns"_a = columns);
    print_out("wrote " + text_of(size) + " bytes -> " + text_of(out));
  } else {
    py::object frame = self.attr(to == "polars" ? "to_polars" : "to_pandas")(archive, "columns"_a = columns);
    print_out(text_of(frame));
  }
  // Rows stored verbatim are not in the table: a scan of no column counts them.
  pushdown::py::print_not_searched(
      py::tuple(self.attr("to_arrow")(archive, "columns"_a = py::list(), "with_stats"_a = true))[1]);
  return 0;
}

}  // namespace qz7::py::arrow
