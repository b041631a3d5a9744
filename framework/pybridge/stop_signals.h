// The signals that stop a command (Ctrl-C, a service manager's SIGTERM, the SIGHUP of a
// closed terminal), around the command's work.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <utility>
#include <vector>

namespace qz7::py {

namespace py = pybind11;

// While it lives, SIGTERM and SIGHUP, which would otherwise end the process at once,
// raise SystemExit(143) and SystemExit(129) (stop_on_signal in errors.h) through the
// work, as Ctrl-C raises KeyboardInterrupt, so that the work's clean-up runs. With
// ctrl_c_too, Ctrl-C (SIGINT) goes the same way where the interpreter's own handler
// answers it: KeyboardInterrupt, raised again at the next check should a step of the
// work take it for a failure of its own, so that a Ctrl-C ends the work wherever it
// lands as SIGTERM does (a handler of the program's own stays). restore() (or the
// object going away) puts the handlers before back. A signal the process ignores (as
// under nohup) stays ignored. Handlers can be set only on the main thread: elsewhere
// nothing changes.
class StopSignalsEndWork {
 public:
  explicit StopSignalsEndWork(bool ctrl_c_too = false);
  ~StopSignalsEndWork();
  StopSignalsEndWork(const StopSignalsEndWork&) = delete;
  StopSignalsEndWork& operator=(const StopSignalsEndWork&) = delete;
  void restore();

 private:
  py::object signal_;
  std::vector<std::pair<py::object, py::object>> previous_;  // (signal, handler before)
};

// While it lives, the stop signals (SIGINT, SIGTERM, SIGHUP) wait: their handlers only
// note them. When it goes, the handlers before are back and each signal noted is sent
// again, so that it acts once the section is over (a Python handler at the
// interpreter's next check, the default action at once). For a step that must never be
// cut in two, such as a commit and the record of it. A signal the process ignores
// stays ignored, one whose handler the interpreter did not install is left alone; only
// on the main thread (elsewhere nothing changes).
class StopSignalsHeld {
 public:
  StopSignalsHeld();
  ~StopSignalsHeld();
  StopSignalsHeld(const StopSignalsHeld&) = delete;
  StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

 private:
  py::object signal_;
  std::vector<std::pair<int, py::object>> previous_;  // (signal number, handler before)
  std::shared_ptr<std::vector<int>> noted_ = std::make_shared<std::vector<int>>();
};

}  // namespace qz7::py
