// The guard of a command line: a failure ends the command in one line and a status.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace qz7::py {

namespace py = pybind11;

// What went wrong, as the error line of a command shows it: a reason in the user's
// terms, never the name of an exception class.
//   - an error that carries a reason (pybridge/errors.h): the reason;
//   - memory running out: "out of memory";
//   - an OS error: "<strerror>: <file name>" (or the parts it has); one raised with a
//     message alone: the message, after the strerror its class stands for when the
//     class names a file ("No such file or directory: x.log");
//   - a key error raised with a message: the message; with a bare key:
//     "missing entry '<key>'";
//   - text that is not valid in its encoding: "not valid UTF-8 text: byte 0xff at
//     position 3 (invalid start byte)";
//   - JSON that does not parse: "invalid JSON: <message>";
//   - anything else: its message ("unexpected failure" when it has none).
std::string failure_text(const py::error_already_set& e);

// What failed reading an archive, in the user's terms: failure_text, for an error
// without a reason of its own said as damage ("damaged archive: no stream 'meta'" for
// the lookup of a missing stream, "damaged archive: <failure_text>" for other
// errors of the decoders), except texts that already say what is wrong (a file that
// is not a QZ-7 file, a digest mismatch, an unknown codec id, memory, a bundle entry
// whose path leaves the output folder, an output refused as the input itself, file
// errors, a module that cannot load).
std::string damage_text(const py::error_already_set& e);

// With QZ7_DEBUG set (to anything but "" or "0"), prints the traceback of e on
// standard error, as the interpreter would; otherwise nothing. Every error line of a
// command line comes after it.
void print_traceback_when_debugging(const py::error_already_set& e);

// What the signals that stop a command (Ctrl-C, SIGTERM, and SIGHUP from a closed
// terminal) do while its work runs.
enum class StopSignals {
  // They end the work through its clean-up (stop_signals.h StopSignalsEndWork), all
  // three alike, so that every temporary it made goes, and the process ends with status
  // 130, 143 or 129; a signal ignored at the start (nohup) stays ignored.
  end_work,
  // They keep what they did before: for a service, which Ctrl-C stops in its own way
  // and a signal ends at once.
  as_they_were,
};

// Runs the work of a command line and returns what it returns. An error that ends it
// (any Exception) is reported on standard error as the one line
// "error: <failure_text>" (the lines of a longer text joined by spaces), never as a
// traceback unless QZ7_DEBUG asks for it first, and the process is asked to end with
// status (SystemExit). SystemExit
// and KeyboardInterrupt pass unchanged (the start script ends a Ctrl-C with one line).
// Before the work, the run temporaries (support/run_scratch.h) that runs killed
// outright left in the temporary folder are removed; while it runs, the stop signals do
// what stops says. When a command line runs inside another's guard on the same thread
// (qz7 sql runs the main of qz7_sql), the outer guard alone does all this: the inner
// one lets every error pass.
py::object run_command_line(const std::function<py::object()>& work, int status,
                            StopSignals stops = StopSignals::end_work);

namespace detail {

// main(argv) with its result as an object: the exit status, or None for nothing.
template <class Main>
py::object call_main(Main& main, py::object argv) {
  using Result = decltype(main(argv));
  if constexpr (std::is_void_v<Result>) {
    main(argv);
    return py::none();
  } else if constexpr (std::is_base_of_v<py::handle, std::decay_t<Result>>) {
    py::object result = main(argv);
    return result;
  } else {
    return py::cast(main(argv));
  }
}

}  // namespace detail

// Binds main(argv=None) on m: main(argv) run under run_command_line with status and
// stops. main returns the exit status (an int or an object) or nothing.
template <class Main>
void def_main(py::module_& m, Main main, const char* doc, int status = 1,
              StopSignals stops = StopSignals::end_work) {
  m.def(
      "main",
      [main = std::move(main), status, stops](py::object argv) mutable -> py::object {
        return run_command_line([&]() -> py::object { return detail::call_main(main, argv); }, status, stops);
      },
      py::arg("argv") = py::none(), doc);
}

// def_main for the command line of a service: the stop signals keep what they did
// before (StopSignals::as_they_were).
template <class Main>
void def_service_main(py::module_& m, Main main, const char* doc) {
  def_main(m, std::move(main), doc, 1, StopSignals::as_they_were);
}

// Binds _tune_allocator() on m: tune, the settings of the process's allocator that the
// program whose main() m runs makes for itself. Only that program's start script calls
// it, before main(): neither main() nor any other function of a module changes the
// allocator of a program that imports it.
void def_tune_allocator(py::module_& m, void (*tune)());

// The usage of a command line that takes its arguments apart by hand.
struct Usage {
  std::string_view text;       // printed on standard output, then a line break
  bool program_first = false;  // main's argv holds the program name first (None: sys.argv)
};

// When the first argument of argv (after the program name where usage says argv holds
// one; None: the process's arguments) is "--help" or "-h": prints usage.text on
// standard output and returns true. Otherwise false, and nothing printed.
bool answer_help(py::handle argv, const Usage& usage);

// A word of a command line read as a whole number, as int() reads text (blanks around
// it, a sign, "_" between digits); otherwise ValueError "<what> is not a whole number:
// '<word>'".
py::object whole_number_arg(py::handle word, std::string_view what);

// def_main for a command line that takes its arguments apart by hand: asked for help,
// main(argv) prints usage.text and returns 0, and the command's own main never runs.
template <class Main>
void def_main(py::module_& m, Main main, const char* doc, Usage usage, int status = 1) {
  def_main(
      m,
      [main = std::move(main), usage](py::object argv) mutable -> py::object {
        if (answer_help(argv, usage)) return py::int_(0);
        return detail::call_main(main, argv);
      },
      doc, status);
}

}  // namespace qz7::py
