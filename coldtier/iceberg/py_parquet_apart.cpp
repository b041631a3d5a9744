// The Parquet files of archives made in processes of their own, so that whatever a
// conversion maps, keeps or fails on goes with that process, never with the server.
//
// A conversion process takes one table at a time over a socket of its own: its share of
// the room, the path of the archive, and the descriptor of the file to write
// (SCM_RIGHTS). It answers a line: "ok" or the kind of its failure, the most it mapped
// as it loaded its program, what it needs in all for the table by the estimate (0 when
// there is none), and its reason, tab-separated. Processes that have answered wait for the next table a few
// seconds, so that a listing or a burst of small tables does not start the interpreter
// for each; the server ends them before they would end by themselves, and waits for
// each process that ends, so that none stays a zombie.
//
// The conversions share the room of the server: the least of what its address-space
// limit, its memory budget and its control group's limit leave beside what the server
// itself holds. Each conversion process holds a share of it, which it converts under as
// its own address-space limit (so that neither what it maps nor what it keeps resident
// can pass it), and a table waits until its share is free; idle processes give theirs up
// first.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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
// How long the wait for an answer, or for room, goes before it looks for a stop.
constexpr int WAIT_STEP_MS = 100;
// The longest job and answer (a path, a reason).
constexpr size_t MESSAGE_BYTES = 64 << 10;
// The descriptor of its socket in a conversion process.
constexpr int CHILD_SOCKET = 3;
// The most a conversion process maps as it loads its program (the interpreter, Arrow and
// the modules), taken until one has said.
constexpr uint64_t FIRST_PROGRAM_GUESS = uint64_t{300} << 20;
// What a conversion maps beside its program and its row groups (the threads of the
// decode and of Arrow, the writer's buffers), as measured.
constexpr uint64_t CONVERSION_OVERHEAD = uint64_t{16} << 20;
// The room a conversion takes beside its program unless it needs more: enough for the
// row groups of most tables; one that needs more is made again with all the room.
constexpr uint64_t WORK_ROOM = uint64_t{64} << 20;
// What the server keeps for itself beyond what it holds now (threads of requests, a piece
// of a file being read).
constexpr uint64_t SERVER_MARGIN = uint64_t{32} << 20;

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


// A job: the share of the room to convert under (0: the limit the process has), the
// archive's path and the descriptor to write to (-1 with none), or nullopt when the
// server has closed the socket.
struct Job {
  uint64_t share = 0;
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
  // "SHARE PATH": the share in decimal digits, a space, the path.
  const size_t space = buf.find(' ');
  if (space == std::string::npos) return job;
  job.share = std::strtoull(buf.substr(0, space).c_str(), nullptr, 10);
  job.archive = buf.substr(space + 1);
  return job;
}

// Converts under share as the address-space limit of this process (0, or more than the
// hard limit: the hard limit), so that what it maps stays within the share the server
// gave it.
void convert_under(uint64_t share) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_AS, &rl) != 0) return;
  rl.rlim_cur = share != 0 && (rl.rlim_max == RLIM_INFINITY || share < rl.rlim_max) ? static_cast<rlim_t>(share)
                                                                                      : rl.rlim_max;
  ::setrlimit(RLIMIT_AS, &rl);
}

