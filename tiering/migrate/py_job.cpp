#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "framework/pybridge/io.h"
#include "framework/pybridge/memory_text.h"
#include "framework/support/errors.h"
#include "framework/support/interrupt.h"
#include "framework/support/memory.h"
#include "framework/support/threads.h"
#include "py_migrate.h"
#include "tiering/migrate/read_check.h"
#include "tiering/migrate/run_lifeline.h"

namespace qz7::py::migrate {
namespace {

using namespace pybind11::literals;

// The items of a job as `a, b, c, d = job` takes them apart, with its errors.
std::vector<py::object> unpack_job(py::handle job) {
  PyObject* it = PyObject_GetIter(job.ptr());
  if (!it) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(job.ptr())->tp_name);
    }
    throw py::error_already_set();
  }
  py::object iter = py::reinterpret_steal<py::object>(it);
  std::vector<py::object> items;
  while (items.size() <= 4) {
    PyObject* item = PyIter_Next(it);
    if (!item) {
      if (PyErr_Occurred()) throw py::error_already_set();
      break;
    }
    items.push_back(py::reinterpret_steal<py::object>(item));
  }
  if (items.size() < 4) {
    PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 4, got %zu)", items.size());
    throw py::error_already_set();
  }
  if (items.size() > 4) throw py::value_error("too many values to unpack (expected 4)");
  return items;
}

// The interpreter's OSError for a path of a job (the subclass err picks, with the path
// as given).
[[noreturn]] void raise_path_error(int err, py::handle path) {
  errno = err ? err : EIO;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
  throw py::error_already_set();
}

// stat() of a source path, raising the interpreter's OSError for it.
struct stat stat_source(py::handle src) {
  const std::string path = fs_path(src);
  struct stat st{};
  int rc;
  {
    py::gil_scoped_release nogil;
    rc = ::stat(path.c_str(), &st);
  }
  if (rc != 0) raise_path_error(errno, src);
  return st;
}

// The regular file src as its job finds it before reading it (read_check.h).
qz7::migrate::ReadStart start_read(py::handle src) {
  const struct stat st = stat_source(src);
  // Only regular files are read: a pipe or a device (/dev/zero) would block the
  // worker or never end.
  if (!S_ISREG(st.st_mode)) {
    PyErr_Format(PyExc_ValueError, "not a regular file: %R", src.ptr());
    throw py::error_already_set();
  }
  const std::string path = fs_path(src);
  try {
    py::gil_scoped_release nogil;
    return qz7::migrate::read_start(path, st);
  } catch (const SysError& e) {
    raise_path_error(e.err, src);
  }
}

// Whether src stayed the file it was from start on while it was read into dst; a file
// that went meanwhile raises the OSError of its path, as for one that was never there.
bool read_unchanged(py::handle src, const qz7::migrate::ReadStart& start, py::handle dst) {
  const std::string source = fs_path(src), archive = fs_path(dst);
  FileCheck read;
  {
    py::gil_scoped_release nogil;
    read = qz7::migrate::check_read(source, start, archive);
  }
  if (read == FileCheck::missing) raise_path_error(ENOENT, src);
  return read == FileCheck::same;
}

// Removes the archive of a source that changed while it was read: it may hold a
// version the file never had, and nothing may stand for the file as migrated.
void withdraw_archive(py::handle dst) {
  const std::string archive = fs_path(dst);
  int rc;
  {
    py::gil_scoped_release nogil;
    rc = ::unlink(archive.c_str());
  }
  if (rc != 0 && errno != ENOENT) raise_path_error(errno, dst);
}

// A file that ran out of memory: its kind, then why in the user's terms.
py::str memory_record_text(py::handle src) { return py::str("MemoryError: " + not_enough_memory("compress", src)); }

// In a worker process of the pool: raised by SIGINT, SIGTERM and SIGHUP, and calling
// off every job of the process from then on.
std::atomic<bool> worker_stopped{false};
std::atomic<bool> in_worker_process{false};

extern "C" void note_worker_stop(int) { worker_stopped.store(true); }

// The jobs of this worker process that have not yet ended.
std::atomic<int> jobs_running{0};

struct RunningJob {
  RunningJob() { jobs_running.fetch_add(1); }
  ~RunningJob() { jobs_running.fetch_sub(1); }
  RunningJob(const RunningJob&) = delete;
  RunningJob& operator=(const RunningJob&) = delete;
};

// How long a worker whose parent is gone gives its job to remove what it was writing
// before it ends all the same (the next run removes what is left).
constexpr std::chrono::seconds kOrphanGrace{3};

// Points the standard streams at /dev/null, so that nothing of the caller (the pipe a
// script reads the run's output from) stays open in this process.
void let_go_of_standard_streams() {
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd <= 2; ++fd) {
    if (null >= 0) {
      ::dup2(null, fd);
    } else {
      ::close(fd);
    }
  }
  if (null > 2) ::close(null);
}

