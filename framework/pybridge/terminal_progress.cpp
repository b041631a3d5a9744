#include "framework/pybridge/terminal_progress.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "framework/pybridge/io.h"

namespace qz7::py {

namespace {

// The meter drawn on the terminal in this module, unregistered before it is destroyed.
std::mutex running_mu;
progress::Meter* running = nullptr;

// A meter that unregisters itself first when it goes.
class RegisteredMeter : public progress::Meter {
 public:
  using progress::Meter::Meter;
  ~RegisteredMeter() {
    std::lock_guard lock(running_mu);
    if (running == this) running = nullptr;
  }
};

// Writes all of text to fd; a failing terminal only loses the line.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// The time between two drawings of the line: QZ7_PROGRESS_MS milliseconds when that is
// a whole number from 1 to 10000, else 250.
std::chrono::milliseconds draw_interval() {
  const char* text = std::getenv("QZ7_PROGRESS_MS");
  if (text && *text) {
    char* end = nullptr;
    const long ms = std::strtol(text, &end, 10);
    if (*end == '\0' && ms >= 1 && ms <= 10000) return std::chrono::milliseconds(ms);
  }
  return std::chrono::milliseconds(250);
}

// The terminal's width in columns, 80 when it does not say.
size_t columns(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

}  // namespace

std::unique_ptr<progress::Meter> terminal_meter(std::string label, uint64_t total, bool held) {
  PyObject* err = PySys_GetObject("stderr");  // borrowed
  if (!err || err == Py_None) return nullptr;
  int fd = -1;
  try {
    py::handle stream(err);
    if (!py::bool_(stream.attr("isatty")())) return nullptr;
    fd = py::int_(stream.attr("fileno")());
    stream.attr("flush")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return nullptr;  // a stand-in stream without a file descriptor
  }
  std::lock_guard lock(running_mu);
  if (running) return nullptr;
  auto meter = std::make_unique<RegisteredMeter>(
      std::move(label), total,
      [fd](std::string_view text) {
        // The line is redrawn from its first column and anything after it erased.
        std::string out = "\r";
        out += text;
        out += "\x1b[K";
        write_all(fd, out);
      },
      // One column is left free: writing the last one makes some terminals wrap.
      [fd] { return columns(fd) - 1; }, draw_interval(), held);
  running = meter.get();
  return meter;
}

void pause_terminal_progress() {
  std::lock_guard lock(running_mu);
  if (running) running->pause();
}

void make_room_for_output() {
  PyObject* name = PyUnicode_InternFromString("qz7");
  if (!name) throw py::error_already_set();
  py::object module = py::reinterpret_steal<py::object>(PyImport_GetModule(name));
  Py_DECREF(name);
  if (!module) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return;
  }
  PyObject* pause = PyObject_GetAttrString(module.ptr(), "_progress_pause");
  if (!pause) {
    PyErr_Clear();  // a module qz7 without a meter
    return;
  }
  py::object call = py::reinterpret_steal<py::object>(pause);
  call();
}

TerminalProgress::TerminalProgress(std::string label, uint64_t total, bool held)
    : meter_(terminal_meter(std::move(label), total, held)) {
  if (!meter_) return;
  if (total > 0) {
    scope_.emplace(&meter_->root());
    return;
  }
  // The root's own bytes are the figure shown: the input's as they come. The work
  // reports to a part below it, whose bytes (a copy read again, a digest) count only
  // for the phases it names.
  scope_.emplace(meter_->root().add(1.0, 0));
  input_scope_.emplace(&meter_->root());
}

TerminalProgress::~TerminalProgress() {
  input_scope_.reset();
  scope_.reset();
  if (!meter_) return;
  py::gil_scoped_release nogil;  // the drawing thread may be writing: it is joined
  meter_.reset();
}

uint64_t input_size(py::handle path) {
  if (!PyUnicode_Check(path.ptr()) && !PyBytes_Check(path.ptr()) && !PyObject_HasAttrString(path.ptr(), "__fspath__"))
    return 0;
  std::string p;
  try {
    p = fs_path(path);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return 0;
  }
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace qz7::py
