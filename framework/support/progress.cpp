#include "framework/support/progress.h"

#include <algorithm>
#include <cstdio>

namespace qz7::progress {

namespace {

thread_local Part* tls_part = nullptr;

// How long a line stays cleared after other output, so that the output is written
// before the line comes back below it.
constexpr std::chrono::milliseconds kQuietAfterOutput{150};

// The line cut to width characters (0: no limit), at a character boundary: continuation
// bytes of UTF-8 go with their lead byte.
std::string cut_to(std::string line, size_t width) {
  if (width > 0 && line.size() > width) {
    size_t cut = width;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    line.resize(cut);
  }
  return line;
}

}  // namespace

Part* Part::add(double weight, uint64_t size, const char* phase) {
  std::lock_guard lock(mu_);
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

// Adds the figures of this begun part to its phase's: a part with parts below it is
// what they are (those begun, or all once it is finished).
void Part::tally(bool finished_above, PhaseFigures& into) const {
  const bool finished = finished_above || finished_.load(std::memory_order_relaxed);
  if (!finished) into.running = true;
  {
    std::lock_guard lock(mu_);
    if (!parts_.empty()) {
      for (const auto& p : parts_)
        if (finished || p->begun()) p->tally(finished, into);
      return;
    }
  }
  const uint64_t size = size_.load(std::memory_order_relaxed);
  uint64_t done = done_.load(std::memory_order_relaxed);
  if (size > 0) done = finished ? size : std::min(done, size);
  if (size == 0 && !finished) into.sized = false;
  into.done += done;
  into.size += size;
}

void Part::collect(std::vector<PhaseFigures>& out) const {
  if (phase_) {
    auto it = std::find_if(out.begin(), out.end(), [this](const PhaseFigures& f) { return f.name == phase_; });
    if (it == out.end()) {
      out.push_back(PhaseFigures{phase_});
      it = out.end() - 1;
    }
    if (begun()) tally(false, *it);
    return;
  }
  std::lock_guard lock(mu_);
  for (const auto& p : parts_) p->collect(out);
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
    if (!parts_.empty()) {
      double sum = 0, weights = 0;
      for (const auto& p : parts_) {
        sum += p->weight_ * p->fraction();
        weights += p->weight_;
      }
      return weights > 0 ? sum / weights : 0.0;
    }
  }
  const uint64_t size = size_.load(std::memory_order_relaxed);
  if (size == 0) return 0.0;
  return std::min(1.0, static_cast<double>(done_.load(std::memory_order_relaxed)) / static_cast<double>(size));
}

Part* current() { return tls_part; }

Scope::Scope(Part* part) : saved_(tls_part) { tls_part = part; }
Scope::~Scope() { tls_part = saved_; }

void advance(uint64_t n) {
  if (Part* p = tls_part) p->advance(n);
}

std::string byte_size(double bytes) {
  static constexpr const char* kUnits[] = {"kB", "MB", "GB", "TB"};
  if (bytes < 1000) return std::to_string(static_cast<uint64_t>(bytes < 0 ? 0 : bytes)) + " B";
  double v = bytes / 1000;
  size_t unit = 0;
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
    std::snprintf(pct, sizeof pct, " (%d%%)", static_cast<int>(100.0 * done / static_cast<double>(total)));
    line += " of " + byte_size(static_cast<double>(total)) + pct;
  }
  if (seconds > 0) line += "  " + byte_size(done / seconds) + "/s";
  return cut_to(std::move(line), width);
}

std::string progress_line(std::string_view label, double done, uint64_t total, double seconds, size_t width,
                          const std::vector<PhaseFigures>& phases) {
  std::string line = progress_line(label, done, total, 0, 0);
  const size_t bare = line.size();
  for (auto it = phases.rbegin(); it != phases.rend(); ++it) {  // the latest phase first
    if (!it->running) continue;
    std::string figure = it->name + " " + byte_size(static_cast<double>(it->done));
    if (it->sized && it->size > 0) figure += " of " + byte_size(static_cast<double>(it->size));
    const char* sep = line.size() == bare ? "  " : ", ";
    if (width > 0 && line.size() + 2 + figure.size() > width) break;  // whole phases only
    line += sep + figure;
  }
  if (line.size() == bare) return progress_line(label, done, total, seconds, width);
  return line;
}

Meter::Meter(std::string label, uint64_t total, Draw draw, Width width, std::chrono::milliseconds interval)
    : label_(std::move(label)),
      total_(total),
      draw_(std::move(draw)),
      width_(std::move(width)),
      interval_(interval),
      start_(std::chrono::steady_clock::now()) {
  if (draw_) thread_ = std::thread([this] { run(); });
}

Meter::~Meter() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (shown_) draw_("");
}

double Meter::done() const {
  if (total_ == 0) return static_cast<double>(root_.bytes());
  return root_.fraction() * static_cast<double>(total_);
}

void Meter::pause() {
  std::lock_guard lock(mu_);
  quiet_until_ = std::chrono::steady_clock::now() + kQuietAfterOutput;
  if (!shown_) return;
  draw_("");
  shown_ = false;
}

void Meter::draw_now() {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  draw_(progress_line(label_, done(), total_, seconds, width_ ? width_() : 0, root_.phases()));
  shown_ = true;
}

void Meter::run() {
  std::unique_lock lock(mu_);
  while (!cv_.wait_for(lock, interval_, [this] { return stop_; })) {
    if (std::chrono::steady_clock::now() < quiet_until_) continue;
    draw_now();
  }
}

}  // namespace qz7::progress
