// One run of the live ingestion: reading standard input, the sealing rules, the seals.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/pybridge/errors.h"
#include "framework/pybridge/imports.h"
#include "framework/pybridge/ints.h"
#include "framework/pybridge/io.h"
#include "framework/pybridge/objects.h"
#include "framework/pybridge/text.h"
#include "framework/support/errors.h"
#include "framework/support/file_io.h"
#include "tables/table/segment_files.h"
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

// The signals that stop a run (Ctrl-C, a service manager's SIGTERM, the SIGHUP of a
// closed terminal) noted, never acted on, from the moment the table is open to the end
// of the run: the handler in place is swapped for one that only notes the signal, so
// no step of the run (a seal, an import inside it, the summary) can be cut short by
// one. The reading looks at the note and ends as at the end of the input; once reading
// has ended, a signal changes nothing. A signal the process ignores (nohup) stays
// ignored, and one whose handler the interpreter did not install is left alone. Works
// on the main thread only (the only one that runs signal handlers); elsewhere nothing
// is swapped and no signal is noted.
class InterruptNote {
 public:
  InterruptNote() {
    signal_ = py::module_::import("signal");
    py::object ignored = signal_.attr("SIG_IGN");
    auto noted = noted_;
    py::cpp_function note([noted](py::args) { *noted = true; });
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      py::object previous = signal_.attr("getsignal")(sig);
      if (previous.is_none() || previous.equal(ignored)) continue;
      try {
        signal_.attr("signal")(sig, note);
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;  // not the main thread
        return;
      }
      held_.emplace_back(sig, previous);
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
    while (!held_.empty()) {
      auto [sig, previous] = std::move(held_.back());
      held_.pop_back();
      signal_.attr("signal")(sig, previous);
    }
  }

 private:
  py::object signal_;
  std::vector<std::pair<int, py::object>> held_;
  std::shared_ptr<bool> noted_ = std::make_shared<bool>(false);
};

// Reads what standard input has, waiting for it without the GIL. Returns the byte
// count (0 at the end of the input), or nullopt once a stop signal is noted while it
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

// Lines in bytes: one per line feed, and one for bytes after the last.
uint64_t lines_in(std::string_view bytes) {
  const auto feeds = static_cast<uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
  return feeds + (!bytes.empty() && bytes.back() != '\n' ? 1 : 0);
}

// One batch of the run: the file in the table folder that holds its bytes as they
// arrive (made with the first of them), locked as this run's until the table has
// stored it.
struct Batch {
  std::optional<tb::PendingBatch> file;
  uint64_t lines = 0;  // complete lines
  uint64_t bytes = 0;  // bytes in the file, a last line without its line feed included
};

class Run {
 public:
  Run(py::object table, std::string dir, py::handle batch_lines, py::handle batch_secs, bool quiet,
      const InterruptNote& note)
      : table_(std::move(table)),
        dir_(std::move(dir)),
        limit_(batch_lines),
        batch_secs_(py::float_(py::reinterpret_borrow<py::object>(batch_secs)).cast<double>()),
        quiet_(quiet),
        note_(note) {
    batches_.emplace_back();
  }

  // Reads standard input to its end or to a stop signal. Every byte read goes to a batch
  // file before anything else happens (before a seal, before the next read), so a run
  // killed at any point leaves each line it read in the table or in a batch file for
  // the table's next writer. Batches that a line completed are sealed after each read.
  // True when a stop signal ended it, false at the end of the input.
  bool read_input() {
    in_.resize(kReadSize);
    while (true) {
      qp::check_signals();
      if (note_.noted()) return true;
      const std::optional<size_t> n = read_stdin(in_.data(), in_.size(), note_);
      if (!n) return true;
      if (*n == 0) return false;
      take(std::string_view(in_.data(), *n));
      while (batches_.size() > 1) {
        seal(batches_.front());
        batches_.pop_front();
      }
    }
  }

