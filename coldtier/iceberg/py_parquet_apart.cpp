// The Parquet files of archives made in processes of their own, so that whatever a
// conversion maps, keeps or fails on goes with that process, never with the server.
//
// A conversion process takes one table at a time over a socket of its own: the path of
// the archive, and the descriptor of the file to write (SCM_RIGHTS). It answers a line:
// "ok", or the kind of its failure, a tab and its reason. Processes that have answered
// wait for the next table a few seconds, so that a listing or a burst of small tables
// does not start the interpreter for each; then they end by themselves.
#include <errno.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "coldtier/iceberg/py_iceberg.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/text.h"
#include "framework/support/errors.h"
#include "framework/support/file_io.h"
#include "framework/support/interrupt.h"
#include "framework/support/memory.h"
#include "framework/support/memory_budget.h"

namespace qz7::py::iceberg {

using namespace pybind11::literals;

namespace {

using Clock = std::chrono::steady_clock;

// A conversion process's exit statuses beside 0 (ended, idle or asked to).
constexpr int CHILD_NO_MEMORY = 3;
constexpr int CHILD_ORPHANED = 4;

// An idle conversion process ends after this long without a table; the server takes
// one idle for less than REUSE_WITHIN only, so that none ends under its new table.
constexpr int IDLE_EXIT_MS = 5000;
constexpr auto REUSE_WITHIN = std::chrono::milliseconds(4000);
// How long the wait for an answer goes before it looks for a stop.
constexpr int WAIT_STEP_MS = 100;
// The longest job and answer (a path, a reason).
constexpr size_t MESSAGE_BYTES = 64 << 10;

// The program a conversion process runs: the modules' own folder first (never the
// current directory), then _parquet_worker on the descriptor of its socket.
constexpr const char* WORKER_PROGRAM =
    "import sys\n"
    "sys.path[:] = [sys.argv[1]] + [p for p in sys.path if p not in ('', '.')]\n"
    "import iceberg_front\n"
    "sys.exit(iceberg_front._parquet_worker(int(sys.argv[2])))\n";

// Kept out of a reason: what would split an answer.
std::string one_line(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  return text;
}

// Ends this process when its standard input ends: the server that started it holds the
// other end for as long as it lives.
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

// Sends data with the descriptor passed along.
void send_with_descriptor(int sock, std::string_view data, int passed) {
  char control[CMSG_SPACE(sizeof(int))] = {};
  iovec iov{const_cast<char*>(data.data()), data.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &passed, sizeof(int));
  for (;;) {
    const ssize_t put = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) throw SysError(errno, "sendmsg");
    if (static_cast<size_t>(put) < data.size()) write_all(sock, data.substr(static_cast<size_t>(put)), "socket");
    return;
  }
}

// A job: the archive's path and the descriptor to write to (-1 with none), or nullopt
// when the server has closed the socket.
struct Job {
  std::string archive;
  int out = -1;
};
std::optional<Job> receive_job(int sock) {
  std::string buf(MESSAGE_BYTES, '\0');
  char control[CMSG_SPACE(sizeof(int))] = {};
  iovec iov{buf.data(), buf.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t got;
  do {
    got = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return std::nullopt;
  Job job;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) std::memcpy(&job.out, CMSG_DATA(c), sizeof(int));
  buf.resize(static_cast<size_t>(got));
  // The whole job is one line; a long path may come in more than one piece.
  while (buf.empty() || buf.back() != '\n') {
    char more[4096];
    const ssize_t n = ::recv(sock, more, sizeof(more), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(more, static_cast<size_t>(n));
  }
  if (!buf.empty() && buf.back() == '\n') buf.pop_back();
  job.archive = std::move(buf);
  return job;
}

// The limits a conversion process starts under, as a refusal names them.
std::string limits_text() {
  struct rlimit rl{};
  if (::getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
    return "the address-space limit of " + budget_text(static_cast<uint64_t>(rl.rlim_cur));
  return "the memory limit of the process's control group";
}

// What making the archive's Parquet file needs of the address space, for a refusal:
// the program (base, what the process maps before it reads a table) and, for a
// queryable table, what a row group at a time holds by the estimate.
std::string need_text(py::handle archive, uint64_t base) {
  const std::string program = budget_text(base) + " of it for the program";
  try {
    py::object stream = py::module_::import("qz7_duckdb").attr("_TableStream")(archive);
    const uint64_t group = py::cast<uint64_t>(stream.attr("_group_need")());
    return "; made a row group at a time it needs at least about " + budget_text(base + group) +
           " of address space, " + program;
  } catch (py::error_already_set&) {
    return "; the program alone maps " + budget_text(base);
  } catch (const std::exception&) {
    return "; the program alone maps " + budget_text(base);
  }
}

// Whether an error of the conversion is the file system's refusal for space (ENOSPC,
// EDQUOT): an OSError's number, or, where Arrow gives none, its words.
bool out_of_space(py::error_already_set& e, const std::string& why) {
  if (!e.matches(PyExc_OSError)) return false;
  const py::object err = py::getattr(e.value(), "errno", py::none());
  if (PyLong_Check(err.ptr())) {
    const long n = PyLong_AsLong(err.ptr());
    if (n == ENOSPC || n == EDQUOT) return true;
  }
  return why.find(std::strerror(ENOSPC)) != std::string::npos || why.find(std::strerror(EDQUOT)) != std::string::npos;
}

// One table converted in this process: "ok", or the kind of the failure ("memory",
// "space" for want of room on the disk, "qz7", "value" for records that are no table's
// rows, "os" or "error"), a tab and its reason.
std::string convert_one(py::handle archive, const std::string& out, uint64_t base) {
  try {
    py::module_::import("parquet_bridge").attr("_write_parquet")(archive, out);
    return "ok";
  } catch (py::error_already_set& e) {
    std::string why = text_of(py::str(e.value()));
    if (is_resource_failure(e)) {
      if (why.empty()) why = "out of memory";
      // The estimate's refusal names what it needs and the limit; any other failure
      // is given the limit.
      if (why.find(" within the ") == std::string::npos) why += ", within the " + hard_budget_text();
      return "memory\t" + one_line(why + need_text(archive, base));
    }
    if (out_of_space(e, why)) return "space\t" + one_line(why);
    const char* kind = e.matches(py::module_::import("qz7").attr("QZ7Error")) ? "qz7"
                       : e.matches(PyExc_ValueError)                        ? "value"
                       : e.matches(PyExc_OSError)                           ? "os"
                                                                            : "error";
    return std::string(kind) + '\t' + one_line(why.empty() ? text_of(error_kind_text(e)) : why);
  } catch (const std::exception& e) {
    if (is_resource_failure(e))
      return "memory\t" + one_line(std::string(e.what()) + ", within the " + hard_budget_text() + need_text(archive, base));
    if (const auto* s = dynamic_cast<const SysError*>(&e); s && (s->err == ENOSPC || s->err == EDQUOT))
      return "space\t" + one_line(e.what());
    return "error\t" + one_line(e.what());
  }
}

// A conversion process of this server, with the parent's end of its socket.
struct Worker {
  py::object process;  // subprocess.Popen; its standard input is the process's life line
  int sock = -1;
  int jobs = 0;        // the tables it has converted
  std::string setting; // what it was started with (the environment, the interpreter)
  Clock::time_point idle_since;

  Worker() = default;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() {
    if (sock >= 0) ::close(sock);
  }
  // Ends it (if it still runs) and waits for it. REQUIRES: the GIL.
  void end() {
    if (sock >= 0) ::close(sock);
    sock = -1;
    try {
      process.attr("kill")();
      process.attr("wait")();
      process.attr("stdin").attr("close")();
    } catch (py::error_already_set&) {
    }
  }
};

// The idle conversion processes, the latest to go idle last. Guarded by the GIL.
std::vector<std::unique_ptr<Worker>>& idle_workers() {
  static auto* idle = new std::vector<std::unique_ptr<Worker>>();  // never destroyed: they end with the process
  return *idle;
}

// What a conversion process is started with: its environment and interpreter. One
// started with others is not taken (a temporary folder, a budget set since).
std::string current_setting() {
  py::object items = py::module_::import("os").attr("environ").attr("items")();
  return text_of(py::repr(py::module_::import("builtins").attr("sorted")(items))) +
         text_of(py::module_::import("sys").attr("executable"));
}

std::unique_ptr<Worker> start_worker(const std::string& setting) {
  py::module_ subprocess = py::module_::import("subprocess");
  py::module_ os = py::module_::import("os");
  py::object environ = os.attr("environ").attr("copy")();
  // The process's own settings, as a service program makes them: Arrow allocates from
  // the system's allocator (its default pool reserves about a GiB of address space
  // before the first table), the threads share the heap's one arena from the start (a
  // thread that Arrow or NumPy starts as they load would otherwise make an arena of
  // 64 MiB of address space), and NumPy's BLAS, which Arrow loads, keeps to one thread.
  // A setting the user made stays.
  environ.attr("setdefault")("ARROW_DEFAULT_MEMORY_POOL", "system");
  environ.attr("setdefault")("MALLOC_ARENA_MAX", "1");
  environ.attr("setdefault")("OPENBLAS_NUM_THREADS", "1");
  py::object folder = os.attr("path").attr("dirname")(
      os.attr("path").attr("abspath")(py::module_::import("iceberg_front").attr("__file__")));
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw SysError(errno, "socketpair");
  auto w = std::make_unique<Worker>();
  w->sock = pair[0];
  w->setting = setting;
  py::list argv;
  argv.append(py::module_::import("sys").attr("executable"));
  argv.append("-c");
  argv.append(WORKER_PROGRAM);
  argv.append(folder);
  argv.append(py::str(std::to_string(pair[1])));
  try {
    // A session of its own: a Ctrl-C at the server's terminal is the server's to
    // answer; the process ends with the server (end_with_the_server).
    w->process = subprocess.attr("Popen")(argv, "stdin"_a = subprocess.attr("PIPE"),
                                          "stdout"_a = subprocess.attr("DEVNULL"),
                                          "stderr"_a = subprocess.attr("DEVNULL"), "env"_a = environ,
                                          "close_fds"_a = true, "pass_fds"_a = py::make_tuple(pair[1]),
                                          "start_new_session"_a = true);
  } catch (...) {
    ::close(pair[1]);
    throw;
  }
  ::close(pair[1]);
  return w;
}

// An idle conversion process to take, or a new one; fresh: a new one whatever is idle.
std::unique_ptr<Worker> take_worker(bool fresh) {
  const std::string setting = current_setting();
  auto& idle = idle_workers();
  const Clock::time_point now = Clock::now();
  std::unique_ptr<Worker> taken;
  for (auto it = idle.end(); it != idle.begin();) {
    --it;
    // Those about to end by themselves, or started otherwise, are ended now.
    if (now - (*it)->idle_since >= REUSE_WITHIN || (*it)->setting != setting) {
      (*it)->end();
      it = idle.erase(it);
    } else if (!fresh && !taken) {
      taken = std::move(*it);
      it = idle.erase(it);
    }
  }
  return taken ? std::move(taken) : start_worker(setting);
}

// The exit status of a process that ended, as Popen gives it (-N for signal N).
int ended_status(Worker& w) {
  try {
    return py::cast<int>(w.process.attr("wait")("timeout"_a = 5));
  } catch (py::error_already_set&) {
    w.end();
    return py::cast<int>(w.process.attr("returncode"));
  }
}

}  // namespace

void end_idle_conversions() {
  auto& idle = idle_workers();
  const Clock::time_point now = Clock::now();
  for (auto it = idle.begin(); it != idle.end();) {
    if (now - (*it)->idle_since < REUSE_WITHIN) {
      ++it;
      continue;
    }
    (*it)->end();
    it = idle.erase(it);
  }
}

int parquet_worker(int sock) {
  // The process is the conversions' own: blocks of 1 MiB and more mapped on their own,
  // and its few threads (a decode or two, Arrow's) sharing the one arena of the heap and
  // stacks of 2 MiB, so that under an address-space limit it maps what it uses. A
  // setting the user made stays.
  map_large_blocks_on_their_own(size_t{1} << 20);
  limit_allocator_arenas(1);
  limit_thread_stacks(size_t{2} << 20);
  const uint64_t base = mapped_memory();
  try {
    end_with_the_server();
  } catch (const std::exception&) {
    return CHILD_NO_MEMORY;
  }
  for (;;) {
    pollfd p{sock, POLLIN, 0};
    int ready;
    {
      py::gil_scoped_release unlocked;
      do {
        ready = ::poll(&p, 1, IDLE_EXIT_MS);
      } while (ready < 0 && errno == EINTR);
    }
    if (ready <= 0) return 0;  // idle long enough
    const std::optional<Job> job = receive_job(sock);
    if (!job) return 0;
    std::string answer;
    if (job->out < 0) {
      answer = "error\tno file to write to";
    } else {
      answer = convert_one(fs_str(job->archive), "/dev/fd/" + std::to_string(job->out), base);
      ::close(job->out);
    }
    // (The interpreter ignores SIGPIPE: a server gone meanwhile is an error here.)
    write_all(sock, answer + "\n", "socket");
    // A process that ran short of memory may hold what it could not give back: it ends.
    if (answer.starts_with("memory\t")) return CHILD_NO_MEMORY;
  }
}

Conversion convert_apart(py::handle archive, int out_fd, bool fresh) {
  std::unique_ptr<Worker> w = take_worker(fresh);
  Conversion c;
  c.fresh = w->jobs == 0;
  std::string answer;
  bool ended = false;
  try {
    send_with_descriptor(w->sock, fs_path(archive) + "\n", out_fd);
    // Waited for a moment at a time, so that a stop of the gateway, which calls the
    // work of this thread off, ends the conversion at once.
    for (;;) {
      pollfd p{w->sock, POLLIN, 0};
      int ready;
      {
        py::gil_scoped_release unlocked;
        do {
          ready = ::poll(&p, 1, WAIT_STEP_MS);
        } while (ready < 0 && errno == EINTR);
      }
      if (ready > 0) {
        char buf[4096];
        const ssize_t got = ::recv(w->sock, buf, sizeof(buf), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          ended = true;
          break;
        }
        answer.append(buf, static_cast<size_t>(got));
        if (answer.back() == '\n' || answer.size() > MESSAGE_BYTES) break;
        continue;
      }
      check_interrupt();
    }
  } catch (...) {
    w->end();
    throw;
  }
  if (!answer.empty() && answer.back() == '\n') answer.pop_back();
  if (answer == "ok") {
    ++w->jobs;
    w->idle_since = Clock::now();
    idle_workers().push_back(std::move(w));
    c.end = Conversion::End::done;
    return c;
  }
  const size_t tab = answer.find('\t');
  if (!ended && tab != std::string::npos) {
    c.kind = answer.substr(0, tab);
    c.why = answer.substr(tab + 1);
    if (c.kind == "memory") {
      c.end = Conversion::End::no_memory;
      w->end();
    } else {
      c.end = Conversion::End::failed;
      ++w->jobs;
      w->idle_since = Clock::now();
      idle_workers().push_back(std::move(w));
    }
    return c;
  }
  // Ended without an answer: the system refused it memory where nothing could report it
  // (a mapping, a thread, the out-of-memory killer), or it failed outright.
  const int status = ended_status(*w);
  w->end();
  const std::string how = status < 0 ? "the conversion was ended by signal " + std::to_string(-status)
                                     : "the conversion ended with status " + std::to_string(status);
  if (address_space_limited() || hard_headroom() != UINT64_MAX || status == -9 || status == CHILD_NO_MEMORY) {
    c.end = Conversion::End::no_memory;
    c.why = how + ", out of memory under " + limits_text();
  } else {
    c.end = Conversion::End::failed;
    c.kind = "error";
    c.why = how;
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
