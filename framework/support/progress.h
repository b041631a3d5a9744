// Progress of long work, shown as one line that a meter redraws a few times a second.
//
// The work is a tree of parts. A part stands for a number of bytes; the code doing
// the work advances it as bytes go through, or finishes it in one step. A part weighs
// what its work takes in time (cost.h-style estimates below: seconds a byte), so that
// the line's percentage follows the time the work takes, not its bytes; a part with
// parts below it is as far as their weighted mean. The meter reads the tree by time,
// on a thread of its own, so the work never waits for it.
//
// Reporting goes to the calling thread's current part (set by Scope): advance() is a
// thread-local read and, while a meter runs, one relaxed atomic add, cheap enough for
// every line of a codec's loop. Reading a file (file_io.h) reports to the thread's
// read part, the current part unless a Scope names another, so that a codec's encode
// counts its reading apart from its work. Work handed to another thread carries its
// caller's part along (Task, the stream pack). The thread's parts are shared by every
// module of the process that calls share_current_parts() as it loads.
//
// A part may name the phase of the work it stands for ("reading", "choosing",
// "compressing", "verifying", ...): the line then says which phases run and how far
// each is, so that it moves with the work even where the whole is slow to.
//
// Thread-safe: parts may be added, sized, weighed, advanced and finished from any
// thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qz7::progress {

// The figures of one phase: how far its begun parts are (begun by begin(), advanced,
// finished, or with a part below them that has), weighed by what they take in time.
struct PhaseFigures {
  std::string name;
  double weight = 0, done = 0;  // done: the weighted fractions, 0 to weight
  bool running = false;         // one of its parts has begun and not finished
  // done / weight, 0 to 1 (0 without weight).
  double fraction() const { return weight > 0 ? done / weight : 0.0; }
};

// Seconds one byte of input takes, on one core of an ordinary machine, for weighing
// the parts of one piece of work against each other.
namespace cost {
inline constexpr double READ = 1e-9;     // read from a file
inline constexpr double ENCODE = 3e-8;   // a codec's encode of its input
inline constexpr double DECODE = 2e-8;   // a payload decoded, a codec's decode, the compare
// Compressing a byte with the backend byte at preset (xz by its level, zstd, stored).
double compress(int64_t backend, int64_t preset);
}  // namespace cost

class Part {
 public:
  // weight: what the part takes beside its siblings, in seconds (cost) or any unit its
  // siblings share.
  Part(double weight, uint64_t size, const char* phase = nullptr) : weight_(weight), phase_(phase), size_(size) {}
  Part(const Part&) = delete;
  Part& operator=(const Part&) = delete;

  // A new part below this one, weight its share beside its siblings, size the bytes it
  // stands for (0 when not known yet: then it counts only once finished), phase the
  // name of the phase it is (a string that outlives the meter; nullptr: none, its
  // parent's). It lives as long as this part.
  Part* add(double weight, uint64_t size, const char* phase = nullptr);
  void set_size(uint64_t size) { size_.store(size, std::memory_order_relaxed); }
  // What the part takes beside its siblings: its weight, or, once weigh_by_parts() was
  // called and it has parts, the sum of theirs.
  double weight() const;
  void set_weight(double weight) { weight_.store(weight, std::memory_order_relaxed); }
  // From now on the part weighs what its parts weigh (its own weight stands until
  // the first is added): for a part whose work is sized once it starts.
  void weigh_by_parts() { by_parts_.store(true, std::memory_order_relaxed); }
  // From now on the part's parts stand for its bytes: it is as far as the bytes they
  // have done, each part as many bytes as its size, and the bytes it was advanced by
  // itself (for work cut in pieces as it goes, each piece a part that is removed once it
  // is done, its bytes then advancing this part).
  void fill_by_parts() { fill_.store(true, std::memory_order_relaxed); }
  // From now on the phases named in this part's tree count each part below it at its
  // weight in every one of them, whether it has come to that phase yet or not: a part
  // that has not begun a phase counts none of it done, a finished part all of it, and a
  // part in between as far as that phase's parts within it are, begun or not (for work
  // of many items a few at a time, the files of a migration, each going through the
  // same phases: a phase reaches 100% only once every item has gone through it).
  void phases_by_parts() { phases_by_parts_.store(true, std::memory_order_relaxed); }
  // Removes a part below this one, once nothing reports to it any more.
  void remove(Part* part);
  uint64_t size() const { return size_.load(std::memory_order_relaxed); }
  // Work that will not be done: it weighs nothing and counts as finished.
  void skip() {
    set_weight(0);
    finish();
  }
  void advance(uint64_t n) { done_.fetch_add(n, std::memory_order_relaxed); }
  void finish() { finished_.store(true, std::memory_order_relaxed); }
  // Marks the part begun before its first byte, for work that reports its bytes late.
  void begin() { begun_.store(true, std::memory_order_relaxed); }
  // How far the part is, 0 to 1.
  double fraction() const;
  // The bytes it was advanced by.
  uint64_t bytes() const { return done_.load(std::memory_order_relaxed); }
  // The phases named in this part's tree, in the order their first parts were added,
  // with the figures of their begun parts.
  std::vector<PhaseFigures> phases() const;

 private:
  bool begun() const;
  void tally(bool finished_above, PhaseFigures& into) const;
  void collect(std::vector<PhaseFigures>& out) const;
  // The phases of this part's tree with every phase part counted, begun or not.
  void collect_all(std::vector<PhaseFigures>& out) const;
  // collect() of a part that counts its phases by its parts (phases_by_parts).
  void collect_by_parts(std::vector<PhaseFigures>& out) const;

