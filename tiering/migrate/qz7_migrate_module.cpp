// Module qz7_migrate: bulk migration of a directory tree into verified containers,
// many files at a time, with a progress report, totals and a projection.
#include <pybind11/pybind11.h>

#include "framework/pybridge/command_line.h"
#include "framework/pybridge/errors.h"
#include "framework/pybridge/module.h"
#include "framework/support/memory.h"
#include "py_migrate.h"
#include "tiering/migrate/report_format.h"

namespace py = pybind11;
namespace mg = qz7::py::migrate;

QZ7_MODULE(qz7_migrate, m) {
  m.doc() = "Bulk parallel migration of a data estate to QZ-7.";
  qz7::py::install_error_translators();

  m.attr("DEFAULT_EXTS") = py::make_tuple(".csv", ".tsv", ".log", ".json", ".ndjson", ".jsonl", ".txt", ".vcf");

  m.def("_walk", &mg::walk, py::arg("src"), py::arg("exts"),
        "Sorted paths of the files under src to migrate (names ending in '.qz7' left out; with exts, only "
        "names whose lower-cased form ends with one of them).");
  m.def("_encode_one", &mg::encode_one, py::arg("job"), py::arg("threads") = py::none(),
        "Encodes one job (src, dst, codec, optimize) into its container; returns the result mapping. threads, "
        "unless None: the threads it may keep busy, its own included.");
  m.def("_ready_worker", &mg::ready_worker_process, py::arg("lifeline"), py::arg("held_end"),
        "Readies a worker process of the pool: a stop signal calls its jobs off instead of ending it, and it "
        "ends with the run once lifeline (the read end of a pipe whose write end, numbered held_end in the "
        "run, only the run holds) comes to its end.");
  m.def(
      "_human", [](double n) { return qz7::migrate::human_size(n); }, py::arg("n"),
      "A byte count as text in B, KB, MB, GB or TB (steps of 1024), one decimal.");
  m.def(
      "_fmt_dur", [](double sec) { return qz7::migrate::format_duration(sec); }, py::arg("sec"),
      "A duration in seconds as text: '42s', '1.5 min', '2.0 h' or '3.0 days'.");
  // The program's allocator gives each large block back as it is freed: the files'
  // encoders follow one another on the pool's threads, and what one file freed would
  // otherwise stay with the process (in the heap of the thread that freed it) beside
  // what the files after it hold, past the budget over a run of many files.
  qz7::py::def_tune_allocator(m, [] { qz7::map_large_blocks_on_their_own(size_t{128} << 10); });
  qz7::py::def_main(m, &mg::migrate_main,
                    "The qz7_migrate command line: parses argv (sys.argv[1:] when None) and migrates SRC to DST.");
}
