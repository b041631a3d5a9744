// The progress line of a long command on standard error, when that is a terminal.
//
// Commands open a TerminalProgress for their work; the work reports to the current
// part (support/progress.h). Nothing is drawn, and nothing reported, when sys.stderr
// is no terminal: standard output and standard error keep exactly what the command
// prints. Every line printed through this library (io.h) first clears the progress
// line, which is drawn again below it.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "framework/support/progress.h"

namespace qz7::py {

namespace py = pybind11;

// A meter drawn on sys.stderr's terminal while it lives, its root the calling
// thread's current part. Without a total (an input read only once, a download of no
// declared length) the root is the thread's input part instead, and the current part
// one below it, so that the line shows the bytes of the input that have come, and only
// those, beside the phases of the work. Without a terminal, or while another one runs
// in this module, it is inert: root() is nullptr and the current part stays as it was.
// Held, the line is first drawn after the first line the work prints (Meter).
// REQUIRES: the GIL to construct and destroy.
class TerminalProgress {
 public:
  TerminalProgress(std::string label, uint64_t total, bool held = false);
  ~TerminalProgress();
  TerminalProgress(const TerminalProgress&) = delete;
  TerminalProgress& operator=(const TerminalProgress&) = delete;

  progress::Part* root() { return meter_ ? &meter_->root() : nullptr; }
  progress::Meter* meter() { return meter_.get(); }

 private:
  std::unique_ptr<progress::Meter> meter_;
  std::optional<progress::Scope> scope_;
  std::optional<progress::InputScope> input_scope_;
};

// A meter drawn on sys.stderr when it is a terminal, else nullptr; registered as this
// module's running meter until it is destroyed (pause_terminal_progress reaches it).
// nullptr too while another one runs. Held: see Meter. REQUIRES: the GIL.
std::unique_ptr<progress::Meter> terminal_meter(std::string label, uint64_t total, bool held = false);

// Clears the running meter's line of this module, if any, before other output.
void pause_terminal_progress();

// Makes room for a line of output: clears the progress line of module qz7's running
// meter (through qz7._progress_pause), if the module is loaded. REQUIRES: the GIL.
void make_room_for_output();

// The size of a file, or 0 when it has none (not a path, not there, not regular).
uint64_t input_size(py::handle path);

}  // namespace qz7::py
