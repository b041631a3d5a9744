// The progress of long work for the modules that drive module qz7's compression from
// outside it (the migration tool, the desktop): a meter and its parts as Python
// objects. A part entered as a context manager is the current part of the thread
// that entered it, so that compress and decompress called inside report to it.
#include <memory>
#include <vector>

#include "framework/pipeline/py_progress.h"
#include "framework/pybridge/terminal_progress.h"
#include "framework/pybridge/text.h"
#include "framework/support/errors.h"
#include "framework/support/progress.h"

namespace qz7::py {

namespace {

// A meter: drawn on the terminal (on_terminal), or only read (the desktop's page
// asks how far its work is).
struct PyMeter {
  std::unique_ptr<progress::Meter> meter;
  // Destroys the meter without the GIL: its drawing thread is joined.
  void close() {
    if (!meter) return;
    py::gil_scoped_release nogil;
    meter.reset();
  }
  ~PyMeter() { close(); }
  progress::Meter& get() {
    if (!meter) throw ValueError("progress meter closed");
    return *meter;
  }
};

// A part of a meter's tree; it keeps its meter (a PyMeter) alive, and is refused once
// that meter is closed.
struct PyPart {
  progress::Part* part;
  py::object owner;
  progress::Part* get() const {
    owner.cast<PyMeter&>().get();
    return part;
  }
};

// The scopes of the parts entered on this thread, innermost last: leaving one gives
// the thread back the part it had before.
thread_local std::vector<std::unique_ptr<progress::Scope>> entered;

PyPart add_part(progress::Part* parent, py::object owner, double weight, uint64_t size) {
  return PyPart{parent->add(weight, size), std::move(owner)};
}

}  // namespace

void bind_progress(py::module_& m) {
  m.def("_progress_pause", &pause_terminal_progress,
        "Clears the running progress line before other output; it is drawn again below.");

  py::class_<PyPart>(m, "_ProgressPart", "One part of a long piece of work, advanced as bytes go through.")
      .def(
          "part",
          [](PyPart& p, double weight, uint64_t size) { return add_part(p.get(), p.owner, weight, size); },
          py::arg("weight"), py::arg("size") = 0, "A part below this one.")
      .def("advance", [](PyPart& p, uint64_t n) { p.get()->advance(n); }, py::arg("n"))
      .def("finish", [](PyPart& p) { p.get()->finish(); })
      .def("set_size", [](PyPart& p, uint64_t n) { p.get()->set_size(n); }, py::arg("size"))
      .def(
          "phases_by_parts", [](PyPart& p) { p.get()->phases_by_parts(); },
          "From now on each phase counts every part below this one at its weight, done or still to come.")
      .def(
          "__enter__",
          [](py::object self) {
            entered.push_back(std::make_unique<progress::Scope>(self.cast<PyPart&>().get()));
            return self;
          },
          "Makes this part the current part of the calling thread.")
      .def(
          "__exit__",
          [](PyPart&, py::args) {
            if (!entered.empty()) entered.pop_back();
            return false;
          },
          "Gives the thread back the part it had before.");

  py::class_<PyMeter>(m, "_Progress",
                      "A meter over long work: on_terminal draws it on standard error when that is a terminal.")
      .def(py::init([](std::string label, uint64_t total) {
             auto p = std::make_unique<PyMeter>();
             p->meter = std::make_unique<progress::Meter>(std::move(label), total, nullptr, nullptr);
             return p;
           }),
           py::arg("label"), py::arg("total"))
      .def_static(
          "on_terminal",
          [](std::string label, uint64_t total) -> py::object {
            auto meter = terminal_meter(std::move(label), total);
            if (!meter) return py::none();
            auto p = std::make_unique<PyMeter>();
            p->meter = std::move(meter);
            return py::cast(std::move(p));
          },
          py::arg("label"), py::arg("total"),
          "A meter drawn on standard error, or None when standard error is no terminal.")
      .def_property_readonly("root",
                             [](py::object self) {
                               return PyPart{&self.cast<PyMeter&>().get().root(), self};
                             })
      .def_property_readonly("done", [](PyMeter& p) { return p.get().done(); })
      .def_property_readonly("total", [](PyMeter& p) { return p.get().total(); })
      .def("close", &PyMeter::close,
           "Stops the meter and clears its line; call it once no thread has one of its parts entered.");
}

}  // namespace qz7::py
