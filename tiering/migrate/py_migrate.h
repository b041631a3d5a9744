// Module qz7_migrate's functions, between the binding file and the plain C++ parts.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>

#include "framework/pybridge/errors.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/text.h"

namespace qz7::py::migrate {

namespace py = pybind11;

// The source files of a migration: every non-directory entry under src (str or
// os.PathLike) whose name does not end in ".qz7" and, when exts is neither None nor
// empty, whose lower-cased name (the interpreter's str.lower) ends with one of the
// str suffixes in exts, compared unchanged. Paths are src joined with the path below
// it (undecodable name bytes as surrogate escapes), sorted by code point. The walk
// runs without the GIL; a src that is missing, not a directory or unreadable gives [].
py::list walk(py::handle src, py::handle exts);

// One job (src, dst, codec, optimize) -> its result mapping. Loads qz7 at each call
// and looks compress / auto_select up there. With codec "auto" and optimize "query",
// the archive is the one compress auto --optimize query makes: the queryable encoding
// of a table is kept (keep_queryable) even where a plain compressed copy is smaller. Failures of the encode are returned as
// failed results: a request to end the process as "exit <code> (verify)", any other
// Exception as "<Kind>: <message>", a source whose size, times or bytes changed between
// the start of the job and its archive's end as "changed while it was read", its
// archive removed (read_check.h). A job that is not four items raises the unpacking
// error; KeyboardInterrupt and other non-Exception errors pass through. A job whose
// thread's work is called off (a stopping run, CancelScope in support/interrupt.h)
// raises instead of returning a result: it does not start, or its encode ends at its
// next check with its temporary output removed, and its source stays as it was.
// threads, unless None: the threads the job may keep busy, its own included
// (support/threads.h: ThreadLimit), for a job admitted beside others at its need.
py::dict encode_one(py::handle job, py::handle threads);

// Readies a worker process of the pool, once, before its first job: from then on
// SIGINT, SIGTERM and SIGHUP call off its jobs (encode_one above) rather than end it at
// once or with a traceback, so that it removes what the job was writing and then ends
// as the pool tells it. A signal the process ignores stays ignored. The process ends
// with its run, however that ends (SIGKILL included) and whatever start method made the
// process: lifeline is the read end of the run's lifeline (an object with fileno(), a
// Connection; run_lifeline.h) and held_end the number of its write end in the run,
// which a process forked from the run closes. Within a second or so of the run's end
// its job is called off and its standard streams point at /dev/null, and it ends once
// the job has ended, at the latest a few seconds later. Its encodes keep to one thread
// (QZ7_ENCODE_WORKERS=1 in this process, unless set).
void ready_worker_process(py::handle lifeline, py::handle held_end);

// The command line (program "qz7_migrate"): argv without the program name, None for
// sys.argv[1:]. Returns None after a run in which every file was migrated; raises
// SystemExit(1) when no file matches and after a run in which files failed (each named
// with its reason on standard error, then "error: N of M files failed"), and
// SystemExit(2) for a command line the parser refuses.
py::object migrate_main(py::handle argv);

// Texts shared by the parts above (the bridge's own helpers, under this module's names).
using qz7::py::concat;
// A str from UTF-8 text of this module's own making.
py::str text(const std::string& utf8);
inline py::str error_record_text(const py::error_already_set& e) { return error_kind_text(e); }
inline void say(py::handle line, bool flush = false) { print_line(line, flush); }
// Seconds on a clock that only moves forward.
double now_seconds();

}  // namespace qz7::py::migrate
