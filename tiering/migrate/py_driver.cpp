#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "framework/pybridge/arg_types.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/terminal_progress.h"
#include "framework/pybridge/text.h"
#include "framework/support/file_io.h"
#include "framework/support/format.h"
#include "py_migrate.h"
#include "tiering/migrate/report_format.h"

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

}  // namespace

py::object migrate_main(py::handle argv) {
  py::module_ self = py::module_::import("qz7_migrate");
  py::object args = build_parser().attr("parse_args")(cli_args(argv));
  py::object src = args.attr("src"), dst = args.attr("dst"), mode = args.attr("mode"), codec = args.attr("codec"),
             optimize = args.attr("optimize"), workers = args.attr("workers");
  const double project_tb = as_double(args.attr("project_tb"));
  py::object timeout = args.attr("timeout");

  py::list exts = extension_list(args.attr("ext"), self.attr("DEFAULT_EXTS"));
  py::list files = self.attr("_walk")(src, exts);
  if (py::len(files) == 0) {
    print_err("error: " + text_of(concat({py::str("no matching files under "), str_of(src), py::str(" (extensions: "),
                                          py::str(", ").attr("join")(exts), py::str(")")})));
    PyErr_SetObject(PyExc_SystemExit, py::int_(1).ptr());
    throw py::error_already_set();
  }

  py::module_ path_mod = py::module_::import("os").attr("path");
  py::list jobs;
  for (py::handle f : files) jobs.append(py::make_tuple(f, output_path(f, src, dst, path_mod), codec, optimize));
  const py::str total = str_of(py::int_(py::len(files)));
  say(concat({py::str("migrating "), total, py::str(" files  src="), str_of(src), py::str(" -> dst="), str_of(dst),
              py::str("  mode="), str_of(mode), py::str(" workers="), str_of(workers), py::str(" codec="),
              str_of(codec), py::str(" optimize="), str_of(optimize)}),
      true);

  py::module_ futures = py::module_::import("concurrent.futures");
  const bool threads = py::str(mode).equal(py::str("thread"));
  const double t0 = now_seconds();
  py::object pool = futures.attr(threads ? "ThreadPoolExecutor" : "ProcessPoolExecutor")("max_workers"_a = workers);

  // A progress line on standard error when that is a terminal: each file a part, as
  // large as the file. Files compressed on threads report as they go; those in other
  // processes when they are done.
  uint64_t all_bytes = 0;
  std::vector<uint64_t> sizes;
  for (py::handle f : files) all_bytes += sizes.emplace_back(input_size(f));
  py::object meter = py::module_::import("qz7").attr("_Progress").attr("on_terminal")("migrating", all_bytes);
  auto close_meter = [&] {
    if (!meter.is_none()) meter.attr("close")();
  };

  py::list results;
  py::object done_bytes = py::int_(0);
  try {
    py::object job_fn = self.attr("_encode_one");
    py::dict submitted;  // handle -> job
    py::dict parts;      // handle -> its part of the progress
    for (size_t i = 0; i < py::len(jobs); ++i) {
      py::object job = jobs[i], fn = job_fn, part = py::none();
      if (!meter.is_none()) {
        // Its share is the file's size; its own progress comes from the compression
        // below it (the codec choice before it does not count), or its end.
        part = meter.attr("root").attr("part")(static_cast<double>(std::max<uint64_t>(sizes[i], 1)), 0);
        if (threads) {
          fn = py::cpp_function([job_fn, part](py::object j) {
            part.attr("__enter__")();
            py::object r;
            try {
              r = job_fn(j);
            } catch (...) {
              part.attr("__exit__")(py::none(), py::none(), py::none());
              throw;
            }
            part.attr("__exit__")(py::none(), py::none(), py::none());
            return r;
          });
        }
      }
      py::object fut = pool.attr("submit")(fn, job);
      submitted[fut] = job;
      parts[fut] = part;
    }
    py::object timeout_error = futures.attr("TimeoutError");
    long long n = 0;
    for (py::handle fut : futures.attr("as_completed")(submitted)) {
      ++n;
      py::object job_src = submitted[fut].cast<py::tuple>()[0];
      py::object r;
      try {
        r = fut.attr("result")("timeout"_a = timeout);
      } catch (py::error_already_set& e) {
        py::dict rec;
        if (e.matches(timeout_error)) {
          rec["src"] = job_src;
          rec["ok"] = false;
          rec["err"] = concat({py::str("timeout >"), general_text(as_double(timeout)), py::str("s")});
        } else if (e.matches(PyExc_Exception)) {
          rec["src"] = job_src;
          rec["ok"] = false;
          rec["err"] = error_record_text(e);
        } else {
          throw;
        }
        r = rec;
      }
      results.append(r);
      if (!parts[fut].is_none()) parts[fut].attr("finish")();
      const bool ok = truthy(item_or(r, "ok", py::bool_(false)));
      if (ok) done_bytes = add(done_bytes, r["orig"]);
      const double el = now_seconds() - t0;
      const double rate = el > 0 ? as_double(done_bytes) / 1e6 / el : 0.0;
      py::object status = ok ? py::object(py::str("ok"))
                             : py::object(concat({py::str("FAIL: "), str_of(item_or(r, "err", py::str("")))}));
      say(concat({py::str("  ["), str_of(py::int_(n)), py::str("/"), total, py::str("] "),
                  progress_name(r["src"]), py::str(" "), status, py::str("  | "), fixed_text(rate, 1),
                  py::str(" MB/s agg")}),
          true);
    }
  } catch (...) {
    // Interrupted: jobs not yet started are dropped, the running ones finish (their
    // containers appear whole or not at all).
    try {
      pool.attr("shutdown")("wait"_a = true, "cancel_futures"_a = true);
      close_meter();
    } catch (py::error_already_set&) {
    }
    throw;
  }
  pool.attr("shutdown")("wait"_a = true);
  close_meter();
  const double wall = now_seconds() - t0;

  py::list good, bad;
  py::object tot_orig = py::int_(0), tot_qz7 = py::int_(0);
  for (py::handle r : results) {
    if (truthy(item_or(r, "ok", py::bool_(false)))) {
      good.append(r);
      tot_orig = add(tot_orig, r["orig"]);
      tot_qz7 = add(tot_qz7, r["qz7"]);
    } else {
      bad.append(r);
    }
  }
  const double agg = wall > 0 ? as_double(divide(tot_orig, py::float_(1e6))) / wall : 0.0;
  const double ratio = truthy(tot_qz7) ? as_double(divide(tot_orig, tot_qz7)) : 0.0;
  const double per_core = agg / std::max(as_double(workers), 1.0);

  py::str failed_note = py::len(bad) ? concat({py::str("   FAILED: "), str_of(py::int_(py::len(bad)))}) : py::str("");
  say(py::str("\n=== migration summary ==="));
  say(concat({py::str("  files ok           : "), str_of(py::int_(py::len(good))), py::str(" / "), total,
              failed_note}));
  say(concat({py::str("  original           : "), text(qz7::migrate::human_size(as_double(tot_orig)))}));
  say(concat({py::str("  QZ-7               : "), text(qz7::migrate::human_size(as_double(tot_qz7))),
              py::str("   ("), fixed_text(ratio, 1), py::str("x smaller)")}));
  say(concat({py::str("  wall-clock         : "), text(qz7::migrate::format_duration(wall))}));
  say(concat({py::str("  aggregate encode   : "), fixed_text(agg, 1), py::str(" MB/s  ("), fixed_text(per_core, 1),
              py::str(" MB/s/core x "), str_of(workers), py::str(", "), str_of(mode), py::str(")")}));

  if (agg != 0) {
    const double T = project_tb * 1e6 / agg;
    const py::str tb = general_text(project_tb);
    say(concat({py::str("  >> project "), tb, py::str(" TB on THIS machine : "),
                text(qz7::migrate::format_duration(T))}));
    for (int m : {5, 10, 20})
      say(concat({py::str("     ...across "), text(rjust(std::to_string(m), 2)), py::str(" machines like this   : "),
                  text(qz7::migrate::format_duration(T / m))}));
    if (truthy(tot_orig)) {
      const double q = as_double(divide(tot_qz7, tot_orig));
      say(concat({py::str("  >> at "), fixed_text(ratio, 1), py::str("x, "), tb, py::str(" TB -> "),
                  fixed_text(project_tb * q, 0), py::str(" TB stored ("), fixed_text(project_tb * (1 - q), 0),
                  py::str(" TB saved), and still searchable")}));
    }
  }
  for (py::handle r : bad)
    say(concat({py::str("  !! FAILED "), str_of(r["src"]), py::str(": "), str_of(item_or(r, "err", py::none()))}));

  py::object manifest_path = args.attr("manifest");
  if (truthy(manifest_path)) {
    py::dict manifest;
    manifest["wall"] = wall;
    manifest["agg_mbps"] = agg;
    manifest["ratio"] = ratio;
    manifest["ok"] = py::len(good);
    manifest["failed"] = py::len(bad);
    manifest["mode"] = mode;
    manifest["workers"] = workers;
    manifest["results"] = results;
    write_manifest(manifest_path, manifest);
    say(concat({py::str("  manifest -> "), str_of(manifest_path)}));
  }
  return py::none();
}

}  // namespace qz7::py::migrate
