// The tools of the server and the child process that each one runs.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "framework/pybridge/io.h"
#include "framework/pybridge/objects.h"
#include "framework/support/file_io.h"
#include "framework/support/format.h"
#include "mcp_server/output_path.h"
#include "mcp_server/py_mcp.h"

namespace qz7::mcp::py {

using namespace pybind11::literals;
namespace qp = qz7::py;

namespace {

py::object os_path() { return py::module_::import("os").attr("path"); }

// The path a client gave, made absolute against the server's working folder (not
// normalised: "a/../b" stays as written after the folder).
py::object absolute(py::handle path) {
  return os_path().attr("join")(py::module_::import("os").attr("getcwd")(), path);
}

// A regular file, symbolic links followed; a directory, a missing path or one the
// file system cannot name fails.
bool is_file(py::handle path) { return qp::truthy(os_path().attr("isfile")(path)); }

// Where the child may write an archive without anyone having to read it: a regular
// file or a name nothing has yet. Anything else would keep the call (and every later
// one) waiting on a FIFO nobody reads, write into a device, or, for a descriptor of a
// process (/dev/stdout, /dev/fd/N, /proc/.../fd/N), send the archive into the captured
// output or the protocol's own stream.
bool writable_output(py::handle path) {
  const std::optional<std::string> bytes = qp::fs_path_if_any(path);
  if (!bytes) return false;
  if (own_descriptor(*bytes) || bytes->rfind("/proc/", 0) == 0) return false;
  struct stat st{};
  if (::stat(bytes->c_str(), &st) != 0) return errno == ENOENT;
  return S_ISREG(st.st_mode);
}

py::str concat(std::string_view head, py::handle tail) {
  return py::reinterpret_steal<py::str>(PyUnicode_Concat(py::str(std::string(head)).ptr(), tail.ptr()));
}

// The child's argument list: the subcommand, then "--" when a positional value would
// read as an option, then the positionals.
py::list child_args(const char* command, std::initializer_list<py::handle> positionals) {
  py::list args;
  args.append(command);
  for (py::handle p : positionals) {
    if (qp::truthy(p.attr("startswith")("-"))) {
      args.append("--");
      break;
    }
  }
  for (py::handle p : positionals) args.append(p);
  return args;
}

// Seconds a child that is asked to end (SIGTERM) has for its clean-up before it is
// killed.
constexpr double END_GRACE = 10.0;
// Seconds between two looks at a stop of the server while a child runs.
constexpr double STOP_LOOK = 0.1;

using Clock = std::chrono::steady_clock;

// When the server was asked to stop; none while it serves.
std::optional<Clock::time_point>& stop_asked() {
  static std::optional<Clock::time_point> at;
  return at;
}

void kill_child(py::object& child) {
  child.attr("kill")();
  child.attr("wait")();
  for (const char* pipe : {"stdout", "stderr"}) child.attr(pipe).attr("close")();
}

// Ends a child whose wait an error cuts short (Ctrl-C of a program that called _run):
// asked to end (SIGTERM), so that it removes what it was writing, and waited for, then
// killed when it still runs END_GRACE seconds later or the wait is cut short as well.
void end_child(py::object& child) {
  try {
    child.attr("terminate")();
    child.attr("communicate")("timeout"_a = END_GRACE);
  } catch (py::error_already_set&) {
    kill_child(child);
  }
}

}  // namespace

namespace {
std::string& module_name() {
  static std::string name;
  return name;
}
}  // namespace

void remember_module(py::module_& m) { module_name() = m.attr("__name__").cast<std::string>(); }

py::module_ mcp_module() { return py::module_::import(module_name().c_str()); }

ChildResult run_child(py::handle args, py::handle timeout) {
  py::module_ m = mcp_module();
  py::list argv;
  argv.append(py::module_::import("sys").attr("executable"));
  argv.append(m.attr("QZ7"));
  for (py::handle a : args) argv.append(a);
  py::module_ subprocess = py::module_::import("subprocess");
  py::object child = subprocess.attr("Popen")(argv, "cwd"_a = m.attr("ROOT"), "stdin"_a = subprocess.attr("DEVNULL"),
                                              "stdout"_a = subprocess.attr("PIPE"), "stderr"_a = subprocess.attr("PIPE"),
                                              "encoding"_a = "utf-8", "errors"_a = "replace");
  // The wait looks for a stop of the server every STOP_LOOK seconds: the child is then
  // asked to end, and killed when it still runs END_GRACE seconds later.
  const bool limited = !timeout.is_none();
  const double limit = limited ? timeout.cast<double>() : 0.0;
  const Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                        std::chrono::duration<double>(limited ? limit : 0.0));
  py::object timeout_expired = subprocess.attr("TimeoutExpired");
  enum class Ending { running, asked, killed } ending = Ending::running;
  py::tuple outputs;
  for (;;) {
    double look = STOP_LOOK;
    if (limited) look = std::min(look, std::max(0.0, std::chrono::duration<double>(deadline - Clock::now()).count()));
    try {
      outputs = child.attr("communicate")("timeout"_a = look);
      break;
    } catch (py::error_already_set& e) {
      if (!e.matches(timeout_expired)) {
        end_child(child);
        throw;
      }
    }
    const Clock::time_point now = Clock::now();
    if (limited && now >= deadline) {
      kill_child(child);
      PyErr_SetObject(timeout_expired.ptr(), timeout_expired(argv, timeout).ptr());
      throw py::error_already_set();
    }
    if (const std::optional<Clock::time_point>& stop = stop_asked()) {
      if (ending == Ending::running) {
        child.attr("terminate")();
        ending = Ending::asked;
      } else if (ending == Ending::asked && now - *stop >= std::chrono::duration<double>(END_GRACE)) {
        child.attr("kill")();
        ending = Ending::killed;
      }
    }
  }
  py::object out = outputs[0], err = outputs[1];
  py::object text = out.is_none() ? py::str("") : out;
  if (!err.is_none() && qp::truthy(err.attr("strip")())) text = text + py::str("\n") + err;
  ChildResult result;
  result.status = child.attr("returncode").cast<int>();
  result.text = text.attr("strip")();
  if (py::len(result.text) == 0) result.text = py::str("(exit " + std::to_string(result.status) + ", no output)");
  return result;
}

