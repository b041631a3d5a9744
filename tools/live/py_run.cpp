// One run of the live ingestion: reading standard input, the sealing rules, the seals.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "framework/pybridge/errors.h"
#include "framework/pybridge/imports.h"
#include "framework/pybridge/ints.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/objects.h"
#include "framework/pybridge/scratch_path.h"
#include "framework/pybridge/text.h"
#include "framework/support/errors.h"
#include "framework/support/file_io.h"
#include "tools/live/line_batch.h"
#include "tools/live/live_texts.h"
#include "tools/live/py_live.h"

namespace qz7::live::py {

using namespace pybind11::literals;
namespace qp = qz7::py;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

bool is_interrupt(const py::error_already_set& e) { return e.matches(PyExc_KeyboardInterrupt); }

[[noreturn]] void raise_interrupt() {
  PyErr_SetNone(PyExc_KeyboardInterrupt);
  throw py::error_already_set();
}

// How long a wait for input lasts before pending signals are looked at again: a
// signal that lands just before the wait starts is still seen within this time.
constexpr int kSignalPollMs = 200;
constexpr size_t kReadSize = 1 << 16;

// Reads what standard input has, waiting for it without the GIL. Returns the byte
// count (0 at the end of the input); runs the interpreter's signal handlers whenever
// the wait is interrupted or times out, so Ctrl-C raises KeyboardInterrupt here.
size_t read_stdin(char* buf, size_t size) {
  while (true) {
    ssize_t n = -1;
    int err = 0;
    {
      py::gil_scoped_release nogil;
      pollfd p{0, POLLIN, 0};
      const int ready = ::poll(&p, 1, kSignalPollMs);
      if (ready > 0) {
        n = ::read(0, buf, size);
        if (n < 0) err = errno;
      } else {
        err = ready == 0 ? EAGAIN : errno;
      }
    }
    if (n >= 0) return static_cast<size_t>(n);
    if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) {
      qp::check_signals();
      continue;
    }
    throw SysError(err, "<stdin>");
  }
}

// The line-count rule: an integer of any size (0 or less seals every line), or any
// other number the interpreter compares with a count.
class LineLimit {
 public:
  explicit LineLimit(py::handle limit) {
    if (PyLong_Check(limit.ptr())) {
      whole_ = qp::clamp_int(limit);
    } else {
      is_whole_ = false;
      number_ = py::float_(py::reinterpret_borrow<py::object>(limit)).cast<double>();
    }
  }
  bool reached(uint64_t lines) const {
    if (is_whole_) return whole_ <= 0 || lines >= static_cast<uint64_t>(whole_);
    return static_cast<double>(lines) >= number_;
  }

 private:
  bool is_whole_ = true;
  int64_t whole_ = 0;
  double number_ = 0;
};

// Ctrl-C held back while the table takes a batch: an interrupt there could otherwise
// land after the table has stored the batch but before the batch is dropped, and the
// final seal would store the same lines again. The handler in place is swapped for
// one that only notes the signal; restore() puts the old one back and redeliver()
// raises a noted signal again under it. Works on the main thread only (the only one
// that receives signals); elsewhere nothing is held.
class HeldInterrupt {
 public:
  HeldInterrupt() {
    signal_ = py::module_::import("signal");
    previous_ = signal_.attr("getsignal")(SIGINT);
    if (previous_.is_none()) return;  // a handler the interpreter did not install: left alone
    auto noted = noted_;
    try {
      signal_.attr("signal")(SIGINT, py::cpp_function([noted](py::args) { *noted = true; }));
      held_ = true;
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError)) throw;  // not the main thread
    }
  }
  ~HeldInterrupt() {
    try {
      restore();
    } catch (...) {
    }
  }
  HeldInterrupt(const HeldInterrupt&) = delete;
  HeldInterrupt& operator=(const HeldInterrupt&) = delete;

  bool noted() const { return *noted_; }
  void restore() {
    if (!held_) return;
    held_ = false;
    signal_.attr("signal")(SIGINT, previous_);
  }
  // The default handler raises KeyboardInterrupt from here.
  void redeliver() {
    restore();
    if (*noted_) signal_.attr("raise_signal")(SIGINT);
  }

 private:
  py::object signal_, previous_;
  std::shared_ptr<bool> noted_ = std::make_shared<bool>(false);
  bool held_ = false;
};

