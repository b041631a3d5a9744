// The table command line: append one CSV batch, or scan with at most one range.
#include <algorithm>
#include <string>

#include "framework/pybridge/command_line.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/objects.h"
#include "framework/pybridge/text.h"
#include "framework/pushdown/answer.h"
#include "tables/table/py_table.h"

namespace qz7::py::table {

const std::string_view kUsage = "usage: qz7_table <dir> append <csv> | <dir> scan [col:lo:hi] | <dir> compact";

namespace {

// {column: (lo, hi)} of a col:lo:hi argument.
py::dict range_predicate(py::handle arg) {
  py::list parts = py::str(arg).attr("split")(":");
  if (parts.size() != 3)
    throw py::value_error("the predicate " + text_of(py::repr(arg)) +
                          " is not col:lo:hi (a column, then its lowest and highest value)");
  py::dict where;
  const std::string of = " bound of the predicate " + text_of(py::repr(arg));
  where[parts[0]] =
      py::make_tuple(whole_number_arg(parts[1], "the lower" + of), whole_number_arg(parts[2], "the upper" + of));
  return where;
}

}  // namespace

py::int_ main(py::object argv) {
  py::list args = cli_args(argv);
  if (args.size() < 2) {
    print_out(kUsage);
    return py::int_(2);
  }
  py::object cmd = args[1];
  // Only an append makes a table; any other command on a folder that is not there is
  // a mistyped path, and creates nothing.
  if (!cmd.equal(py::str("append"))) require_folder(args[0]);
  py::object table = py::module_::import("qz7_table").attr("AppendableTable")(args[0]);
  if (cmd.equal(py::str("append"))) {
    if (args.size() < 3) throw py::index_error("missing the CSV file to append (" + std::string(kUsage) + ")");
    py::object record = table.attr("append_csv")(py::object(args[2]), false);
    print_out(text_of(py::repr(record)));
  } else if (cmd.equal(py::str("scan"))) {
    py::object where = args.size() > 2 ? py::object(range_predicate(args[2])) : py::object(py::none());
    py::tuple result = table.attr("scan")(where, py::none());
    print_out(std::to_string(py::len(result[0])) + " rows; " +
              text_of(py::module_::import("json").attr("dumps")(result[1])));
    py::object get = py::reinterpret_borrow<py::object>(result[1]).attr("get");
    // Segments written before their directories carried a checksum: a compaction
    // rewrites them through the table, with their checksums.
    py::object unchecked = get("unchecked", "");
    if (qz7::py::truthy(unchecked))
      print_err(pushdown::unchecked_line(text_of(unchecked), "the segments through the table to add them (qz7-tool "
                                                              "qz7_table " + text_of(args[0]) + " compact)"));
  } else if (cmd.equal(py::str("compact"))) {
    // Every segment merged and rewritten, a single one included; nothing on an empty
    // table.
    const size_t count = py::len(table.attr("manifest")["segments"]);
    py::object record = count ? table.attr("compact")(py::int_(std::max<size_t>(count, 2))) : py::none();
    print_out(text_of(py::repr(record)));
  }
  print_out(text_of(py::repr(table.attr("stats")())));
  return py::int_(0);
}

}  // namespace qz7::py::table
