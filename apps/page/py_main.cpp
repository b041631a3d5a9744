// The page builder's command line: qz7-tool qz7_page INPUT OUTPUT [--title T] [--subtitle S].
#include <string>

#include "apps/page/py_page.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/text.h"
#include "framework/support/format.h"

namespace qz7::py {

// Runs the page builder from a command line. main works on its own list of the arguments:
// take_option pulls --title and --subtitle out of it wherever they stand, and what remains must be
// the input and the output, in that order. build then writes the page, and the dict it returns
// feeds the one-line report. The options have to come out first, because the count check sees only
// what is left.
const std::string_view kPageUsage =
    "qz7_page -- emit ONE self-contained \"QZ-7 Quorvane Database\" .html.\n"
    "\n"
    "    qz7-tool qz7_page data.csv archive.html  [--title \"My data\"] [--subtitle \"...\"]\n"
    "    qz7-tool qz7_page data.qz7 archive.html    # wrap an existing zstd-profile .qz7\n"
    "\n"
    "The output is a single HTML file that IS a searchable database: it embeds the\n"
    "~84 KB WASM decoder and the compressed archive (base64). Email it, put it on a USB\n"
    "stick, host it anywhere -- the recipient double-clicks and gets a branded, friendly\n"
    "search UI (named columns, full-text search, typed filters, a sortable/paginated\n"
    "results table, CSV export) running entirely in their browser. No install, no server,\n"
    "nothing uploaded. The same bytes remain a normal .qz7 (byte-for-byte recoverable).\n"
    "\n"
    "\n"
    "(the WASM build carries no lzma); a non-.qz7 input is compressed here with the\n"
    "queryable zstd profile through the verification gate.\n";

namespace {

// Takes the first occurrence of option and the argument after it out of args;
// IndexError "<option> needs a value after it" when nothing follows it.
py::object take_option(py::list& args, const char* option) {
  if (!args.contains(option)) return py::none();
  const py::ssize_t at = args.attr("index")(option).cast<py::ssize_t>();
  if (at + 1 >= static_cast<py::ssize_t>(args.size()))
    throw py::index_error(std::string(option) + " needs a value after it");
  py::object value = args[static_cast<size_t>(at + 1)];
  // Cuts the option and its value together: in [in, out, --title, T] at is 2, so items 2 and 3 go
  // and [in, out] stays. A repeated option is left behind as a positional argument.
  args.attr("__delitem__")(py::slice(at, at + 2, 1));
  return value;
}

}  // namespace

py::object main(py::handle argv) {
  // A new list, so that the deletions in take_option do not reach the sequence cli_args gave.
  PyObject* copied = PySequence_List(cli_args(argv).ptr());
  if (!copied) throw py::error_already_set();
  py::list args = py::reinterpret_steal<py::list>(copied);
  py::object title = take_option(args, "--title");
  py::object subtitle = take_option(args, "--subtitle");
  if (args.size() != 2) {
    print_out(kPageUsage);
    // Status 2 travels as a Python SystemExit, so the stack unwinds normally on the way out.
    PyErr_SetObject(PyExc_SystemExit, py::int_(2).ptr());
    throw py::error_already_set();
  }
  const ReportsAside reports({args[1]});  // a page written to a pipe goes there alone
  py::dict info = build(args[0], args[1], title, subtitle);
  // An empty list of names gives 0, which the report shows as "?".
  const size_t ncols = py::len(info["cols"]);
  print_out(text_of(args[1]) + ": " + group(info["html_bytes"].cast<unsigned long long>()) +
            " B self-contained (archive " + group(info["archive_bytes"].cast<unsigned long long>()) +
            " B + decoder); " + (ncols ? std::to_string(ncols) : std::string("?")) +
            " named cols; open it in any browser");
  return py::none();
}

}  // namespace qz7::py