// What making the archive's Parquet file a row group at a time needs of the address
// space in all, the program mapping program, by the archive's estimate (a queryable
// table); 0 for any other table.
uint64_t table_need(py::handle archive, uint64_t program) {
  try {
    py::object stream = py::module_::import("qz7_duckdb").attr("_TableStream")(archive);
    return program + CONVERSION_OVERHEAD + py::cast<uint64_t>(stream.attr("_group_need")());
  } catch (py::error_already_set&) {
    return 0;
  } catch (const std::exception&) {
    return 0;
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
std::string convert_one(py::handle archive, const std::string& out) {
  try {
    py::module_::import("parquet_bridge").attr("_write_parquet")(archive, out);
    return "ok\t";
  } catch (py::error_already_set& e) {
    std::string why = text_of(py::str(e.value()));
    if (is_resource_failure(e)) return "memory\t" + one_line(why.empty() ? "out of memory" : why);
    if (out_of_space(e, why)) return "space\t" + one_line(why);
    const char* kind = e.matches(py::module_::import("qz7").attr("QZ7Error")) ? "qz7"
                       : e.matches(PyExc_ValueError)                        ? "value"
                       : e.matches(PyExc_OSError)                           ? "os"
                                                                            : "error";
    return std::string(kind) + '\t' + one_line(why.empty() ? text_of(error_kind_text(e)) : why);
  } catch (const std::exception& e) {
    if (is_resource_failure(e)) return "memory\t" + one_line(e.what());
    if (const auto* s = dynamic_cast<const SysError*>(&e); s && (s->err == ENOSPC || s->err == EDQUOT))
      return "space\t" + one_line(e.what());
    return "error\t" + one_line(e.what());
  }
}

// A conversion process of this server: its id, the parent's end of its socket and of
// its standard input (its life line).
struct Worker {
  pid_t pid = -1;
  int sock = -1;
  int life = -1;
  int jobs = 0;        // the tables it has converted
  std::string setting; // what it was started with (the environment, the interpreter)
  uint64_t share = 0;  // the room it holds: the address-space limit it converts under
  bool whole = false;  // given all the room there was
  bool loaded = false; // it said it had loaded its program
  Clock::time_point idle_since;

  Worker() = default;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() { end(); }
  // Ends it (if it still runs) and waits for it. Throws nothing.
  void end() noexcept {
    if (sock >= 0) ::close(sock);
    sock = -1;
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    pid = -1;
    if (life >= 0) ::close(life);
    life = -1;
  }
  // The exit status of a process that ended or is ending (-N for signal N); one that
  // has not ended within a few seconds is ended.
  int ended_status() noexcept {
    int status = 0;
    for (int step = 0; pid > 0; ++step) {
      const pid_t got = ::waitpid(pid, &status, step < 500 ? WNOHANG : 0);
      if (got < 0 && errno == EINTR) continue;
      if (got == pid || got < 0) {
        pid = -1;
        break;
      }
      if (step == 499) ::kill(pid, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    end();
    return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
  }
};

// The room the server and its conversions share now, besides what the server holds: the
// least of what its address-space limit, its control group's limit and, unless hard
// only, its memory budget leave it (the budget, which nothing enforces, bounds how many
// convert at once, never what one converting alone may take); server: what the server
// holds by the measure of that limit, with its margin; limit: that limit's words (none:
// no limit bounds it).
struct Room {
  uint64_t free = UINT64_MAX;
  uint64_t server = 0;
  std::string limit;
};

uint64_t less_of(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// The most this process has mapped (VmPeak), by /proc; 0 when unknown.
uint64_t peak_mapped() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmPeak:")) return std::strtoull(line.c_str() + 7, nullptr, 10) << 10;
  return 0;
}

// What the processes pids keep resident, by /proc.
uint64_t resident_of(const std::set<pid_t>& pids) {
  uint64_t sum = 0;
  for (pid_t pid : pids) {
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    uint64_t size = 0, resident = 0;
    if (statm >> size >> resident) sum += resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  }
  return sum;
}

Room shared_room(const std::set<pid_t>& conversions, bool hard_only) {
  Room r;
  const auto bound = [&](uint64_t free, uint64_t server, std::string words) {
    if (r.limit.empty() || free < r.free) r = Room{free, server, std::move(words)};
  };
  rlimit rl{};
  if (::getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    const uint64_t server = mapped_memory() + SERVER_MARGIN;
    bound(less_of(rl.rlim_cur, server), server,
          "the address-space limit of " + budget_text(rl.rlim_cur) + " (ulimit -v)");
  }
  // The room under the control group's limit, where it is less than under the
  // address-space limit (else that one is the least). The group's usage counts the server
  // and the conversions: what the conversions hold now is theirs.
  if (const uint64_t group = hard_headroom(); group < address_space_room())
    bound(less_of(group + resident_of(conversions), SERVER_MARGIN), resident_memory() + SERVER_MARGIN,
          "the memory limit of the process's control group");
  if (!hard_only) {
    const uint64_t server = resident_memory() + SERVER_MARGIN;
    bound(less_of(memory_budget(), server), server, "the memory budget of " + budget_text(memory_budget()));
  }
  return r;
}

// The conversion processes of this process and the room they hold.
class Workers {
 public:
  // A process to convert in and its share of the room, once the share is free: an idle
  // process, unless fresh, or none (one is to be started); alone: all the room there is,
  // the idle processes ended (the caller holds every slot: no other conversion runs).
  // nullopt when none was free within wait_ms.
  struct Grant {
    std::unique_ptr<Worker> worker;
    uint64_t share = 0;
    bool whole = false;
    Room room;
    uint64_t program = 0;  // the most a process maps as it loads its program (0: none has said)
  };
  std::optional<Grant> take(const std::string& setting, bool fresh, bool alone, int wait_ms) {
    std::vector<std::unique_ptr<Worker>> ended;  // ended once the lock is let go
    std::unique_lock l(mu_);
    const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
      const Clock::time_point now = Clock::now();
      // Those about to end by themselves, started otherwise, or in the way of a
      // conversion alone, are ended now.
      for (auto it = idle_.begin(); it != idle_.end();) {
        if (alone || fresh || now - (*it)->idle_since >= REUSE_WITHIN || (*it)->setting != setting) {
          ended.push_back(forget(std::move(*it)));
          it = idle_.erase(it);
        } else {
          ++it;
        }
      }
      Grant g;
      g.room = shared_room(live_, false);
      Worker* reuse = idle_.empty() ? nullptr : idle_.back().get();
      const uint64_t others = held_ - (reuse ? reuse->share : 0);
      const uint64_t want = program_ + WORK_ROOM;
      if (!alone && g.room.free >= others + want) {
        g.share = want;
      } else if (!alone && idle_.size() > (reuse ? 1u : 0u)) {
        // Idle processes give their room up first, the longest idle first.
        ended.push_back(forget(std::move(idle_.front())));
        idle_.erase(idle_.begin());
        continue;
      } else if (alone || busy_ == 0) {
        // Nothing else runs: all the room there is, whatever it is.
        if (reuse) {
          ended.push_back(forget(std::move(idle_.back())));
          idle_.pop_back();
          reuse = nullptr;
        }
        g.room = shared_room(live_, true);
        if (g.room.limit.empty())
          g.room = Room{UINT64_MAX, resident_memory() + SERVER_MARGIN, "the memory budget of " + budget_text(memory_budget())};
        g.share = less_of(g.room.free, held_);
        g.whole = true;
      } else if (cv_.wait_until(l, deadline) == std::cv_status::timeout) {
        return std::nullopt;
      } else {
        continue;
      }
      if (reuse) {
        g.worker = std::move(idle_.back());
        idle_.pop_back();
        held_ -= g.worker->share;
      }
      held_ += g.share;
      ++busy_;
      g.program = program_said_ ? program_ : 0;
      return g;
    }
  }

  // Counts a process started for a grant as one of the conversions.
  void started(const Worker& w) {
    std::lock_guard l(mu_);
    live_.insert(w.pid);
  }

  // Ends a conversion: the process waits for the next table (keep) or is ended; a grant
  // that started no process gives its share back.
  void done(std::unique_ptr<Worker> w, uint64_t share, bool keep) {
    {
      std::lock_guard l(mu_);
      --busy_;
      if (w && keep && !w->whole && w->sock >= 0) {
        w->idle_since = Clock::now();
        idle_.push_back(std::move(w));
        wake_keeper();
      } else {
        held_ -= share;
        if (w) live_.erase(w->pid);
      }
    }
    cv_.notify_all();
    w.reset();
  }

  void learn_program(uint64_t bytes) {
    std::lock_guard l(mu_);
    if (bytes == 0) return;
    program_ = bytes;
    program_said_ = true;
  }

  uint64_t held() {
    std::lock_guard l(mu_);
    return held_;
  }

  // Ends the idle processes taken by nothing for too long.
  void end_idle() {
    std::vector<std::unique_ptr<Worker>> ended;
    {
      std::lock_guard l(mu_);
      const Clock::time_point now = Clock::now();
      for (auto it = idle_.begin(); it != idle_.end();) {
        if (now - (*it)->idle_since >= REUSE_WITHIN) {
          ended.push_back(forget(std::move(*it)));
          it = idle_.erase(it);
        } else {
          ++it;
        }
      }
    }
    cv_.notify_all();
  }

 private:
  // Takes a process out of the count. REQUIRES: mu_ held.
  std::unique_ptr<Worker> forget(std::unique_ptr<Worker> w) {
    held_ -= w->share;
    live_.erase(w->pid);
    return w;
  }

  // Ends the idle processes when they have waited REUSE_WITHIN (before they would end
  // by themselves) or ended anyway (their socket closed), and waits for each: a thread
  // of its own, started with the first idle process, that lives as long as the process.
  void keeper() {
    for (;;) {
      std::vector<pollfd> fds;
      int timeout = -1;
      {
        std::lock_guard l(mu_);
        const Clock::time_point now = Clock::now();
        for (const auto& w : idle_) {
          fds.push_back(pollfd{w->sock, POLLIN, 0});
          const auto left = std::chrono::ceil<std::chrono::milliseconds>(w->idle_since + REUSE_WITHIN - now).count();
          const int ms = static_cast<int>(std::clamp<int64_t>(left, 0, 60000));
          timeout = timeout < 0 ? ms : std::min(timeout, ms);
        }
      }
      fds.push_back(pollfd{wake_, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) std::this_thread::sleep_for(WAIT_STEP);
      if (fds.back().revents & POLLIN) {
        uint64_t n;
        [[maybe_unused]] const ssize_t r = ::read(wake_, &n, sizeof(n));
      }
      std::vector<std::unique_ptr<Worker>> ended;
      {
        std::lock_guard l(mu_);
        const Clock::time_point now = Clock::now();
        for (auto it = idle_.begin(); it != idle_.end();) {
          const bool hung_up = std::any_of(fds.begin(), fds.end() - 1, [&](const pollfd& p) {
            return p.fd == (*it)->sock && p.revents != 0;
          });
          if (hung_up || now - (*it)->idle_since >= REUSE_WITHIN) {
            ended.push_back(forget(std::move(*it)));
            it = idle_.erase(it);
          } else {
            ++it;
          }
        }
      }
      if (!ended.empty()) cv_.notify_all();
    }
  }

  // REQUIRES: mu_ held.
  void wake_keeper() {
    if (wake_ < 0) {
      // Without it the idle processes end by themselves and are waited for at the next
      // table or once the service is quiet; it is tried again with the next idle one.
      const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (fd < 0) return;
      try {
        wake_ = fd;
        std::thread([this] { keeper(); }).detach();
      } catch (const std::exception&) {
        ::close(fd);
        wake_ = -1;
        return;
      }
    }
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t w = ::write(wake_, &one, sizeof(one));
  }

  static constexpr std::chrono::milliseconds WAIT_STEP{WAIT_STEP_MS};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Worker>> idle_;  // the latest to go idle last
  std::set<pid_t> live_;                       // every process, idle or converting
  uint64_t held_ = 0;                          // the shares of them all
  unsigned busy_ = 0;                          // grants converting
  uint64_t program_ = FIRST_PROGRAM_GUESS;     // the most a process maps as it loads its program
  bool program_said_ = false;                  // a process has said it
  int wake_ = -1;
};

Workers& workers() {
  static auto* w = new Workers();  // never destroyed: its processes end with this one
  return *w;
}

// How a conversion process is started: its argument list and environment as the
// system takes them, and what it is started with (an idle process started otherwise is
// not taken: a temporary folder, a budget set since). REQUIRES: the GIL.
struct Start {
  std::vector<std::string> argv, env;
  std::string setting;
};
Start start_of() {
  py::module_ os = py::module_::import("os");
  py::module_ sys = py::module_::import("sys");
  py::object items = os.attr("environ").attr("items")();
  Start s;
  s.setting = text_of(py::repr(py::module_::import("builtins").attr("sorted")(items))) + text_of(sys.attr("executable"));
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
  for (py::handle item : environ.attr("items")()) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    s.env.push_back(fs_path(kv[0]) + "=" + fs_path(kv[1]));
  }
  py::object folder = os.attr("path").attr("dirname")(
      os.attr("path").attr("abspath")(py::module_::import("iceberg_front").attr("__file__")));
  s.argv = {fs_path(sys.attr("executable")), "-c", WORKER_PROGRAM, fs_path(folder), std::to_string(CHILD_SOCKET)};
  return s;
}

// Starts a conversion process: its socket as descriptor CHILD_SOCKET, its standard input
// a pipe whose other end this process holds, its output discarded, no other descriptor
// of this process, a session of its own (a Ctrl-C at the server's terminal is the
// server's to answer; the process ends with the server: end_with_the_server), and share
// as its address-space limit.
std::unique_ptr<Worker> start_worker(const Start& s, uint64_t share) {
  int pair[2], life[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw SysError(errno, "socketpair");
  auto w = std::make_unique<Worker>();
  w->sock = pair[0];
  w->setting = s.setting;
  if (::pipe2(life, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(pair[1]);
    throw SysError(err, "pipe");
  }
  w->life = life[1];
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, life[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pair[1], CHILD_SOCKET);
  posix_spawn_file_actions_addclosefrom_np(&actions, CHILD_SOCKET + 1);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv, env;
  for (const std::string& a : s.argv) argv.push_back(const_cast<char*>(a.c_str()));
  for (const std::string& e : s.env) env.push_back(const_cast<char*>(e.c_str()));
  argv.push_back(nullptr);
  env.push_back(nullptr);
  const int err = ::posix_spawn(&w->pid, argv[0], &actions, &attr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(pair[1]);
  ::close(life[0]);
  if (err != 0) {
    w->pid = -1;
    throw SysError(err, "posix_spawn");
  }
  // It starts within its share: what it maps as it loads its program counts too. (Set
  // as it begins the interpreter, long before it maps that much.)
  rlimit rl{};
  if (share < (uint64_t{1} << 62) && ::prlimit(w->pid, RLIMIT_AS, nullptr, &rl) == 0 &&
      (rl.rlim_max == RLIM_INFINITY || share < rl.rlim_max)) {
    rl.rlim_cur = static_cast<rlim_t>(share);
    ::prlimit(w->pid, RLIMIT_AS, &rl, nullptr);
  }
  return w;
}

// The parts of an answer: kind, the most the process mapped as it loaded its program,
// what it needs in all by the estimate (0: none), reason.
struct Answer {
  std::string kind, why;
  uint64_t program = 0, need = 0;
};
std::optional<Answer> parse_answer(const std::string& line) {
  Answer a;
  size_t at = 0;
  std::string* fields[] = {&a.kind, nullptr, nullptr};
  std::string numbers[2];
  fields[1] = &numbers[0];
  fields[2] = &numbers[1];
  for (std::string* f : fields) {
    const size_t tab = line.find('\t', at);
    if (tab == std::string::npos) return std::nullopt;
    *f = line.substr(at, tab - at);
    at = tab + 1;
  }
  a.program = std::strtoull(numbers[0].c_str(), nullptr, 10);
  a.need = std::strtoull(numbers[1].c_str(), nullptr, 10);
  a.why = line.substr(at);
  return a;
}

// The words of a conversion that ran out of memory: what it needs in all (what the
// server holds and what the conversion process needs) against the limit, and what the
// conversion said.
std::string no_memory_text(const Room& room, const Answer& a) {
  const uint64_t program = a.program != 0 ? a.program : FIRST_PROGRAM_GUESS;
  std::string text;
  if (a.need != 0) {
    const uint64_t process = std::max(program, a.need);
    text = "made a row group at a time it needs about " + budget_text(room.server + process) + " in all (" +
           budget_text(room.server) + " for the gateway, " + budget_text(process) + " for its conversion process)";
  } else {
    text = "it needs more than " + budget_text(room.server + program) + " in all (" + budget_text(room.server) +
           " for the gateway, " + budget_text(program) + " for its conversion process to load its program)";
  }
  return text + ", more than " + room.limit + " leaves: " + a.why;
}

}  // namespace

uint64_t conversions_held() { return workers().held(); }

void end_idle_conversions() { workers().end_idle(); }

int parquet_worker(int sock) {
  // The process is the conversions' own: blocks of 1 MiB and more mapped on their own,
  // and its few threads (a decode or two, Arrow's) sharing the one arena of the heap and
  // stacks of 2 MiB, so that under an address-space limit it maps what it uses. A
  // setting the user made stays.
  map_large_blocks_on_their_own(size_t{1} << 20);
  limit_allocator_arenas(1);
  limit_thread_stacks(size_t{2} << 20);
  try {
    end_with_the_server();
    // What every conversion loads, loaded before the program is measured.
    for (const char* name : {"qz7", "parquet_bridge", "qz7_duckdb", "pyarrow.parquet"}) py::module_::import(name);
  } catch (py::error_already_set&) {
    return CHILD_NO_MEMORY;
  } catch (const std::exception&) {
    return CHILD_NO_MEMORY;
  }
  const uint64_t loaded = mapped_memory();
  const std::string program = std::to_string(std::max(loaded, peak_mapped()));
  write_all(sock, "ready\t" + program + "\n", "socket");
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
    uint64_t need = 0;
    if (job->out < 0) {
      answer = "error\tno file to write to";
    } else {
      convert_under(job->share);
      const py::str archive = fs_str(job->archive);
      need = table_need(archive, loaded);
      answer = convert_one(archive, "/dev/fd/" + std::to_string(job->out));
      ::close(job->out);
    }
    const size_t tab = answer.find('\t');
    // (The interpreter ignores SIGPIPE: a server gone meanwhile is an error here.)
    write_all(sock,
              answer.substr(0, tab) + '\t' + program + '\t' + std::to_string(need) + answer.substr(tab) + "\n",
              "socket");
    // A process that ran short of memory may hold what it could not give back: it ends.
    if (answer.starts_with("memory\t")) return CHILD_NO_MEMORY;
  }
}

Conversion convert_apart(py::handle archive, int out_fd, bool fresh, bool alone) {
  const Start start = start_of();
  const std::string path = fs_path(archive);
  Workers::Grant g;
  for (;;) {
    std::optional<Workers::Grant> got;
    {
      py::gil_scoped_release unlocked;
      got = workers().take(start.setting, fresh, alone, WAIT_STEP_MS);
    }
    if (got) {
      g = std::move(*got);
      break;
    }
    check_interrupt();
  }
  std::unique_ptr<Worker> w = std::move(g.worker);
  Conversion c;
  std::string answer;
  bool ended = false;
  if (!w && g.share < g.program) {
    // No room for even the program, as the processes before said: none is started.
    py::gil_scoped_release unlocked;
    workers().done(nullptr, g.share, false);
    c.end = Conversion::End::no_memory;
    c.fresh = c.whole = true;
    c.why = no_memory_text(g.room, Answer{"memory", "no room for its conversion process", g.program, 0});
    return c;
  }
  try {
    if (!w) {
      py::gil_scoped_release unlocked;
      w = start_worker(start, g.share);
      workers().started(*w);
    }
    w->share = g.share;
    w->whole = g.whole;
    c.fresh = w->jobs == 0;
    c.whole = g.whole;
    // (A share beyond any limit is sent as none.)
    send_with_descriptor(w->sock, std::to_string(g.share >= (uint64_t{1} << 62) ? 0 : g.share) + " " + path + "\n",
                         out_fd);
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
        // A new process says first that it has loaded its program.
        if (!w->loaded && answer.starts_with("ready\t")) {
          const size_t end = answer.find('\n');
          if (end == std::string::npos) continue;
          w->loaded = true;
          workers().learn_program(std::strtoull(answer.c_str() + 6, nullptr, 10));
          answer.erase(0, end + 1);
        }
        if ((!answer.empty() && answer.back() == '\n') || answer.size() > MESSAGE_BYTES) break;
        continue;
      }
      check_interrupt();
    }
  } catch (...) {
    py::gil_scoped_release unlocked;
    workers().done(std::move(w), g.share, false);
    throw;
  }
  if (!answer.empty() && answer.back() == '\n') answer.pop_back();
  const std::optional<Answer> a = ended ? std::nullopt : parse_answer(answer);
  py::gil_scoped_release unlocked;
  if (a) {
    c.kind = a->kind;
    c.why = a->why;
    if (a->kind == "ok") {
      ++w->jobs;
      c.end = Conversion::End::done;
    } else if (a->kind == "memory") {
      c.end = Conversion::End::no_memory;
      c.why = no_memory_text(g.room, *a);
    } else {
      ++w->jobs;
      c.end = Conversion::End::failed;
    }
    workers().done(std::move(w), g.share, c.end != Conversion::End::no_memory);
    return c;
  }
  // Ended without an answer: killed (the out-of-memory killer, a user), or crashed. One
  // that could not load its program within its share (it failed, or crashed, as it
  // mapped it) had no room; one killed at any time, or crashed once it had loaded, is
  // made again.
  const bool loaded = w->loaded;
  const int status = w->ended_status();
  workers().done(std::move(w), g.share, false);
  if (status == CHILD_NO_MEMORY || (!loaded && status != -SIGKILL && g.share < (uint64_t{1} << 62))) {
    c.end = Conversion::End::no_memory;
    c.why = no_memory_text(g.room, Answer{"memory", "the conversion process could not load its program within its share of " +
                                                        budget_text(g.share), g.program, 0});
  } else {
    c.end = Conversion::End::lost;
    c.why = status < 0 ? "the conversion process was ended by signal " + std::to_string(-status)
                       : "the conversion process ended with status " + std::to_string(status);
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
