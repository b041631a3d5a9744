// One run of the live ingestion: reading standard input, the sealing rules, the seals.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/pybridge/errors.h"
#include "framework/pybridge/imports.h"
#include "framework/pybridge/ints.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/objects.h"
#include "framework/pybridge/text.h"
#include "framework/support/errors.h"
#include "tables/table/segment_files.h"
#include "tools/live/line_batch.h"
#include "tools/live/live_texts.h"
#include "tools/live/py_live.h"

namespace qz7::live::py {

using namespace pybind11::literals;
namespace qp = qz7::py;
namespace tb = qz7::table;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// How long a wait for input lasts before pending signals are looked at again: a
// signal that lands just before the wait starts is still seen within this time.
constexpr int kSignalPollMs = 200;
constexpr size_t kReadSize = 1 << 16;

// Ctrl-C noted, never raised, from the moment the table is open to the end of the run:
// the handler in place is swapped for one that only notes the signal, so no step of
// the run (a seal, an import inside it, the summary) can be cut short by it. The
// reading looks at the note and ends as at the end of the input; once reading has
// ended, a Ctrl-C changes nothing. Works on the main thread only (the only one that
// runs signal handlers); elsewhere nothing is swapped and no interrupt arrives.
class InterruptNote {
 public:
  InterruptNote() {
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
  ~InterruptNote() {
    try {
      restore();
    } catch (...) {
    }
  }
  InterruptNote(const InterruptNote&) = delete;
  InterruptNote& operator=(const InterruptNote&) = delete;

  bool noted() const { return *noted_; }
  void restore() {
    if (!held_) return;
    held_ = false;
    signal_.attr("signal")(SIGINT, previous_);
  }

 private:
  py::object signal_, previous_;
  std::shared_ptr<bool> noted_ = std::make_shared<bool>(false);
  bool held_ = false;
};

// Reads what standard input has, waiting for it without the GIL. Returns the byte
// count (0 at the end of the input), or nullopt once a Ctrl-C is noted while it
// waits; runs the interpreter's signal handlers whenever the wait is interrupted or
// times out.
std::optional<size_t> read_stdin(char* buf, size_t size, const InterruptNote& note) {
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
      if (note.noted()) return std::nullopt;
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

bool file_exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

class Run {
 public:
  Run(py::object table, std::string dir, py::handle batch_lines, py::handle batch_secs, bool quiet,
      const InterruptNote& note)
      : table_(std::move(table)),
        dir_(std::move(dir)),
        limit_(batch_lines),
        batch_secs_(py::float_(py::reinterpret_borrow<py::object>(batch_secs)).cast<double>()),
        quiet_(quiet),
        note_(note) {}

  // Reads standard input to its end or to a Ctrl-C, sealing whenever a line meets a
  // rule. However it ends, every byte already read is in the batch.
  void read_input() {
    std::vector<char> buf(kReadSize);
    while (true) {
      qp::check_signals();
      if (note_.noted()) return;
      const std::optional<size_t> n = read_stdin(buf.data(), buf.size(), note_);
      if (!n || *n == 0) return;
      std::string_view chunk(buf.data(), *n);
      try {
        while (!chunk.empty()) {
          bool completed = false;
          chunk.remove_prefix(batch_.take(chunk, &completed));
          if (completed && (limit_.reached(batch_.lines()) || seconds_since(t_batch_) >= batch_secs_)) {
            seal();
            if (note_.noted()) break;
          }
        }
      } catch (...) {
        take_all(chunk);
        throw;
      }
      if (!chunk.empty()) {
        take_all(chunk);
        return;
      }
    }
  }

  // The final seal: the batch, with a last line that has no line feed.
  void finish() {
    batch_.finish_line();
    seal();
  }

  void print_summary() {
    const size_t segments = py::len(table_.attr("manifest")["segments"]);
    const bool chain_ok = qp::truthy(table_.attr("verify_chain")());
    qp::print_out(summary_line(totals_.rows, segments, chain_ok));
  }

  // After a failure: the lines read and not stored go to a batch file in the table
  // folder, which the table's next writer seals, and one line on standard error says
  // how many they are and where. Never throws.
  void keep_unstored() {
    try {
      if (handed_ && !file_exists(handed_->path())) {
        // The table took the batch before the failure: its lines are stored.
        batch_.clear_lines();
        handed_.reset();
      }
      const std::string_view data = batch_.all_bytes();
      if (data.empty()) return;
      const uint64_t lines = batch_.lines() + (batch_.unfinished() ? 1 : 0);
      if (!handed_ || data.size() != handed_size_) {
        std::optional<tb::PendingBatch> kept;
        try {
          py::gil_scoped_release nogil;
          kept.emplace(tb::write_pending_batch(dir_, data));
        } catch (const SysError& e) {
          qp::print_err(unkept_line(lines, std::string(std::strerror(e.err)) + ": " + e.filename));
          return;
        }
        if (handed_) tb::remove_quietly(handed_->path());
        handed_.reset();
        handed_.emplace(std::move(*kept));
      }
      // Once this run is over, its lock on the batch goes with it.
      qp::print_err(unstored_line(lines, qp::text_of(qp::fs_str(handed_->path()))));
    } catch (...) {
    }
  }

 private:
  void take_all(std::string_view chunk) {
    bool completed = false;
    while (!chunk.empty()) chunk.remove_prefix(batch_.take(chunk, &completed));
  }

  // Turns the batch into a segment of the table: the batch goes to a file in the table
  // folder, which the table takes (and removes once the segment is recorded); a run
  // stopped on the way leaves it there for the table's next writer.
  void seal() {
    if (batch_.empty()) return;
    {
      const std::string_view bytes = batch_.bytes();
      py::gil_scoped_release nogil;
      handed_.emplace(tb::write_pending_batch(dir_, bytes));
      handed_size_ = bytes.size();
    }
    py::object record = table_.attr("append_csv")(qp::fs_str(handed_->path()));
    // The table holds these lines now: drop them before anything else can fail.
    tb::remove_quietly(handed_->path());  // a table that sealed the file without taking it
    handed_.reset();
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
  }

  py::object table_;
  std::string dir_;  // the table folder, for the file system
  LineLimit limit_;
  double batch_secs_;
  bool quiet_;
  const InterruptNote& note_;
  LineBatch batch_;
  // The batch file the table was given, locked as this run's, until it has taken it.
  std::optional<tb::PendingBatch> handed_;
  size_t handed_size_ = 0;
  RunTotals totals_;
  Clock::time_point t0_ = Clock::now(), t_batch_ = t0_;
};

}  // namespace

py::object run(py::object table_dir, py::object batch_lines, py::object batch_secs, py::object row_group,
               py::object quiet) {
  py::object table = qp::import_name("qz7_table", "AppendableTable")(table_dir, "row_group"_a = row_group);
  // From here to the end a Ctrl-C only ends the reading.
  InterruptNote note;
  // Batches an earlier run left in the table, stopped before they were stored, go first.
  if (py::hasattr(table, "_seal_stranded_batches")) table.attr("_seal_stranded_batches")();
  const bool is_quiet = qp::truthy(quiet);
  Run state(table, qp::fs_path(table_dir), batch_lines, batch_secs, is_quiet, note);
  try {
    state.read_input();
    state.finish();
  } catch (...) {
    state.keep_unstored();
    throw;
  }
  if (!is_quiet) state.print_summary();
  note.restore();
  return table;
}

}  // namespace qz7::live::py
