// Waiting for work that runs beside the interpreter (support/threads.h) without
// losing Ctrl-C.
#pragma once

#include <pybind11/pybind11.h>

#include "framework/support/threads.h"

namespace qz7::py {

namespace py = pybind11;

// Task::finish() with the GIL released, running the interpreter's pending signal
// handlers every 50 ms while a thread works: what a handler raises propagates at
// once (the Task, destroyed on the way out, calls its work off and joins it). Work
// without a thread runs here, without the GIL. REQUIRES: the GIL.
void finish_task(Task& task);

// Waits, the same way, until work that runs on a thread has ended (at once for work
// without one), leaving its result to finish_task. REQUIRES: the GIL.
void wait_task(Task& task);

}  // namespace qz7::py
