#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/pybridge/arg_types.h"
#include "framework/pybridge/memory_text.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/terminal_progress.h"
#include "framework/pybridge/text.h"
#include "framework/support/file_io.h"
#include "framework/support/format.h"
#include "framework/pipeline/memory_plan.h"
#include "framework/support/interrupt.h"
#include "py_migrate.h"
#include "tiering/migrate/admission.h"
#include "tiering/migrate/read_check.h"
#include "tiering/migrate/report_format.h"
#include "tiering/migrate/run_lifeline.h"

namespace qz7::py::migrate {
namespace {

using namespace pybind11::literals;

py::object default_workers() {
  py::object n = py::module_::import("os").attr("cpu_count")();
  return n.is_none() ? py::object(py::int_(2)) : n;
}

py::object build_parser() {
  py::module_ builtins = py::module_::import("builtins");
  py::object parser = py::module_::import("argparse").attr("ArgumentParser")(
      "prog"_a = "qz7_migrate", "description"_a = "Bulk parallel migration of a data estate to QZ-7.");
  parser.attr("add_argument")("src");
  parser.attr("add_argument")("dst");
  // At least 1: a pool of no workers would be refused after the run had begun.
  parser.attr("add_argument")("--workers", "type"_a = int_at_least(1, "must be at least 1"),
                              "default"_a = default_workers());
  parser.attr("add_argument")("--mode", "default"_a = "thread", "choices"_a = py::make_tuple("thread", "process"));
  parser.attr("add_argument")("--codec", "default"_a = "auto", "help"_a = "'auto' (default) or a codec name");
  parser.attr("add_argument")("--optimize", "default"_a = "query", "choices"_a = py::make_tuple("query", "size"),
                              "help"_a = "auto policy: 'query' keeps files searchable (default), 'size' smallest");
  parser.attr("add_argument")("--project-tb", "type"_a = builtins.attr("float"), "default"_a = 600.0);
  parser.attr("add_argument")("--ext", "default"_a = "",
                              "help"_a = "comma list of extensions (default: common data types)");
  parser.attr("add_argument")("--timeout", "type"_a = builtins.attr("float"), "default"_a = 600.0,
                              "help"_a = "per-file timeout (s)");
  parser.attr("add_argument")("--manifest", "default"_a = "");
  add_memory_budget_option(parser);
  return parser;
}

// The --ext value as a list of suffixes: split at every ",", "." put in front of a
// piece that lacks one, nothing else changed; empty selects the defaults.
py::list extension_list(py::handle ext, py::handle defaults) {
  py::list out;
  if (!py::bool_(py::reinterpret_borrow<py::object>(ext))) {
    for (py::handle d : py::reinterpret_borrow<py::iterable>(defaults)) out.append(d);
    return out;
  }
  for (py::handle piece : py::reinterpret_borrow<py::object>(ext).attr("split")(",")) {
    const bool dotted = py::bool_(piece.attr("startswith")("."));
    out.append(dotted ? py::reinterpret_borrow<py::object>(piece) : py::object(concat({py::str("."), piece})));
  }
  return out;
}

// True when every component of a relative path is a name: none empty, "." or "..",
// so the path is already what os.path.relpath would give.
bool plain_relative(const std::string& rel) {
  size_t start = 0;
  while (true) {
    const size_t end = std::min(rel.find('/', start), rel.size());
    const std::string_view part = std::string_view(rel).substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == rel.size()) return true;
    start = end + 1;
  }
}

// The container path of a source file: dst root joined with the file's path below
// the source root, plus ".qz7". A walked path is the root, the separator the walk
// joined it with and plain names; anything else goes through os.path.relpath.
py::str output_path(py::handle file, py::handle src, py::handle dst, py::handle path_mod) {
  py::object rel;
  const std::string f = PyUnicode_Check(file.ptr()) ? text_of(file) : std::string();
  const std::string root = text_of(src);
  if (!root.empty() && f.size() > root.size() && f.starts_with(root)) {
    const bool slash_in_root = root.back() == '/';
    if (slash_in_root || f[root.size()] == '/') {
      const std::string tail = f.substr(root.size() + (slash_in_root ? 0 : 1));
      if (plain_relative(tail)) rel = utf8_str(tail);
    }
  }
  if (!rel) rel = path_mod.attr("relpath")(file, src);
  return concat({path_mod.attr("join")(dst, rel), py::str(".qz7")});
}

py::str fixed_text(double v, int prec) { return text(fixed(v, prec)); }
py::str general_text(double v) { return text(general(v)); }
py::str str_of(py::handle v) { return py::str(v); }

double as_double(py::handle v) {
  const double d = PyFloat_AsDouble(v.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return d;
}

// a / b with the interpreter's true division (exact for integers of any size).
py::object divide(py::handle a, py::handle b) {
  PyObject* r = PyNumber_TrueDivide(a.ptr(), b.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

py::object add(py::handle a, py::handle b) {
  PyObject* r = PyNumber_Add(a.ptr(), b.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

bool truthy(py::handle v) {
  const int t = PyObject_IsTrue(v.ptr());
  if (t < 0) throw py::error_already_set();
  return t == 1;
}

py::object item_or(py::handle mapping, const char* key, py::object fallback) {
  return mapping.attr("get")(key, fallback);
}

// The name column of a progress line: the last path component, cut to its first 40
// characters and padded to 40.
py::str progress_name(py::handle src) {
  py::object name = py::module_::import("os").attr("path").attr("basename")(src);
  PyObject* cut = PyUnicode_Substring(name.ptr(), 0, 40);
  if (!cut) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(cut).attr("ljust")(40);
}

void write_manifest(py::handle path, py::handle manifest) {
  py::str body = py::module_::import("json").attr("dumps")(manifest, "indent"_a = 1);
  // ensure_ascii: the text is ASCII, so its UTF-8 is the text itself.
  const std::string bytes = text_of(body);
  write_file_atomic(fs_path(path), bytes);
}

// The options of a command line, as the parser gave them.
struct Options {
  py::object src, dst, mode, codec, optimize, workers, timeout, ext, manifest;
  double project_tb = 0;
};

Options parse_options(py::handle argv) {
  py::object args = build_parser().attr("parse_args")(cli_args(argv));
  apply_memory_budget(args);
  Options o;
  o.src = args.attr("src");
  o.dst = args.attr("dst");
  o.mode = args.attr("mode");
  o.codec = args.attr("codec");
  o.optimize = args.attr("optimize");
  o.workers = args.attr("workers");
  o.project_tb = as_double(args.attr("project_tb"));
  o.timeout = args.attr("timeout");
  o.ext = args.attr("ext");
  o.manifest = args.attr("manifest");
  return o;
}

// The error line of a source with no matching file, then SystemExit(1).
[[noreturn]] void refuse_no_files(py::handle src, const py::list& exts) {
  print_err("error: " + text_of(concat({py::str("no matching files under "), str_of(src), py::str(" (extensions: "),
                                        py::str(", ").attr("join")(exts), py::str(")")})));
  PyErr_SetObject(PyExc_SystemExit, py::int_(1).ptr());
  throw py::error_already_set();
}

// One job per file: (file, its container path, codec, optimize).
py::list migration_jobs(const py::list& files, const Options& o) {
  py::module_ path_mod = py::module_::import("os").attr("path");
  py::list jobs;
  for (py::handle f : files)
    jobs.append(py::make_tuple(f, output_path(f, o.src, o.dst, path_mod), o.codec, o.optimize));
  return jobs;
}

void announce(const Options& o, const py::str& total) {
  say(concat({py::str("migrating "), total, py::str(" files  src="), str_of(o.src), py::str(" -> dst="), str_of(o.dst),
              py::str("  mode="), str_of(o.mode), py::str(" workers="), str_of(o.workers), py::str(" codec="),
              str_of(o.codec), py::str(" optimize="), str_of(o.optimize)}),
      true);
}

// A progress line on standard error when that is a terminal, None otherwise; sizes
// gets each file's size, its share of the line. Each phase the line names counts the
// bytes of every file, those still to come and those in flight, so that it reaches
// 100% only once every file has gone through it.
py::object progress_meter(const py::list& files, std::vector<uint64_t>& sizes) {
  uint64_t all_bytes = 0;
  for (py::handle f : files) all_bytes += sizes.emplace_back(input_size(f));
  py::object meter = py::module_::import("qz7").attr("_Progress").attr("on_terminal")("migrating", all_bytes);
  if (!meter.is_none()) meter.attr("root").attr("phases_by_parts")();
  return meter;
}

void close_meter(py::handle meter) {
  if (!meter.is_none()) meter.attr("close")();
}

// job_fn run inside part (entered before, exited after, also when it fails): a file
// compressed on a thread reports its progress as it goes.
py::object within_part(py::object job_fn, py::object part) {
  return py::cpp_function([job_fn, part](py::args args) {
    part.attr("__enter__")();
    py::object r;
    try {
      r = job_fn(*args);
    } catch (...) {
      part.attr("__exit__")(py::none(), py::none(), py::none());
      throw;
    }
    part.attr("__exit__")(py::none(), py::none(), py::none());
    return r;
  });
}

// job_fn run with the work of its thread called off once *stop is raised.
py::object called_off_by(py::object job_fn, std::shared_ptr<std::atomic<bool>> stop) {
  return py::cpp_function([job_fn, stop](py::args args) {
    const CancelScope scope(stop.get());
    return job_fn(*args);
  });
}

// The jobs on the pool: each future's job, its part of the progress (None without a
// progress line), the share of the budget it was admitted at and the seconds after the
// run's start at which it was handed to the pool.
struct Submitted {
  py::dict jobs, parts, shares, starts;
};

// Each job's part of the progress line, None without one: its file's size (at least 1),
// all of them added before the first job starts, so that the whole only grows. A file
// compressed on a thread reports its progress as it goes (the codec choice before it
// does not count), one in a worker process at its end.
std::vector<py::object> progress_parts(const std::vector<uint64_t>& sizes, py::handle meter) {
  std::vector<py::object> parts;
  for (uint64_t size : sizes)
    parts.push_back(meter.is_none()
                        ? py::object(py::none())
                        : meter.attr("root").attr("part")(static_cast<double>(std::max<uint64_t>(size, 1)), 0));
  return parts;
}

// What the job of file holds at its peak (admission.h), found without the GIL.
uint64_t job_need(py::handle file, const qz7::migrate::JobCodec& codec) {
  const std::string path = fs_path(file);
  py::gil_scoped_release nogil;
  return qz7::migrate::file_need(path, codec);
}

// The record of a job that failed: {"src", "ok": False, "err"}.
py::dict failed_record(py::object job_src, py::object err) {
  py::dict rec;
  rec["src"] = job_src;
  rec["ok"] = false;
  rec["err"] = err;
  return rec;
}

// The record of a finished job: its result, or a failed record when it timed out or
// raised an Exception; other errors propagate.
py::object job_record(py::handle fut, py::object job_src, py::handle timeout, py::handle timeout_error) {
  try {
    return fut.attr("result")("timeout"_a = timeout);
  } catch (py::error_already_set& e) {
    if (e.matches(timeout_error))
      return failed_record(job_src, concat({py::str("timeout >"), general_text(as_double(timeout)), py::str("s")}));
    if (e.matches(PyExc_Exception)) return failed_record(job_src, error_record_text(e));
    throw;
  }
}

// "  [n/total] name status  | rate MB/s agg".
void say_progress(long long n, const py::str& total, py::handle r, bool ok, double rate) {
  py::object status =
      ok ? py::object(py::str("ok"))
         : py::object(concat({py::str("FAIL: "), failure_line_text(str_of(item_or(r, "err", py::str(""))))}));
  say(concat({py::str("  ["), str_of(py::int_(n)), py::str("/"), total, py::str("] "), progress_name(r["src"]),
              py::str(" "), status, py::str("  | "), fixed_text(rate, 1), py::str(" MB/s agg")}),
      true);
}

// The run's progress so far: the records of the jobs reported, in order of
// completion, the futures they came from, and the original bytes of the files done well.
struct Progress {
  py::list results;
  py::set reported;
  py::object done_bytes = py::int_(0);
};

// Records r, the outcome of fut, and prints its progress line; the rate is of the
// original bytes of the files done well since t0.
void report(Progress& p, py::handle fut, py::object r, const py::str& total, double t0) {
  p.results.append(r);
  p.reported.add(fut);
  const bool ok = truthy(item_or(r, "ok", py::bool_(false)));
  if (ok) p.done_bytes = add(p.done_bytes, r["orig"]);
  const double el = now_seconds() - t0;
  const double rate = el > 0 ? as_double(p.done_bytes) / 1e6 / el : 0.0;
  say_progress(static_cast<long long>(py::len(p.results)), total, r, ok, rate);
}

// How a run hands its jobs to the pool.
struct Dispatch {
  py::object pool, job_fn, meter;
  bool threads = true;   // the pool's workers are threads
  size_t workers = 1;
  qz7::migrate::JobCodec codec;  // how the jobs compress their files
};

// The source file of a job.
py::object job_source(py::handle job) { return job.cast<py::tuple>()[0]; }

// Runs the jobs, each handed to the pool once a worker is free and its need fits the
// budget beside the jobs in flight (admission.h), in order but for those that fit
// going ahead of one that waits for room (WaitingFiles: at most twice the workers of
// them), and records each as it ends, a progress line each, its record with the
// seconds after the run's start at which it was handed over ("start"; with "sec", how
// long it took, the files a run had in flight at any moment). A job admitted beside
// others keeps to its own thread, as its need counts (threads.h: ThreadLimit); one that
// holds the whole room, or the only worker's, takes the threads the budget grants it.
// Once the pool has lost a worker (BrokenExecutor), the jobs not yet handed to it fail
// with its reason.
void run_admitted(py::module_& futures, const Dispatch& d, const py::list& jobs, const std::vector<py::object>& parts,
                  py::handle timeout, const py::str& total, double t0, Submitted& submitted, Progress& progress) {
  qz7::migrate::FileAdmission admission(qz7::pipeline::bounded_room());
  qz7::migrate::WaitingFiles waiting(jobs.size(), 2 * d.workers);
  std::vector<std::optional<uint64_t>> needs(jobs.size());  // each job's, once known
  const auto fits = [&](size_t i) {
    if (!needs[i]) needs[i] = job_need(job_source(jobs[i]), d.codec);
    return admission.fits(*needs[i]);
  };
  py::object timeout_error = futures.attr("TimeoutError"), broken = futures.attr("BrokenExecutor");
  py::object first_completed = futures.attr("FIRST_COMPLETED");
  py::set running;
  while (!waiting.empty() || py::len(running) > 0) {
    while (py::len(running) < d.workers) {
      const std::optional<size_t> next = waiting.take(fits);
      if (!next) break;
      py::object job = jobs[*next];
      const uint64_t need = *needs[*next];
      py::object fn = d.threads && !parts[*next].is_none() ? within_part(d.job_fn, parts[*next]) : d.job_fn;
      const bool beside_others = d.workers > 1 && !admission.alone(need);
      py::object fut;
      try {
        fut = beside_others ? d.pool.attr("submit")(fn, job, 1) : d.pool.attr("submit")(fn, job);
      } catch (py::error_already_set& e) {
        if (!e.matches(broken)) throw;
        std::vector<size_t> unstarted = waiting.take_all();
        unstarted.insert(unstarted.begin(), *next);
        for (size_t i : unstarted) {
          if (!parts[i].is_none()) parts[i].attr("finish")();
          report(progress, py::none(), failed_record(job_source(jobs[i]), error_record_text(e)), total, t0);
        }
        break;
      }
      submitted.jobs[fut] = job;
      submitted.parts[fut] = parts[*next];
      submitted.shares[fut] = py::int_(admission.admit(need));
      submitted.starts[fut] = py::float_(now_seconds() - t0);
      running.add(fut);
    }
    if (py::len(running) == 0) continue;
    py::object done = futures.attr("wait")(running, "return_when"_a = first_completed).attr("done");
    for (py::handle fut : done) {
      running.attr("discard")(fut);
      admission.release(submitted.shares[fut].cast<uint64_t>());
      py::object r = job_record(fut, job_source(submitted.jobs[fut]), timeout, timeout_error);
      if (PyDict_Check(r.ptr())) r["start"] = submitted.starts[fut];
      if (!submitted.parts[fut].is_none()) submitted.parts[fut].attr("finish")();
      report(progress, fut, r, total, t0);
    }
  }
}

// After a stop: the progress lines of the files whose containers were written before
// their jobs saw it, so that the run names every container it leaves.
void report_finished(const Submitted& submitted, const py::str& total, double t0, Progress& progress) {
  for (auto [fut, job] : submitted.jobs) {
    if (progress.reported.contains(fut) || !truthy(fut.attr("done")()) || truthy(fut.attr("cancelled")()) ||
        !fut.attr("exception")().is_none())
      continue;
    py::object r = fut.attr("result")();
    if (truthy(item_or(r, "ok", py::bool_(false)))) report(progress, fut, r, total, t0);
  }
}

// A pool of workers worker processes, each readied by _ready_worker to end with this
// run through lifeline (while it lives): its read end goes to every worker as a
// Connection, which each start method (fork, spawn, forkserver) hands to the processes
// it makes.
py::object process_pool(py::module_& self, py::handle workers, const qz7::migrate::RunLifeline& lifeline) {
  const int watched = qz7::migrate::copy_descriptor(lifeline.watched_end());
  py::object connection;
  try {
    connection = py::module_::import("multiprocessing.connection").attr("Connection")(watched, "writable"_a = false);
  } catch (...) {
    ::close(watched);
    throw;
  }
  return py::module_::import("concurrent.futures")
      .attr("ProcessPoolExecutor")("max_workers"_a = workers, "initializer"_a = self.attr("_ready_worker"),
                                   "initargs"_a = py::make_tuple(connection, lifeline.held_end()));
}

// Calls off the jobs of a stopping run: those on threads at their next check (stop);
// those in worker processes by SIGTERM to each worker, which each one's jobs take as
// their stop (ready_worker_process). Jobs not yet started never start.
void call_off(py::handle pool, std::atomic<bool>& stop, bool threads);

// What a run gave: the job records in order of completion, and its wall time.
struct Outcome {
  py::list results;
  double wall = 0;
};

// Runs the jobs on a pool of o.workers threads or processes, within the memory budget
// together (run_admitted), with a progress line per finished file. Interrupted
// (whatever the error: Ctrl-C, a stop signal), the jobs are called off, running ones
// included: their temporary output is removed and their sources stay as they were;
// what finished before keeps its container and its progress line, and jobs not yet
// started never start: a later run takes the rest.
Outcome run_jobs(py::module_& self, const Options& o, const py::list& files, const py::list& jobs,
                 const py::str& total) {
  py::module_ futures = py::module_::import("concurrent.futures");
  Dispatch d;
  d.threads = py::str(o.mode).equal(py::str("thread"));
  d.workers = o.workers.cast<size_t>();
  if (PyUnicode_Check(o.codec.ptr())) d.codec.codec = text_of(o.codec);
  d.codec.query = PyUnicode_Check(o.optimize.ptr()) && py::str(o.optimize).equal(py::str("query"));
  const double t0 = now_seconds();
  std::optional<qz7::migrate::RunLifeline> lifeline;
  d.pool = d.threads ? futures.attr("ThreadPoolExecutor")("max_workers"_a = o.workers)
                     : process_pool(self, o.workers, lifeline.emplace());
  std::vector<uint64_t> sizes;
  d.meter = progress_meter(files, sizes);
  // Shared with the jobs' threads, which may outlive this call when a second signal
  // cuts the wait for them short.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  Submitted submitted;
  Progress progress;
  try {
    d.job_fn = self.attr("_encode_one");
    if (d.threads) d.job_fn = called_off_by(d.job_fn, stop);
    run_admitted(futures, d, jobs, progress_parts(sizes, d.meter), o.timeout, total, t0, submitted, progress);
  } catch (...) {
    try {
      call_off(d.pool, *stop, d.threads);
      d.pool.attr("shutdown")("wait"_a = true, "cancel_futures"_a = true);
      close_meter(d.meter);
      report_finished(submitted, total, t0, progress);
    } catch (py::error_already_set&) {
    }
    throw;
  }
  d.pool.attr("shutdown")("wait"_a = true);
  close_meter(d.meter);
  Outcome out;
  out.results = progress.results;
  out.wall = now_seconds() - t0;
  return out;
}

void call_off(py::handle pool, std::atomic<bool>& stop, bool threads) {
  stop.store(true);
  if (threads) return;
  py::object workers = py::getattr(pool, "_processes", py::none());
  if (workers.is_none()) return;
  py::module_ os = py::module_::import("os");
  py::object sigterm = py::module_::import("signal").attr("SIGTERM");
  for (py::handle worker : py::list(workers.attr("values")())) {
    try {
      os.attr("kill")(worker.attr("pid"), sigterm);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ProcessLookupError)) throw;  // ended already
    }
  }
}

// The run in figures: the records that succeeded and failed, the original and
// container bytes of the good ones, and the speeds and ratio derived from them.
struct Summary {
  py::list good, bad;
  py::object tot_orig = py::int_(0), tot_qz7 = py::int_(0);
  double wall = 0, agg = 0, ratio = 0, per_core = 0;
};

Summary summarize(const Outcome& run, py::handle workers) {
  Summary s;
  for (py::handle r : run.results) {
    if (truthy(item_or(r, "ok", py::bool_(false)))) {
      s.good.append(r);
      s.tot_orig = add(s.tot_orig, r["orig"]);
      s.tot_qz7 = add(s.tot_qz7, r["qz7"]);
    } else {
      s.bad.append(r);
    }
  }
  s.wall = run.wall;
  s.agg = s.wall > 0 ? as_double(divide(s.tot_orig, py::float_(1e6))) / s.wall : 0.0;
  s.ratio = truthy(s.tot_qz7) ? as_double(divide(s.tot_orig, s.tot_qz7)) : 0.0;
  s.per_core = s.agg / std::max(as_double(workers), 1.0);
  return s;
}

void say_summary(const Options& o, const Summary& s, const py::str& total) {
  py::str failed_note =
      py::len(s.bad) ? concat({py::str("   FAILED: "), str_of(py::int_(py::len(s.bad)))}) : py::str("");
  say(py::str("\n=== migration summary ==="));
  say(concat({py::str("  files ok           : "), str_of(py::int_(py::len(s.good))), py::str(" / "), total,
              failed_note}));
  say(concat({py::str("  original           : "), text(qz7::migrate::human_size(as_double(s.tot_orig)))}));
  say(concat({py::str("  QZ-7               : "), text(qz7::migrate::human_size(as_double(s.tot_qz7))),
              py::str("   ("), fixed_text(s.ratio, 1), py::str("x smaller)")}));
  say(concat({py::str("  wall-clock         : "), text(qz7::migrate::format_duration(s.wall))}));
  say(concat({py::str("  aggregate encode   : "), fixed_text(s.agg, 1), py::str(" MB/s  ("),
              fixed_text(s.per_core, 1), py::str(" MB/s/core x "), str_of(o.workers), py::str(", "), str_of(o.mode),
              py::str(")")}));
}

// The time project_tb terabytes would take at the aggregate speed, on this machine
// and across 5, 10 and 20 like it, and what they would store at the ratio; nothing
// when the speed is 0.
void say_projection(double project_tb, const Summary& s) {
  if (s.agg == 0) return;
  const double T = project_tb * 1e6 / s.agg;
  const py::str tb = general_text(project_tb);
  say(concat({py::str("  >> project "), tb, py::str(" TB on THIS machine : "),
              text(qz7::migrate::format_duration(T))}));
  for (int m : {5, 10, 20})
    say(concat({py::str("     ...across "), text(rjust(std::to_string(m), 2)), py::str(" machines like this   : "),
                text(qz7::migrate::format_duration(T / m))}));
  if (truthy(s.tot_orig)) {
    const double q = as_double(divide(s.tot_qz7, s.tot_orig));
    say(concat({py::str("  >> at "), fixed_text(s.ratio, 1), py::str("x, "), tb, py::str(" TB -> "),
                fixed_text(project_tb * q, 0), py::str(" TB stored ("), fixed_text(project_tb * (1 - q), 0),
                py::str(" TB saved), and still searchable")}));
  }
}

void say_failures(const Summary& s) {
  for (py::handle r : s.bad)
    say(concat({py::str("  !! FAILED "), str_of(r["src"]), py::str(": "),
                failure_line_text(str_of(item_or(r, "err", py::none())))}));
}

// The reason a file failed, in the user's terms, from its record's "err" ("<Kind>:
// <message>", "exit <status> (verify)", "timeout ><n>s" or "changed while it was
// read"): an OS error's text without its kind and number, and with its file name
// unquoted, left out when it is the source itself.
py::str failure_reason(py::handle err, py::handle src) {
  const std::string text = text_of(err);
  if (text.starts_with("exit ") && text.ends_with(" (verify)"))
    return py::str("refused by the verification gate: the decoded copy differs from the file");
  if (text.starts_with("timeout >")) return py::str(err);
  if (text == qz7::migrate::kChangedWhileRead)
    return concat({py::str(err), py::str("; no archive kept, a later run takes it again")});
  const size_t colon = text.find(": ");
  if (colon == std::string::npos) return text.empty() ? py::str("unexpected failure") : py::str(err);
  const std::string kind = text.substr(0, colon);
  std::string message = text.substr(colon + 2);
  if (kind == "MemoryError") return message.empty() ? py::str(not_enough_memory("compress", src)) : utf8_str(message);
  if (message.empty()) return py::str("unexpected failure");
  if (!message.starts_with("[Errno ")) return utf8_str(message);
  const size_t close = message.find("] ");
  if (close == std::string::npos) return utf8_str(message);
  message.erase(0, close + 2);
  const size_t named = message.find(": ");
  if (named == std::string::npos) return utf8_str(message);
  py::object file = utf8_str(message.substr(named + 2));
  try {
    file = py::module_::import("ast").attr("literal_eval")(file);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  py::str reason = utf8_str(message.substr(0, named));
  if (PyUnicode_Check(file.ptr()) && py::str(file).equal(py::str(src))) return reason;
  return concat({reason, py::str(": "), py::str(file)});
}

// A run in which files failed ends in an error: each failed file with its reason on
// standard error, then one line with the count, and status 1.
void fail_if_any_failed(const Summary& s, const py::str& total) {
  if (py::len(s.bad) == 0) return;
  for (py::handle r : s.bad)
    print_err(text_of(concat({py::str("failed "), str_of(r["src"]), py::str(": "),
                              failure_reason(item_or(r, "err", py::str("")), r["src"])})));
  print_err("error: " + std::to_string(py::len(s.bad)) + " of " + text_of(total) + " files failed");
  raise_exit(1);
}

// The manifest (the summary's figures and every record) when --manifest names a file.
void write_manifest_if_asked(const Options& o, const Summary& s, const Outcome& run) {
  if (!truthy(o.manifest)) return;
  py::dict manifest;
  manifest["wall"] = s.wall;
  manifest["agg_mbps"] = s.agg;
  manifest["ratio"] = s.ratio;
  manifest["ok"] = py::len(s.good);
  manifest["failed"] = py::len(s.bad);
  manifest["mode"] = o.mode;
  manifest["workers"] = o.workers;
  manifest["results"] = run.results;
  write_manifest(o.manifest, manifest);
  say(concat({py::str("  manifest -> "), str_of(o.manifest)}));
}

}  // namespace

py::object migrate_main(py::handle argv) {
  py::module_ self = py::module_::import("qz7_migrate");
  const Options o = parse_options(argv);
  py::list exts = extension_list(o.ext, self.attr("DEFAULT_EXTS"));
  py::list files = self.attr("_walk")(o.src, exts);
  if (py::len(files) == 0) refuse_no_files(o.src, exts);

  const py::list jobs = migration_jobs(files, o);
  const py::str total = str_of(py::int_(py::len(files)));
  announce(o, total);
  const Outcome run = run_jobs(self, o, files, jobs, total);

  const Summary s = summarize(run, o.workers);
  say_summary(o, s, total);
  say_projection(o.project_tb, s);
  say_failures(s);
  write_manifest_if_asked(o, s, run);
  fail_if_any_failed(s, total);
  return py::none();
}

}  // namespace qz7::py::migrate
