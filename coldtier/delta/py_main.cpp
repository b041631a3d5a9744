// The delta-qz7 command line: tier, rehydrate or list the active files of a table.
#include <sys/stat.h>

#include <string>

#include "coldtier/delta/py_delta.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/text.h"

namespace qz7::py::delta {

using namespace pybind11::literals;

namespace {

// argparse itself exits on a missing or unknown subcommand, so run_main sees only the three names
// registered here.
py::object build_parser() {
  py::object parser = py::module_::import("argparse").attr("ArgumentParser")(
      "prog"_a = "delta-qz7", "description"_a = "Delta-Lake-aware QZ-7 cold tiering");
  py::object sub = parser.attr("add_subparsers")("dest"_a = "cmd", "required"_a = true);
  py::object p = sub.attr("add_parser")("tier");
  p.attr("add_argument")("table");
  p.attr("add_argument")("--delete-original", "action"_a = "store_true");
  p.attr("add_argument")("--dry-run", "action"_a = "store_true");
  // The default None reaches tier_table unchanged and from there the archive writer.
  p.attr("add_argument")("--row-group", "type"_a = py::module_::import("builtins").attr("int"), "default"_a = py::none());
  sub.attr("add_parser")("rehydrate").attr("add_argument")("table");
  sub.attr("add_parser")("list").attr("add_argument")("table");
  return parser;
}

// stat follows symbolic links, so a link to a regular file counts; any stat failure counts as not
// there.
bool regular(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void run_main(py::handle argv) {
  py::object args = build_parser().attr("parse_args")(cli_args(argv));
  const std::string cmd = text_of(args.attr("cmd"));
  py::object print = py::module_::import("builtins").attr("print");
  if (cmd == "list") {
    for (py::handle p : active_data_files(args.attr("table"))) {
      const std::string path = fs_path(p);
      // Cold means only the archive is left. A file that has both, or neither, is listed as "[pq
      // ]".
      const bool cold = regular(path + kSuffix) && !regular(path);
      print_out((cold ? "[qz7] " : "[pq ] ") + text_of(p));
    }
  } else if (cmd == "tier") {
    // The returned records are dropped here; the user sees the lines sent to print.
    tier_table(args.attr("table"), py::bool_(args.attr("delete_original")), py::bool_(args.attr("dry_run")),
               args.attr("row_group"), print);
  } else {
    // What remains is "rehydrate", by the parser's choice of commands.
    rehydrate(args.attr("table"), print);
  }
}

}  // namespace qz7::py::delta