  // The unfinished lines stopped writers left in the table folder go first: what this
  // run reads is joined to them (the rest of the line its producer was writing).
  void adopt_torn_lines() {
    std::vector<tb::PendingBatch> torn;
    {
      py::gil_scoped_release nogil;
      torn = tb::adopt_torn_lines(dir_);
      if (torn.empty()) return;
      // One batch, so that the lines keep their order.
      std::string more;
      for (size_t i = 1; i < torn.size(); ++i) more += read_file(torn[i].path());
      torn.front().append(more);
      for (size_t i = 1; i < torn.size(); ++i) tb::remove_quietly(torn[i].path());
    }
    Batch& open = batches_.back();
    const std::string start = read_file(torn.front().path());
    open.bytes = start.size();
    quotes_.feed(start);  // the start of the line this run's input goes on with
    open.file.emplace(std::move(torn.front()));
  }

  // The final seal: the open batch. At the end of the input its last line is stored as
  // the input has it, with or without a line feed. After a stop signal a last line
  // without its line feed is no row: it stays in a batch of its own, which the table's
  // next live writer joins to the rest of the line.
  void finish(bool stopped) {
    Batch& open = batches_.back();
    if (stopped && open.file) {
      const std::string path = open.file->path();
      tb::BatchEnd end;
      std::string kept = path;
      {
        py::gil_scoped_release nogil;
        end = tb::batch_end(path);
        if (end == tb::BatchEnd::torn_after_lines)
          kept = tb::split_torn_tail(dir_, *tb::parse_batch_name(path.substr(path.rfind('/') + 1)));
      }
      if (end != tb::BatchEnd::complete) qp::print_err(torn_line_kept(qp::text_of(qp::fs_str(kept))));
      if (end == tb::BatchEnd::torn_only) {
        batches_.pop_back();  // its lock goes: the batch is the next writer's
        return;
      }
    }
    seal(open);
    batches_.pop_back();
  }

  void print_summary() {
    const size_t segments = py::len(table_.attr("manifest")["segments"]);
    const bool chain_ok = qp::truthy(table_.attr("verify_chain")());
    qp::print_out(summary_line(totals_.rows, segments, chain_ok));
  }

  // After a failure: the lines read and not stored stay in one batch file of the table
  // folder, which the table's next writer seals, and one line on standard error says
  // how many they are and where; lines that no file could take are named as not kept.
  // Never throws.
  void keep_unstored() {
    try {
      std::vector<tb::PendingBatch*> kept;
      for (Batch& b : batches_)
        if (b.file && file_exists(b.file->path())) kept.push_back(&*b.file);  // else the table took it
      std::string_view loose = loose_;
      if (kept.empty()) {
        if (loose.empty()) return;
        try {
          py::gil_scoped_release nogil;
          own_.emplace(tb::write_pending_batch(dir_, loose));
        } catch (const SysError& e) {
          qp::print_err(unkept_line(lines_in(loose), why(e)));
          return;
        }
        kept.push_back(&*own_);
        loose = {};
      }
      // One file, so that the next writer stores the lines as one segment, in order.
      tb::PendingBatch& first = *kept.front();
      try {
        py::gil_scoped_release nogil;
        std::string more;
        for (size_t i = 1; i < kept.size(); ++i) more += read_file(kept[i]->path());
        more += loose;
        first.append(more);
        for (size_t i = 1; i < kept.size(); ++i) tb::remove_quietly(kept[i]->path());
      } catch (const SysError& e) {
        for (tb::PendingBatch* b : kept)
          qp::print_err(unstored_line(count_lines(b->path()), qp::text_of(qp::fs_str(b->path()))));
        if (!loose.empty()) qp::print_err(unkept_line(lines_in(loose), why(e)));
        return;
      }
      // Once this run is over, its lock on the batch goes with it.
      qp::print_err(unstored_line(count_lines(first.path()), qp::text_of(qp::fs_str(first.path()))));
    } catch (...) {
    }
  }

 private:
  static std::string why(const SysError& e) { return std::string(std::strerror(e.err)) + ": " + e.filename; }

  static uint64_t count_lines(const std::string& path) {
    try {
      return tb::count_lines(path);
    } catch (const SysError&) {
      return 0;
    }
  }

