// The Parquet file of an archive made in a process of its own, so that whatever the
// conversion maps, keeps or fails on goes with that process, never with the server.
#include <errno.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <thread>

#include "coldtier/iceberg/py_iceberg.h"
#include "framework/http/http_frame.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/text.h"
#include "framework/support/errors.h"
#include "framework/support/interrupt.h"
#include "framework/support/memory.h"
#include "framework/support/memory_budget.h"

namespace qz7::py::iceberg {

using namespace pybind11::literals;

namespace {

// The conversion process's exit statuses beside 0 (done).
constexpr int CHILD_FAILED = 1;
constexpr int CHILD_NO_MEMORY = 3;
constexpr int CHILD_ORPHANED = 4;

// The conversion's last line on its standard error: the tag, a tab, the kind of its
// failure ("memory", "qz7", "value", "os" or "error"), a tab and its reason.
constexpr std::string_view REPORT_TAG = "qz7-parquet-conversion";

// Kept out of the conversion's reason: what would split its report line.
std::string one_line(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  return text;
}

// The program the conversion process runs: the modules' own folder first (never the
// current directory), then _parquet_child with the archive and the output.
constexpr const char* CHILD_PROGRAM =
    "import sys\n"
    "sys.path[:] = [sys.argv[1]] + [p for p in sys.path if p not in ('', '.')]\n"
    "import iceberg_front\n"
    "sys.exit(iceberg_front._parquet_child(sys.argv[2], sys.argv[3]))\n";

// The most of the conversion's standard error read for its report: its end.
constexpr Py_ssize_t REPORT_BYTES = 64 << 10;
// How long the wait for a conversion goes before it looks for a stop, in seconds.
constexpr double WAIT_STEP_SECONDS = 0.1;

// Ends this process when its standard input ends: the server that started it holds
// the other end for as long as it wants the conversion, and the end goes when it dies.
void end_with_the_server() {
  std::thread([] {
    char c;
    for (;;) {
      const ssize_t got = ::read(0, &c, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) ::_exit(CHILD_ORPHANED);
    }
  }).detach();
}

void report(const std::string& kind, const std::string& why) {
  const std::string line = std::string(REPORT_TAG) + '\t' + kind + '\t' + one_line(why) + '\n';
  const ssize_t ignored = ::write(2, line.data(), line.size());
  (void)ignored;
}

// The limits a conversion process starts under, as a refusal names them.
std::string limits_text() {
  struct rlimit rl{};
  if (::getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
    return "the address-space limit of " + budget_text(static_cast<uint64_t>(rl.rlim_cur));
  return "the memory limit of the process's control group";
}

// What making the archive's Parquet file needs of the address space, for a refusal:
// the program (base, what this process maps before it reads the table) and, for a
// queryable table, what a row group at a time holds by the estimate.
std::string need_text(py::handle archive, uint64_t base) {
  const std::string program = budget_text(base) + " of it for the program";
  try {
    py::object stream = py::module_::import("qz7_duckdb").attr("_TableStream")(archive);
    const uint64_t group = py::cast<uint64_t>(stream.attr("_group_need")());
    return "; made a row group at a time it needs at least about " + budget_text(base + group) + " of address space, " +
           program;
  } catch (py::error_already_set&) {
    return "; the program alone maps " + budget_text(base);
  } catch (const std::exception&) {
    return "; the program alone maps " + budget_text(base);
  }
}

}  // namespace

int parquet_child(py::handle archive, py::handle out) {
  // The process is the conversion's own: blocks of 1 MiB and more mapped on their own,
  // and its few threads (a decode or two, Arrow's) sharing the one arena of the heap and
  // stacks of 2 MiB, so that under an address-space limit it maps what it uses. A
  // setting the user made stays.
  map_large_blocks_on_their_own(size_t{1} << 20);
  limit_allocator_arenas(1);
  limit_thread_stacks(size_t{2} << 20);
  const uint64_t base = mapped_memory();
  try {
    end_with_the_server();
  } catch (const std::exception& e) {
    report("memory", e.what());
    return CHILD_NO_MEMORY;
  }
  try {
    py::module_::import("parquet_bridge").attr("_write_parquet")(archive, out);
    return 0;
  } catch (py::error_already_set& e) {
    std::string why = text_of(py::str(e.value()));
    if (is_resource_failure(e)) {
      if (why.empty()) why = "out of memory";
      // The estimate's refusal names what it needs and the limit; any other failure
      // is given the limit.
      if (why.find(" within the ") == std::string::npos) why += ", within the " + hard_budget_text();
      report("memory", why + need_text(archive, base));
      return CHILD_NO_MEMORY;
    }
    const char* kind = e.matches(py::module_::import("qz7").attr("QZ7Error"))   ? "qz7"
                       : e.matches(PyExc_ValueError)                          ? "value"
                       : e.matches(PyExc_OSError)                             ? "os"
                                                                              : "error";
    report(kind, why.empty() ? text_of(error_kind_text(e)) : why);
    return CHILD_FAILED;
  } catch (const std::exception& e) {
    if (is_resource_failure(e)) {
      report("memory", std::string(e.what()) + ", within the " + hard_budget_text() + need_text(archive, base));
      return CHILD_NO_MEMORY;
    }
    report("error", e.what());
    return CHILD_FAILED;
  }
}

Conversion convert_apart(py::handle archive, int out_fd) {
  py::module_ subprocess = py::module_::import("subprocess");
  py::module_ os = py::module_::import("os");
  py::object environ = py::module_::import("os").attr("environ").attr("copy")();
  // The conversion's own process settings, as a service program makes them: Arrow
  // allocates from the system's allocator (its default pool reserves about a GiB of
  // address space before the first table), the threads share the heap's one arena from
  // the start (a thread that Arrow or NumPy starts as they load would otherwise make an
  // arena of 64 MiB of address space), and NumPy's BLAS, which Arrow loads, keeps to
  // one thread. A setting the user made stays.
  environ.attr("setdefault")("ARROW_DEFAULT_MEMORY_POOL", "system");
  environ.attr("setdefault")("MALLOC_ARENA_MAX", "1");
  environ.attr("setdefault")("OPENBLAS_NUM_THREADS", "1");
  py::object folder = os.attr("path").attr("dirname")(
      os.attr("path").attr("abspath")(py::module_::import("iceberg_front").attr("__file__")));
  py::list argv;
  argv.append(py::module_::import("sys").attr("executable"));
  argv.append("-c");
  argv.append(CHILD_PROGRAM);
  argv.append(folder);
  argv.append(archive);
  // The output as the descriptor handed over: the conversion writes the very file it
  // was given, and makes none in its place should its name have gone meanwhile.
  argv.append("/dev/fd/" + std::to_string(out_fd));
  // Its standard error goes to a file of no name, read once it has ended (a pipe left
  // unread while it runs could fill and stop it).
  py::object errors = py::module_::import("tempfile").attr("TemporaryFile")();
  // A session of its own: a Ctrl-C at the server's terminal is the server's to answer;
  // the conversion ends with the server (end_with_the_server).
  py::object child;
  try {
    child = subprocess.attr("Popen")(argv, "stdin"_a = subprocess.attr("PIPE"),
                                     "stdout"_a = subprocess.attr("DEVNULL"), "stderr"_a = errors,
                                     "env"_a = environ, "close_fds"_a = true, "pass_fds"_a = py::make_tuple(out_fd),
                                     "start_new_session"_a = true);
  } catch (...) {
    errors.attr("close")();
    throw;
  }
  int status = 0;
  try {
    // Waited for a moment at a time, so that a stop of the gateway, which calls the
    // work of this thread off, ends the conversion at once.
    py::object expired = subprocess.attr("TimeoutExpired");
    for (;;) {
      try {
        status = py::cast<int>(child.attr("wait")("timeout"_a = WAIT_STEP_SECONDS));
        break;
      } catch (py::error_already_set& e) {
        if (!e.matches(expired)) throw;
      }
      check_interrupt();
    }
  } catch (...) {
    child.attr("kill")();
    child.attr("wait")();
    child.attr("stdin").attr("close")();
    errors.attr("close")();
    throw;
  }
  child.attr("stdin").attr("close")();
  errors.attr("seek")(0, 2);
  const Py_ssize_t size = py::cast<Py_ssize_t>(errors.attr("tell")());
  errors.attr("seek")(std::max<Py_ssize_t>(0, size - REPORT_BYTES));
  const std::string text = py::bytes(errors.attr("read")());
  errors.attr("close")();

  Conversion c;
  if (status == 0) {
    c.end = Conversion::End::done;
    return c;
  }
  // Its report: the last line that carries the tag.
  std::string kind, why;
  for (size_t at = text.rfind(REPORT_TAG); at != std::string::npos;) {
    const size_t end = text.find('\n', at);
    const std::string line = text.substr(at + REPORT_TAG.size(), end == std::string::npos ? end : end - at - REPORT_TAG.size());
    const size_t tab = line.find('\t', 1);
    if (line.size() > 1 && line[0] == '\t' && tab != std::string::npos) {
      kind = line.substr(1, tab - 1);
      why = line.substr(tab + 1);
    }
    break;
  }
  if (kind == "memory" || status == CHILD_NO_MEMORY) {
    c.end = Conversion::End::no_memory;
    c.why = why.empty() ? "out of memory, within the " + hard_budget_text() : why;
  } else if (!kind.empty()) {
    c.end = Conversion::End::failed;
    c.kind = kind;
    c.why = why;
  } else if (address_space_limited() || hard_headroom() != UINT64_MAX) {
    // Ended without a word, under a limit: the system refused it memory where nothing
    // could report it (the interpreter's start, a mapping, the out-of-memory killer).
    c.end = Conversion::End::no_memory;
    c.why = std::string(status < 0 ? "the conversion was ended by signal " + std::to_string(-status)
                                   : "the conversion ended with status " + std::to_string(status)) +
            ", out of memory under " + limits_text();
  } else {
    c.end = Conversion::End::failed;
    c.kind = "error";
    c.why = status < 0 ? "the conversion was ended by signal " + std::to_string(-status)
                       : "the conversion ended with status " + std::to_string(status);
  }
  return c;
}

void raise_failed(const Conversion& c) {
  py::object kind = c.kind == "qz7"     ? py::module_::import("qz7").attr("QZ7Error")
                    : c.kind == "value" ? py::reinterpret_borrow<py::object>(PyExc_ValueError)
                    : c.kind == "os"    ? py::reinterpret_borrow<py::object>(PyExc_OSError)
                                        : py::reinterpret_borrow<py::object>(PyExc_RuntimeError);
  PyErr_SetObject(kind.ptr(), kind(c.why).ptr());
  throw py::error_already_set();
}

}  // namespace qz7::py::iceberg
