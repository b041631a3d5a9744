/*
 * Keeps a tree of weighted parts that worker threads advance, and draws its state as one text
 * line. Work reports bytes through advance() and its siblings, which reach a Part by way of slots
 * of the calling thread that Scope and InputScope set and restore. A Meter owns the root part and
 * a thread that wakes at each interval, asks the tree for its fraction and phases, and hands the
 * finished line to the draw callback. Counters are relaxed atomics, since they feed a display;
 * each part's mutex guards its list of children and is taken from parent to child.
 */
#include "framework/support/progress.h"

#include <algorithm>
#include <cstdio>

namespace qz7::progress {

namespace {

// The calling thread's parts, through current_parts(): those of the module that
// shared them first.
struct ThreadParts {
  // Receives what advance() reports; null, as at the start of a thread, drops the report.
  Part* part = nullptr;
  // Receives what advance_read() reports, which can be another part than the work's.
  Part* read = nullptr;
  Part* input = nullptr;
};
ThreadParts& own_thread_parts() {
  thread_local ThreadParts parts;
  return parts;
}
using PartsOfThread = ThreadParts& (*)();
// Each module that links this code has its own thread_local slots. Going through a replaceable
// function lets several modules use the slots of one of them, so a part set in one is seen in
// another.
std::atomic<PartsOfThread> thread_parts_fn{&own_thread_parts};
ThreadParts& thread_parts() { return thread_parts_fn.load(std::memory_order_relaxed)(); }

// How long a line stays cleared after other output, so that the output is written
// before the line comes back below it.
constexpr std::chrono::milliseconds kQuietAfterOutput{150};

// The line cut to width characters (0: no limit), at a character boundary: continuation
// bytes of UTF-8 go with their lead byte.
std::string cut_to(std::string line, size_t width) {
  if (width > 0 && line.size() > width) {
    // The width counts bytes. Cutting "aé" (3 bytes) to 2 would split the "é", so the cut steps
    // back to 1 and leaves "a".
    size_t cut = width;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    line.resize(cut);
  }
  return line;
}

// The figures of phase name in out, added at its end when out has none.
PhaseFigures& figures_of(std::vector<PhaseFigures>& out, const std::string& name) {
  // The reference returned points into the vector, so it holds only until the next phase is added
  // to out.
  auto it = std::find_if(out.begin(), out.end(), [&](const PhaseFigures& f) { return f.name == name; });
  if (it != out.end()) return *it;
  return out.emplace_back(PhaseFigures{name});
}

}  // namespace

// Ends the child that add() returned, and does nothing for a pointer that is not among the
// children. The owner is declared before the lock, so it is destroyed after the lock is released.
void Part::remove(Part* part) {
  std::unique_ptr<Part> gone;  // destroyed outside the lock
  std::lock_guard lock(mu_);
  auto it = std::find_if(parts_.begin(), parts_.end(), [part](const auto& p) { return p.get() == part; });
  if (it == parts_.end()) return;
  gone = std::move(*it);
  parts_.erase(it);
}

// When weighed by its parts, a part answers the sum of its children's weights, and falls back to
// its own figure while it has none.
double Part::weight() const {
  if (by_parts_.load(std::memory_order_relaxed)) {
    std::lock_guard lock(mu_);
    if (!parts_.empty()) {
      double sum = 0;
      for (const auto& p : parts_) sum += p->weight();
      return sum;
    }
  }
  return weight_.load(std::memory_order_relaxed);
}

Part* Part::add(double weight, uint64_t size, const char* phase) {
  std::lock_guard lock(mu_);
  // Children are held by pointer, so the address returned stays valid while the list grows, until
  // remove() or the end of this part.
  parts_.push_back(std::make_unique<Part>(weight, size, phase));
  return parts_.back().get();
}

bool Part::begun() const {
  if (begun_.load(std::memory_order_relaxed) || finished_.load(std::memory_order_relaxed) ||
      done_.load(std::memory_order_relaxed) > 0)
    return true;
  std::lock_guard lock(mu_);
  return std::any_of(parts_.begin(), parts_.end(), [](const auto& p) { return p->begun(); });
}

// Adds the figures of this begun part to its phase's.
void Part::tally(bool finished_above, PhaseFigures& into) const {
  // A part of weight 2 that is half done adds 2 to the phase's weight and 1 to its done figure; a
  // finished one adds its weight to both.
  const bool finished = finished_above || finished_.load(std::memory_order_relaxed);
  if (!finished) into.running = true;
  const double w = weight();
  into.weight += w;
  into.done += w * (finished ? 1.0 : fraction());
}

// A part that names a phase answers for everything below it, so the descent stops there. One that
// has not begun still enters its phase, with no weight, which fixes the phase's place in the
// order.
void Part::collect(std::vector<PhaseFigures>& out) const {
  if (phase_) {
    PhaseFigures& figures = figures_of(out, phase_);
    if (begun()) tally(false, figures);
    return;
  }
  // Decided before locking, because collect_by_parts() takes the mutex itself.
  if (phases_by_parts_.load(std::memory_order_relaxed)) return collect_by_parts(out);
  std::lock_guard lock(mu_);
  for (const auto& p : parts_) p->collect(out);
}

// Unlike collect(), counts the weight of parts that have not begun, so a phase is measured against
// all its known work and not just what has started.
void Part::collect_all(std::vector<PhaseFigures>& out) const {
  if (phase_) {
    PhaseFigures& figures = figures_of(out, phase_);
    if (begun()) {
      tally(false, figures);
    } else {
      figures.weight += weight();
    }
    return;
  }
  std::lock_guard lock(mu_);
  for (const auto& p : parts_) p->collect_all(out);
}

// Measures each phase across all the parts below. With a finished part of weight 3 and one of
// weight 1 whose "read" phase is half done, "read" has weight 4 and 3 + 0.5 = 3.5 done.
void Part::collect_by_parts(std::vector<PhaseFigures>& out) const {
  // Each part below: its weight, whether it has finished, its own phases.
  struct Item {
    double weight;
    bool finished;
    std::vector<PhaseFigures> phases;
  };
  std::vector<Item> items;
  std::vector<PhaseFigures> named;  // every phase named below, in the order first met
  {
    std::lock_guard lock(mu_);
    for (const auto& p : parts_) {
      Item& item = items.emplace_back(Item{p->weight(), p->finished_.load(std::memory_order_relaxed), {}});
      p->collect_all(item.phases);
      for (const PhaseFigures& f : item.phases) figures_of(named, f.name);
    }
  }
  for (const PhaseFigures& phase : named) {
    PhaseFigures& into = figures_of(out, phase.name);
    for (const Item& item : items) {
      into.weight += item.weight;
      // A finished part counts in full for each phase named here, even one it never had; otherwise
      // that phase could not reach its end.
      if (item.finished) {
        into.done += item.weight;
        continue;
      }
      auto own = std::find_if(item.phases.begin(), item.phases.end(),
                              [&](const PhaseFigures& f) { return f.name == phase.name; });
      // An unfinished part without this phase has added its weight but nothing done, so it holds
      // the figure back until it finishes.
      if (own == item.phases.end()) continue;
      into.running = into.running || own->running;
      into.done += item.weight * own->fraction();
    }
  }
}

std::vector<PhaseFigures> Part::phases() const {
  std::vector<PhaseFigures> out;
  collect(out);
  return out;
}

double Part::fraction() const {
  if (finished_.load(std::memory_order_relaxed)) return 1.0;
  {
    std::lock_guard lock(mu_);
    // Here the children fill this part's own size: with size 100, 20 bytes done directly and a
    // half-done child of size 50, the result is (20 + 25) / 100 = 0.45.
    if (!parts_.empty() && fill_.load(std::memory_order_relaxed)) {
      const uint64_t size = size_.load(std::memory_order_relaxed);
      double bytes = static_cast<double>(done_.load(std::memory_order_relaxed));
      for (const auto& p : parts_) bytes += p->fraction() * static_cast<double>(p->size());
      return size > 0 ? std::min(1.0, bytes / static_cast<double>(size)) : 0.0;
    }
    // Otherwise the children decide alone, as a mean by weight, and bytes reported to this part
    // itself do not count.
    if (!parts_.empty()) {
      double sum = 0, weights = 0;
      for (const auto& p : parts_) {
        const double w = p->weight();
        sum += w * p->fraction();
        weights += w;
      }
      return weights > 0 ? sum / weights : 0.0;
    }
  }
  const uint64_t size = size_.load(std::memory_order_relaxed);
  // With no size known there is nothing to divide by, so the part stays at 0 until it is marked
  // finished.
  if (size == 0) return 0.0;
  return std::min(1.0, static_cast<double>(done_.load(std::memory_order_relaxed)) / static_cast<double>(size));
}

Part* current() { return thread_parts().part; }

Scope::Scope(Part* part) : Scope(part, part) {}
// Saves both slots before replacing them, so scopes nest; each must end on the thread that opened
// it, in reverse order.
Scope::Scope(Part* part, Part* read) {
  ThreadParts& t = thread_parts();
  saved_ = t.part;
  saved_read_ = t.read;
  t.part = part;
  t.read = read;
}
Scope::~Scope() {
  ThreadParts& t = thread_parts();
  t.part = saved_;
  t.read = saved_read_;
}

void advance(uint64_t n) {
  if (Part* p = thread_parts().part) p->advance(n);
}

void advance_read(uint64_t n) {
  if (Part* p = thread_parts().read) p->advance(n);
}

Part* current_input() { return thread_parts().input; }

InputScope::InputScope(Part* part) {
  ThreadParts& t = thread_parts();
  saved_ = t.input;
  t.input = part;
}
InputScope::~InputScope() { thread_parts().input = saved_; }

void advance_input(uint64_t n) {
  if (Part* p = thread_parts().input) p->advance(n);
}

const void* current_parts() { return reinterpret_cast<const void*>(thread_parts_fn.load()); }

// Switch before opening scopes: one that ends afterwards would write its saved pointers into the
// new slots. The module that shared the function must stay loaded, as each access calls it.
void use_current_parts(const void* shared) {
  if (shared) thread_parts_fn.store(reinterpret_cast<PartsOfThread>(const_cast<void*>(shared)));
}

double cost::compress(int64_t backend, int64_t preset) {
  if (backend == 2) return READ;    // stored
  if (backend == 1) return 5e-8;    // zstd at the levels the presets stand for
  // xz: the fast levels (0 to 3) take from a twentieth to half of the time of the
  // normal ones; the extreme flag about doubles it.
  static constexpr double kLevel[] = {5e-8, 8e-8, 3e-7, 8e-7, 1.2e-6, 1.4e-6, 1.5e-6, 1.5e-6, 1.5e-6, 1.5e-6};
  const int64_t level = preset & 0x1F;
  // The low five bits hold the level and bit 31 the extreme flag. Level 9 with the flag costs
  // 1.5e-6 * 2 = 3e-6 a byte; levels 10 to 31 are taken as 6.
  double per_byte = kLevel[level >= 0 && level <= 9 ? level : 6];
  if (preset & (int64_t{1} << 31)) per_byte *= 2;
  return per_byte;
}

std::string byte_size(double bytes) {
  static constexpr const char* kUnits[] = {"kB", "MB", "GB", "TB"};
  if (bytes < 1000) return std::to_string(static_cast<uint64_t>(bytes < 0 ? 0 : bytes)) + " B";
  double v = bytes / 1000;
  size_t unit = 0;
  // The bound is 999.95 and not 1000 because of rounding to one decimal: 999960 bytes would print
  // as "1000.0 kB" and become "1.0 MB" instead.
  while (v >= 999.95 && unit + 1 < std::size(kUnits)) {
    v /= 1000;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, kUnits[unit]);
  return buf;
}

std::string progress_line(std::string_view label, double done, uint64_t total, double seconds, size_t width) {
  std::string line(label);
  line += "  " + byte_size(done);
  if (total > 0) {
    char pct[16];
    // The cast truncates, so 99.9 shows as 99% and 100% waits until done reaches the total.
    std::snprintf(pct, sizeof pct, " (%d%%)", static_cast<int>(100.0 * done / static_cast<double>(total)));
    line += " of " + byte_size(static_cast<double>(total)) + pct;
  }
  if (seconds > 0) line += "  " + byte_size(done / seconds) + "/s";
  return cut_to(std::move(line), width);
}

std::string progress_line(std::string_view label, double done, uint64_t total, double seconds, size_t width,
                          const std::vector<PhaseFigures>& phases) {
  std::string line = progress_line(label, done, total, seconds, 0);
  line = cut_to(std::move(line), width);
  // Remembers where the plain line ends: the first phase is set off by two spaces and later ones
  // by a comma and a space. Both take two bytes, the 2 in the width test.
  const size_t bare = line.size();
  for (auto it = phases.rbegin(); it != phases.rend(); ++it) {  // the latest phase first
    if (!it->running || it->weight <= 0) continue;
    const std::string figure = it->name + " " + std::to_string(static_cast<int>(100.0 * it->fraction())) + "%";
    const char* sep = line.size() == bare ? "  " : ", ";
    if (width > 0 && line.size() + 2 + figure.size() > width) break;  // whole phases only
    line += sep + figure;
  }
  return line;
}

Meter::Meter(std::string label, uint64_t total, Draw draw, Width width, std::chrono::milliseconds interval,
             bool held)
    : label_(std::move(label)),
      total_(total),
      draw_(std::move(draw)),
      width_(std::move(width)),
      interval_(interval),
      start_(std::chrono::steady_clock::now()),
      held_(held) {
  // Started in the body, once the members are initialised; without a draw callback there is no
  // thread and nothing is shown.
  if (draw_) thread_ = std::thread([this] { run(); });
}

Meter::~Meter() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // Joined before shown_ is read, since the thread writes it; the last line is then cleared
  // without a lock.
  if (thread_.joinable()) thread_.join();
  if (shown_) draw_("");
}

