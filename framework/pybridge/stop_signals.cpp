/*
 * Swaps the handlers of the stop signals for the length of a scope. StopSignalsEndWork makes a
 * signal raise through the work, while StopSignalsHeld only notes it and sends it again at the
 * end. Both keep what they replaced in previous_, which stays empty off the main thread, so there
 * is then nothing to put back.
 */
#include "framework/pybridge/stop_signals.h"

#include <algorithm>
#include <csignal>

#include "framework/pybridge/errors.h"

namespace qz7::py {

namespace {

bool on_main_thread() {
  py::module_ threading = py::module_::import("threading");
  return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

}  // namespace

StopSignalsEndWork::StopSignalsEndWork(bool ctrl_c_too) : signal_(py::module_::import("signal")) {
  arm_stop();
  if (!on_main_thread()) return;
  for (auto [name, code] : {std::pair{"SIGINT", INTERRUPT_STATUS}, std::pair{"SIGTERM", 143}, std::pair{"SIGHUP", 129}}) {
    if (!py::hasattr(signal_, name)) continue;
    py::object sig = signal_.attr(name);
    py::object before = signal_.attr("getsignal")(sig);
    if (before.equal(signal_.attr("SIG_IGN"))) continue;
    // SIGINT is taken over only on request and only from the interpreter's default handler;
    // SIGTERM and SIGHUP are taken over from any handler not ignoring them.
    if (code == INTERRUPT_STATUS && !(ctrl_c_too && before.is(signal_.attr("default_int_handler")))) continue;
    const int exit_code = code;
    signal_.attr("signal")(sig, py::cpp_function([exit_code](py::args) { stop_on_signal(exit_code); }));
    if (before.is_none()) before = signal_.attr("SIG_DFL");  // set outside the interpreter
    previous_.emplace_back(sig, before);
  }
}

StopSignalsEndWork::~StopSignalsEndWork() {
  try {
    restore();
  } catch (...) {
  }
}

void StopSignalsEndWork::restore() {
  for (auto& [sig, before] : previous_) signal_.attr("signal")(sig, before);
  // Emptied so that the destructor, after an explicit restore(), does not set the old handlers a
  // second time over newer ones.
  previous_.clear();
  forget_interrupt();
}

StopSignalsHeld::StopSignalsHeld() : signal_(py::module_::import("signal")) {
  if (!on_main_thread()) return;
  py::object ignored = signal_.attr("SIG_IGN");
  // The handlers share ownership of the list, since Python may keep one alive longer than this
  // object.
  auto noted = noted_;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    py::object before = signal_.attr("getsignal")(sig);
    // getsignal gives None for a handler not installed from Python, which signal.signal could not
    // put back later.
    if (before.is_none() || before.equal(ignored)) continue;
    signal_.attr("signal")(sig, py::cpp_function([noted, sig](py::args) {
                             if (std::find(noted->begin(), noted->end(), sig) == noted->end()) noted->push_back(sig);
                           }));
    previous_.emplace_back(sig, before);
  }
}

StopSignalsHeld::~StopSignalsHeld() {
  PyObject *type, *value, *trace;  // an error on its way out waits meanwhile
  PyErr_Fetch(&type, &value, &trace);
  try {
    // A signal that arrived just now runs its noting handler first.
    if (PyErr_CheckSignals() != 0) PyErr_Clear();
    while (!previous_.empty()) {
      auto [sig, before] = std::move(previous_.back());
      previous_.pop_back();
      signal_.attr("signal")(sig, before);
    }
  } catch (...) {
  }
  PyErr_Restore(type, value, trace);
  // Sent only once the old handlers are back, or the noting handler would catch them again. Three
  // Ctrl-C in the section make one entry in noted_, hence one raise.
  for (int sig : *noted_) std::raise(sig);
}

}  // namespace qz7::py
