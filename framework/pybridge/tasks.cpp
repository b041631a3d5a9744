/*
 * Waits in slices of 50 ms without the GIL and takes it back between them, since signal handlers
 * need it to run.
 */
#include "tasks.h"

#include "framework/pybridge/errors.h"

namespace qz7::py {

void wait_task(Task& task) {
  while (true) {
    bool done;
    {
      py::gil_scoped_release nogil;
      done = task.wait_for(std::chrono::milliseconds(50));
    }
    if (done) break;
    check_signals();
  }
}

void finish_task(Task& task) {
  wait_task(task);
  py::gil_scoped_release nogil;
  task.finish();
}

}  // namespace qz7::py