double Meter::done() const {
  if (total_ == 0) return static_cast<double>(root_.bytes());
  // Work sized once it starts can weigh more, or less, than its estimate: the figure
  // shown never goes back.
  const double now = root_.fraction() * static_cast<double>(total_);
  double shown = shown_done_.load(std::memory_order_relaxed);
  // Raises the stored maximum. A failed exchange reloads shown, so the loop ends as soon as
  // another thread has stored a figure at least as high.
  while (now > shown && !shown_done_.compare_exchange_weak(shown, now, std::memory_order_relaxed)) {
  }
  return std::max(now, shown);
}

// To be called before other output. The mutex keeps it from overlapping a draw, and it also
// releases a meter that was created held, which starts drawing after the quiet time.
void Meter::pause() {
  std::lock_guard lock(mu_);
  quiet_until_ = std::chrono::steady_clock::now() + kQuietAfterOutput;
  held_ = false;
  if (!shown_) return;
  draw_("");
  shown_ = false;
}

void Meter::draw_now() {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  std::vector<PhaseFigures> phases = root_.phases();
  // A phase's figure never goes back (a part of it that begins later can weigh more
  // than what the phase had done).
  for (PhaseFigures& f : phases) {
    auto was = std::find_if(last_phases_.begin(), last_phases_.end(),
                            [&](const PhaseFigures& l) { return l.name == f.name; });
    if (was == last_phases_.end()) continue;
    // If a phase stood at 50% and new work turns it into 1 done of 4, done is raised to 0.5 * 4 =
    // 2. The corrected figures are what last_phases_ keeps, so the highest value carries forward.
    if (f.weight > 0 && was->fraction() > f.fraction()) f.done = was->fraction() * f.weight;
  }
  last_phases_ = phases;
  draw_(progress_line(label_, done(), total_, seconds, width_ ? width_() : 0, phases));
  shown_ = true;
}

void Meter::run() {
  std::unique_lock lock(mu_);
  // The wait gives up the mutex, which lets pause() and the destructor in. It returns true once
  // stop_ is set, so the loop ends without waiting out the interval.
  while (!cv_.wait_for(lock, interval_, [this] { return stop_; })) {
    if (held_ || std::chrono::steady_clock::now() < quiet_until_) continue;
    draw_now();
  }
}

}  // namespace qz7::progress