void ask_children_to_end() {
  if (!stop_asked()) stop_asked() = Clock::now();
}

void serve_children() { stop_asked().reset(); }

py::str run_text(py::handle args, py::handle timeout) { return run_child(args, timeout).text; }

namespace {

py::str run_tool(py::list args) { return run_child(args, py::int_(600)).text; }

}  // namespace

py::str qz7_compress(py::str input_path, py::str output_path, py::str domain, bool queryable) {
  py::object input = absolute(input_path);
  if (!is_file(input)) return concat("error: input not found: ", input_path);
  py::str shown = py::len(output_path) > 0 ? output_path
                                            : qp::fs_str(derived_output_path(qp::fs_path(input_path)));
  py::object output = absolute(shown);
  if (!writable_output(output)) return concat("error: output is not a regular file: ", shown);
  py::str codec = queryable ? py::str("qcolumnar") : domain;
  py::list args = child_args("compress", {codec, input, output});
  // Kept queryable as the description promises: without it the plain form could win
  // on size and the archive could not be queried.
  if (queryable) args.append("--keep-queryable");

  ChildResult child = run_child(args, py::int_(600));
  py::object text = child.text;
  // Only a command that succeeded wrote the file there; an older file is not its result.
  if (child.status == 0 && qp::truthy(os_path().attr("exists")(output))) {
    const uint64_t size = os_path().attr("getsize")(output).cast<uint64_t>();
    text = text + concat("\noutput: ", shown) + py::str(" (" + group(size) + " bytes)");
  }
  return text;
}

py::str qz7_info(py::str qz7_path) {
  py::object path = absolute(qz7_path);
  if (!is_file(path)) return concat("error: file not found: ", qz7_path);
  return run_tool(child_args("info", {path}));
}

py::str qz7_query(py::str qz7_path, py::str sql) {
  py::object path = absolute(qz7_path);
  if (!is_file(path)) return concat("error: file not found: ", qz7_path);
  return run_tool(child_args("sql", {path, sql}));
}

py::str qz7_verify_integrity(py::str qz7_path) {
  py::object path = absolute(qz7_path);
  if (!is_file(path)) return concat("error: file not found: ", qz7_path);
  return run_tool(child_args("integrity", {path}));
}

}  // namespace qz7::mcp::py