  // Writes a chunk of input to the batch files: up to each line feed where a line meets
  // a sealing rule to the open batch, which is then complete, and the rest to a new one.
  // The lines of one read arrived together: the time rule looks at the time of the read.
  // A batch never ends inside a record whose quoted field is still open (RFC 4180, as
  // the table reads its batches): the seal waits for the line that closes it, for as
  // many lines as the line rule allows a batch at most, after which the field is taken
  // for a stray quote and the batch ends there (its lines are rows one by one).
  void take(std::string_view chunk) {
    const Clock::time_point now = Clock::now();
    loose_ = chunk;
    size_t from = 0;
    for (size_t at = 0; at < chunk.size();) {
      const void* lf = std::memchr(chunk.data() + at, '\n', chunk.size() - at);
      if (!lf) {
        quotes_.feed(chunk.substr(at));
        break;
      }
      const size_t nl = static_cast<size_t>(static_cast<const char*>(lf) - chunk.data());
      quotes_.feed(chunk.substr(at, nl - at));
      const bool open = quotes_.end_line();
      at = nl + 1;
      const bool full = limit_.reached(++batches_.back().lines);
      if (!full && std::chrono::duration<double>(now - t_batch_).count() < batch_secs_) continue;
      if (open && !limit_.reached(waited_++)) continue;
      write(chunk.substr(from, at - from));
      from = at;
      loose_ = chunk.substr(from);
      batches_.emplace_back();
      t_batch_ = now;
      quotes_.reset();
      waited_ = 0;
    }
    write(chunk.substr(from));
    loose_ = {};
  }

  // Adds bytes to the open batch's file, made with its first bytes.
  void write(std::string_view bytes) {
    if (bytes.empty()) return;
    Batch& open = batches_.back();
    {
      py::gil_scoped_release nogil;
      if (open.file)
        open.file->append(bytes);
      else
        open.file.emplace(tb::write_pending_batch(dir_, bytes));
    }
    open.bytes += bytes.size();
  }

  // Turns a batch into a segment of the table: the table takes its file (and removes it
  // once the segment is recorded); a run stopped on the way leaves it there for the
  // table's next writer.
  void seal(Batch& batch) {
    if (!batch.file) return;
    py::object record = table_.attr("append_csv")(qp::fs_str(batch.file->path()));
    // The table holds these lines now: drop them before anything else can fail.
    tb::remove_quietly(batch.file->path());  // a table that sealed the file without taking it
    batch.file.reset();

    totals_.rows += record["rows"].cast<uint64_t>();
    totals_.bytes_in += batch.bytes;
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
  std::vector<char> in_;  // the last read
  // The batches not stored yet, oldest first; the last is the open one, which the
  // next bytes read go to.
  std::deque<Batch> batches_;
  std::string_view loose_;  // bytes of the last read that no batch file holds yet
  std::optional<tb::PendingBatch> own_;  // the file that kept a failed run's bytes
  // The open batch's text as the table reads it, and the lines a due seal has waited
  // for a quoted field to close.
  qcolumnar::RecordFollower quotes_{tb::kSegmentDelimiter};
  uint64_t waited_ = 0;
  RunTotals totals_;
  Clock::time_point t0_ = Clock::now(), t_batch_ = t0_;
};

}  // namespace

py::object run(py::object table_dir, py::object batch_lines, py::object batch_secs, py::object row_group,
               py::object quiet) {
  py::object table = qp::import_name("qz7_table", "AppendableTable")(table_dir, "row_group"_a = row_group);
  // From here to the end a stop signal only ends the reading.
  InterruptNote note;
  // Batches an earlier run left in the table, stopped before they were stored, go first.
  if (py::hasattr(table, "_seal_stranded_batches")) table.attr("_seal_stranded_batches")();
  const bool is_quiet = qp::truthy(quiet);
  Run state(table, qp::fs_path(table_dir), batch_lines, batch_secs, is_quiet, note);
  try {
    state.adopt_torn_lines();
    const bool stopped = state.read_input();
    state.finish(stopped);
  } catch (...) {
    state.keep_unstored();
    throw;
  }
  if (!is_quiet) state.print_summary();
  note.restore();
  return table;
}

}  // namespace qz7::live::py