class Run {
 public:
  Run(py::object table, py::handle batch_lines, py::handle batch_secs, bool quiet)
      : table_(std::move(table)),
        limit_(batch_lines),
        batch_secs_(py::float_(py::reinterpret_borrow<py::object>(batch_secs)).cast<double>()),
        quiet_(quiet) {}

  // Reads standard input to its end, sealing whenever a line meets a rule. On
  // KeyboardInterrupt, every byte already read is in the batch before it propagates.
  void read_input() {
    std::vector<char> buf(kReadSize);
    while (true) {
      qp::check_signals();
      const size_t n = read_stdin(buf.data(), buf.size());
      if (n == 0) {
        // A Ctrl-C that ended the producer too arrives with the end of the input: it
        // is taken here, not inside the final seal.
        qp::check_signals();
        return;
      }
      std::string_view chunk(buf.data(), n);
      try {
        while (!chunk.empty()) {
          bool completed = false;
          chunk.remove_prefix(batch_.take(chunk, &completed));
          if (completed && (limit_.reached(batch_.lines()) || seconds_since(t_batch_) >= batch_secs_)) seal(false);
        }
      } catch (py::error_already_set& e) {
        if (!is_interrupt(e)) throw;
        bool completed = false;
        while (!chunk.empty()) chunk.remove_prefix(batch_.take(chunk, &completed));
        throw;
      }
    }
  }

  // The final seal: the batch, with a last line that has no line feed.
  void finish() {
    batch_.finish_line();
    seal(true);
  }

  void print_summary() {
    const size_t segments = py::len(table_.attr("manifest")["segments"]);
    const bool chain_ok = qp::truthy(table_.attr("verify_chain")());
    qp::print_out(summary_line(totals_.rows, segments, chain_ok));
  }

 private:
  // Turns the batch into a segment of the table. An interrupt while the table takes
  // the batch leaves the batch for the final seal (or, in the final seal, is dropped:
  // the run is ending anyway); any other failure keeps the batch file.
  void seal(bool final) {
    if (batch_.empty()) return;
    qp::ScratchPath file = qp::ScratchPath::file(py::str(".batch"));
    {
      const std::string_view bytes = batch_.bytes();
      py::gil_scoped_release nogil;
      OutputFile out(file.fs());
      out.write(bytes);
      out.close();
    }

    py::object record;
    HeldInterrupt held;
    try {
      record = table_.attr("append_csv")(file.str());
    } catch (py::error_already_set& e) {
      held.restore();
      if (!final && is_interrupt(e)) throw;
      if (!final && held.noted()) raise_interrupt();  // a child stopped by the same Ctrl-C
      qp::print_err(kept_batch_line(batch_.lines(), qp::text_of(file.release())));
      throw;
    }
    // The table holds these lines now: drop them before anything else can raise.
    const uint64_t batch_bytes = batch_.bytes().size();
    batch_.clear_lines();

    totals_.rows += record["rows"].cast<uint64_t>();
    totals_.bytes_in += batch_bytes;
    totals_.bytes_out += record["bytes"].cast<uint64_t>();
    if (!quiet_) {
      qp::print_out(progress_line(qp::text_of(record["id"]), totals_, seconds_since(t0_)));
      py::module_::import("sys").attr("stdout").attr("flush")();
    }
    t_batch_ = Clock::now();
    if (final) {
      held.restore();
    } else {
      held.redeliver();
    }
  }

  py::object table_;
  LineLimit limit_;
  double batch_secs_;
  bool quiet_;
  LineBatch batch_;
  RunTotals totals_;
  Clock::time_point t0_ = Clock::now(), t_batch_ = t0_;
};

}  // namespace

py::object run(py::object table_dir, py::object batch_lines, py::object batch_secs, py::object row_group,
               py::object quiet) {
  py::object table = qp::import_name("qz7_table", "AppendableTable")(table_dir, "row_group"_a = row_group);
  const bool is_quiet = qp::truthy(quiet);
  Run state(table, batch_lines, batch_secs, is_quiet);
  try {
    state.read_input();
  } catch (py::error_already_set& e) {
    if (!is_interrupt(e)) throw;
  }
  // From here to the end the run only finishes: a Ctrl-C (a second one, or one that
  // lands just now) is noted and dropped, so the lines read are always sealed and the
  // summary always printed.
  HeldInterrupt finishing;
  state.finish();
  if (!is_quiet) state.print_summary();
  finishing.restore();
  return table;
}

}  // namespace qz7::live::py