  std::atomic<double> weight_;
  std::atomic<bool> by_parts_{false}, fill_{false}, phases_by_parts_{false};
  const char* const phase_;
  std::atomic<bool> begun_{false};
  std::atomic<uint64_t> size_;
  std::atomic<uint64_t> done_{0};
  std::atomic<bool> finished_{false};
  mutable std::mutex mu_;
  std::deque<std::unique_ptr<Part>> parts_;  // guarded by mu_; a deque keeps them in place
};

// The calling thread's current part, or nullptr.
Part* current();

// Makes part the calling thread's current part, and its read part, until the scope
// ends (nullptr: none, so that work below reports nothing); with read, the bytes read
// from files go there instead.
class Scope {
 public:
  explicit Scope(Part* part);
  Scope(Part* part, Part* read);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  Part *saved_, *saved_read_;
};

// Advances the calling thread's current part by n bytes, if it has one.
void advance(uint64_t n);
// Advances the calling thread's read part by n bytes read from a file, if it has one.
void advance_read(uint64_t n);

// The calling thread's input part, or nullptr: the part that counts the bytes read
// from an input that can be read only once (a pipe, a FIFO: stream_input.h read_stream)
// as they come, for a meter of work whose size is not known until its input has ended.
// Scopes of other parts leave it as it is, so that it counts every byte whichever part
// the work reports to at the time.
Part* current_input();

// Makes part the calling thread's input part until the scope ends (nullptr: none).
class InputScope {
 public:
  explicit InputScope(Part* part);
  ~InputScope();
  InputScope(const InputScope&) = delete;
  InputScope& operator=(const InputScope&) = delete;

 private:
  Part* saved_;
};

// Advances the calling thread's input part by n bytes read from the input, if it has one.
void advance_input(uint64_t n);

// Makes this module use the current parts of the module that shared them first (the
// thread-local state above lives once per loaded module). shared: what
// current_parts() of that module returned, or nullptr when this module is the first.
// Call once, while the module loads, before any work.
const void* current_parts();
void use_current_parts(const void* shared);

// Null-safe forms for code that may run without a meter.
inline Part* add(Part* parent, double weight, uint64_t size, const char* phase = nullptr) {
  return parent ? parent->add(weight, size, phase) : nullptr;
}
inline void set_size(Part* part, uint64_t size) {
  if (part) part->set_size(size);
}
inline void advance(Part* part, uint64_t n) {
  if (part) part->advance(n);
}
inline void finish(Part* part) {
  if (part) part->finish();
}
inline void begin(Part* part) {
  if (part) part->begin();
}
inline void skip(Part* part) {
  if (part) part->skip();
}
inline void set_weight(Part* part, double weight) {
  if (part) part->set_weight(weight);
}

// "12.3 MB": a byte count in B, kB, MB, GB or TB (powers of 1000), one decimal from kB on.
std::string byte_size(double bytes);

// The line of a meter: "LABEL  DONE of TOTAL (P%)  RATE/s" or, without a total,
// "LABEL  DONE  RATE/s"; cut to width characters.
std::string progress_line(std::string_view label, double done, uint64_t total, double seconds, size_t width);

// The line of a meter while phases run: the line above followed by "  PHASE P%[,
// PHASE P%]", how far each running phase is. It names the running phases only, the
// latest first (the reverse of the order their first parts were added), as many whole
// ones as width allows.
std::string progress_line(std::string_view label, double done, uint64_t total, double seconds, size_t width,
                          const std::vector<PhaseFigures>& phases);

// Draws the line of its root part every interval on a thread of its own, through
// draw (given the text to show; the empty text clears it). Nothing is drawn before
// the first interval has passed, so short work shows nothing. Without draw there is
// no thread: the meter is only read (done()).
class Meter {
 public:
  // draw(text) shows text in place of the line before; width() gives the columns a
  // line may take (0: no limit). Both are called on the meter's thread. Held, nothing
  // is drawn until the first pause() (the first line of other output): for work whose
  // first line (which way it goes, and why) stands above the progress line however
  // the threads are scheduled.
  using Draw = std::function<void(std::string_view text)>;
  using Width = std::function<size_t()>;
  Meter(std::string label, uint64_t total, Draw draw, Width width,
        std::chrono::milliseconds interval = std::chrono::milliseconds(250), bool held = false);
  ~Meter();  // stops drawing and clears the line
  Meter(const Meter&) = delete;
  Meter& operator=(const Meter&) = delete;

  Part& root() { return root_; }
  uint64_t total() const { return total_; }
  // Bytes done as the line shows them: the root's fraction of the total or, without
  // a total, the bytes the root itself was advanced by.
  double done() const;
  // Clears the line (when drawn) before other output; it is drawn again once the
  // output had a moment to go out.
  void pause();

 private:
  void run();
  void draw_now();

  const std::string label_;
  const uint64_t total_;
  Draw draw_;
  Width width_;
  const std::chrono::milliseconds interval_;
  const std::chrono::steady_clock::time_point start_;
  Part root_{1.0, 0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false, shown_ = false;
  bool held_;  // until the first pause()
  std::vector<PhaseFigures> last_phases_;  // the figures last drawn: a phase never goes back
  mutable std::atomic<double> shown_done_{0};
  std::chrono::steady_clock::time_point quiet_until_{};
  std::thread thread_;
};

}  // namespace qz7::progress