// Ends this worker process with its run, however that run ended (a SIGKILL included):
// once the read end watched of the run's lifeline (run_lifeline.h) comes to its end, the
// jobs are called off, the caller's standard streams are let go, and the process ends
// as soon as its job has ended (its temporary output removed), at the latest after
// kOrphanGrace.
void end_with_run(int watched) {
  std::thread([watched] {
    using namespace std::chrono_literals;
    if (!qz7::migrate::wait_for_run_end(watched)) return;
    worker_stopped.store(true);
    let_go_of_standard_streams();
    const auto until = std::chrono::steady_clock::now() + kOrphanGrace;
    while (jobs_running.load() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    ::_exit(1);
  }).detach();
}

// Encodes in this worker process keep to one thread each, the pool spreading the files
// over the cores instead: QZ7_ENCODE_WORKERS of 1 unless the run was given one (even
// an empty one), set through os.environ so that the interpreter and the C environment
// agree, and in the table codec when it was loaded before (it reads the setting as it
// loads).
void one_encode_worker_each() {
  py::object environ = py::module_::import("os").attr("environ");
  if (environ.contains("QZ7_ENCODE_WORKERS")) return;
  environ["QZ7_ENCODE_WORKERS"] = py::str("1");
  py::dict loaded = py::module_::import("sys").attr("modules");
  if (loaded.contains("codec_qcolumnar")) py::setattr(loaded["codec_qcolumnar"], "ENCODE_WORKERS", py::int_(1));
}

// Gives what a job freed back to the system as it ends, so that between its files a
// worker holds what the program holds: the next file is admitted against the room the
// files in flight leave, not against what earlier ones freed.
struct GiveBackWhenDone {
  GiveBackWhenDone() = default;
  GiveBackWhenDone(const GiveBackWhenDone&) = delete;
  GiveBackWhenDone& operator=(const GiveBackWhenDone&) = delete;
  ~GiveBackWhenDone() {
    py::gil_scoped_release nogil;
    give_back_free_memory();
  }
};

py::dict failure(py::handle src, py::handle err, double t0) {
  py::dict r;
  r["src"] = src;
  r["ok"] = false;
  r["err"] = err;
  r["sec"] = now_seconds() - t0;
  return r;
}

}  // namespace

void ready_worker_process(py::handle lifeline, py::handle held_end) {
  // A descriptor of this process's own: the lifeline object may be closed or collected.
  const int watched = qz7::migrate::copy_descriptor(lifeline.attr("fileno")().cast<int>());
  qz7::migrate::let_go_of_held_end(watched, held_end.cast<int>());
  struct sigaction note{};
  note.sa_handler = note_worker_stop;
  sigemptyset(&note.sa_mask);
  note.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction before{};
    if (::sigaction(sig, nullptr, &before) != 0 || before.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &note, nullptr);
  }
  in_worker_process.store(true);
  one_encode_worker_each();
  end_with_run(watched);
}

py::dict encode_one(py::handle job, py::handle threads) {
  const GiveBackWhenDone give_back;
  const std::vector<py::object> items = unpack_job(job);
  const py::object &src = items[0], &dst = items[1], &codec = items[2], &optimize = items[3];
  const double t0 = now_seconds();
  std::optional<ThreadLimit> kept_to;
  if (!threads.is_none()) kept_to.emplace(threads.cast<unsigned>());
  std::optional<CancelScope> worker_scope;
  std::optional<RunningJob> running;
  if (in_worker_process.load()) {
    running.emplace();
    worker_scope.emplace(&worker_stopped);
  }
  // A job of a run that is stopping does not start.
  if (cancel_requested()) throw Cancelled();
  try {
    py::module_ qz7 = py::module_::import("qz7");
    // Taken before the codec choice, which reads the file's head.
    const qz7::migrate::ReadStart start = start_read(src);
    py::object domain = codec, delimiter = py::str(",");
    // Asked for a queryable archive, a file keeps one even where a plain compressed copy
    // would be smaller, as compress auto --optimize query keeps it.
    bool keep_queryable = false;
    if (PyUnicode_Check(codec.ptr()) && py::str(codec).equal(py::str("auto"))) {
      keep_queryable = PyUnicode_Check(optimize.ptr()) && py::str(optimize).equal(py::str("query"));
      const std::vector<py::object> pair = [&] {
        py::object chosen = qz7.attr("auto_select")(src, "optimize"_a = optimize);
        std::vector<py::object> v;
        for (py::handle x : py::reinterpret_borrow<py::iterable>(chosen)) v.push_back(py::reinterpret_borrow<py::object>(x));
        if (v.size() != 2) throw py::value_error("auto_select must return (domain, delimiter)");
        return v;
      }();
      domain = pair[0];
      delimiter = pair[1];
    }
    py::module_ os = py::module_::import("os");
    py::object folder = os.attr("path").attr("dirname")(dst);
    os.attr("makedirs")(py::bool_(folder) ? folder : py::str("."), "exist_ok"_a = true);
    py::dict options("delimiter"_a = delimiter, "quiet"_a = true);
    if (keep_queryable) options["keep_queryable"] = true;
    py::object written = qz7.attr("compress")(domain, src, dst, **options);
    if (!read_unchanged(src, start, dst)) {
      withdraw_archive(dst);
      return failure(src, text(std::string(qz7::migrate::kChangedWhileRead)), t0);
    }
    const long long orig = static_cast<long long>(start.st.st_size);
    py::dict r;
    r["src"] = src;
    r["dst"] = dst;
    r["codec"] = domain;
    r["orig"] = py::int_(orig);
    r["qz7"] = written;
    r["sec"] = now_seconds() - t0;
    r["ok"] = true;
    return r;
  } catch (py::error_already_set& e) {
    // Called off: whatever the stop left of the work ends the job, not a result.
    if (cancel_requested()) throw;
    if (e.matches(PyExc_SystemExit)) {
      py::object code = e.value().attr("code");
      return failure(src, concat({py::str("exit "), py::str(code), py::str(" (verify)")}), t0);
    }
    if (!e.matches(PyExc_Exception)) throw;
    if (e.matches(PyExc_MemoryError)) return failure(src, memory_record_text(src), t0);
    return failure(src, error_record_text(e), t0);
  } catch (const std::bad_alloc&) {
    if (cancel_requested()) throw;
    return failure(src, memory_record_text(src), t0);
  }
}

}  // namespace qz7::py::migrate
