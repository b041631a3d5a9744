// Progress of long work, shown as one line that a meter redraws a few times a second.
//
// The work is a tree of parts. A part stands for a number of bytes; the code doing
// the work advances it as bytes go through, or finishes it in one step. A part with
// parts below it is as far as their weighted mean. The meter reads the tree by time,
// on a thread of its own, so the work never waits for it.
//
// Reporting goes to the calling thread's current part (set by Scope): advance() is a
// thread-local read and, while a meter runs, one relaxed atomic add, cheap enough for
// every piece of a compressor's loop. Work handed to another thread carries its
// caller's part along (Task, the stream pack).
//
// A part may name the phase of the work it stands for ("reading", "choosing",
// "compressing", "verifying", ...): the line then says which phases run and the bytes
// done of each, so that it moves with the work even where the whole is slow to.
//
// Thread-safe: parts may be added, sized, advanced and finished from any thread.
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

// The figures of one phase: the bytes done of the parts of that name that have begun
// (begun by begin(), advanced, finished, or with a part below them that has), and the
// bytes they stand for (0 while a part's size is not known).
struct PhaseFigures {
  std::string name;
  uint64_t done = 0, size = 0;
  bool running = false;  // one of its parts has begun and not finished
  bool sized = true;     // every begun part of it has a size
};

class Part {
 public:
  Part(double weight, uint64_t size, const char* phase = nullptr) : weight_(weight), phase_(phase), size_(size) {}
  Part(const Part&) = delete;
  Part& operator=(const Part&) = delete;

  // A new part below this one, weight its share beside its siblings, size the bytes it
  // stands for (0 when not known yet: then it counts only once finished), phase the
  // name of the phase it is (a string that outlives the meter; nullptr: none, its
  // parent's). It lives as long as this part.
  Part* add(double weight, uint64_t size, const char* phase = nullptr);
  void set_size(uint64_t size) { size_.store(size, std::memory_order_relaxed); }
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

  const double weight_;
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

// Makes part the calling thread's current part until the scope ends (nullptr: none,
// so that work below reports nothing).
class Scope {
 public:
  explicit Scope(Part* part);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  Part* saved_;
};

// Advances the calling thread's current part by n bytes, if it has one.
void advance(uint64_t n);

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

// "12.3 MB": a byte count in B, kB, MB, GB or TB (powers of 1000), one decimal from kB on.
std::string byte_size(double bytes);

// The line of a meter: "LABEL  DONE of TOTAL (P%)  RATE/s" or, without a total,
// "LABEL  DONE  RATE/s"; cut to width characters.
std::string progress_line(std::string_view label, double done, uint64_t total, double seconds, size_t width);

// The line of a meter while phases run: "LABEL  DONE of TOTAL (P%)  PHASE BYTES[,
// PHASE BYTES]" or, without a total, "LABEL  DONE  PHASE BYTES...", where BYTES is
// "DONE of SIZE" of the phase ("DONE" while a begun part of it has no size yet). It
// names the running phases only, the latest first (the reverse of the order their
// first parts were added), as many whole ones as width allows. Without a running
// phase, or room for one, the line above.
std::string progress_line(std::string_view label, double done, uint64_t total, double seconds, size_t width,
                          const std::vector<PhaseFigures>& phases);

// Draws the line of its root part every interval on a thread of its own, through
// draw (given the text to show; the empty text clears it). Nothing is drawn before
// the first interval has passed, so short work shows nothing. Without draw there is
// no thread: the meter is only read (done()).
class Meter {
 public:
  // draw(text) shows text in place of the line before; width() gives the columns a
  // line may take (0: no limit). Both are called on the meter's thread.
  using Draw = std::function<void(std::string_view text)>;
  using Width = std::function<size_t()>;
  Meter(std::string label, uint64_t total, Draw draw, Width width,
        std::chrono::milliseconds interval = std::chrono::milliseconds(250));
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
  std::chrono::steady_clock::time_point quiet_until_{};
  std::thread thread_;
};

}  // namespace qz7::progress
