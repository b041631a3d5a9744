#include "services/cloud/work_admission.h"

#include <algorithm>
#include <chrono>

namespace qz7::cloud {

// Measured on the service: an upload of a few MB holds 110-180 MB above the idle
// process whatever its size (the encoders' tables at preset 9 and the codec trials);
// a larger one holds about what the compression's in-memory path holds (twelve times
// its input and the encoder's tables, which grow with the input). A decode holds the
// container, the decoded streams and the original bytes, and the backend decoder's
// window.
uint64_t upload_cost(uint64_t body_bytes) {
  const uint64_t least = uint64_t{192} << 20;
  if (body_bytes > (uint64_t{1} << 56)) return UINT64_MAX / 2;
  return std::max(least, (uint64_t{96} << 20) + 22 * body_bytes);
}

uint64_t decode_cost(uint64_t original_bytes, uint64_t container_bytes) {
  if (original_bytes > (uint64_t{1} << 56) || container_bytes > (uint64_t{1} << 56)) return UINT64_MAX / 2;
  return (uint64_t{64} << 20) + 3 * original_bytes + container_bytes;
}

namespace {
// The share kept for small work: a quarter of the budget, and at least what the upload
// of a small object costs (while that is at most half the budget).
uint64_t small_share_of(uint64_t budget) {
  return std::max(budget / 4, std::min(upload_cost(0), budget / 2));
}
}  // namespace

WorkAdmission::WorkAdmission(uint64_t budget)
    : budget_(budget), small_share_(small_share_of(budget)), large_share_(budget - small_share_of(budget)) {}

WorkAdmission::WorkAdmission(std::function<uint64_t()> budget) : budget_source_(std::move(budget)) {
  std::lock_guard<std::mutex> lock(m_);
  refresh_budget();
}

void WorkAdmission::refresh_budget() {
  if (!budget_source_) return;
  budget_ = budget_source_();
  small_share_ = small_share_of(budget_);
  large_share_ = budget_ - small_share_;
}

WorkAdmission::Ticket& WorkAdmission::Ticket::operator=(Ticket&& o) noexcept {
  if (this != &o) {
    release();
    gate_ = o.gate_;
    cost_ = o.cost_;
    large_ = o.large_;
    cut_ = o.cut_;
    o.gate_ = nullptr;
  }
  return *this;
}

void WorkAdmission::Ticket::release() {
  if (gate_) gate_->give_back(cost_, large_);
  gate_ = nullptr;
}

std::optional<uint64_t> WorkAdmission::Ticket::share() const {
  if (!cut_) return std::nullopt;
  return cost_ + SERVICE_BASE;
}

std::optional<WorkAdmission::Ticket> WorkAdmission::admit(uint64_t cost, const std::function<bool()>& still_wanted) {
  std::unique_lock<std::mutex> lock(m_);
  refresh_budget();
  const bool large = cost > small_share_;
  const bool cut = large && cost > large_share_ && large_share_ > 0;
  if (cut) cost = large_share_;
  std::list<uint64_t>& line = large ? large_line_ : small_line_;
  const uint64_t me = next_++;
  line.push_back(me);
  const auto fits = [&] {
    if (line.front() != me) return false;
    if (running_ == 0) return true;
    if (in_use_ + cost > budget_) return false;
    if (large) return large_in_use_ + cost <= large_share_;
    // Small work keeps to its quarter while large work waits for room.
    return large_line_.empty() || small_in_use_ + cost <= small_share_;
  };
  if (!fits()) {
    ++waited_;
    while (!fits()) {
      if (still_wanted) {
        cv_.wait_for(lock, std::chrono::milliseconds(500));
        if (fits()) break;
        lock.unlock();
        const bool wanted = still_wanted();
        lock.lock();
        if (!wanted) {
          line.remove(me);
          ++abandoned_;
          cv_.notify_all();
          return std::nullopt;
        }
      } else {
        cv_.wait(lock);
      }
    }
  }
  line.pop_front();
  ++running_;
  ++admitted_;
  in_use_ += cost;
  (large ? large_in_use_ : small_in_use_) += cost;
  peak_ = std::max(peak_, in_use_);
  // The next in line may fit too.
  cv_.notify_all();
  return Ticket(this, cost, large, cut);
}

void WorkAdmission::give_back(uint64_t cost, bool large) {
  {
    std::lock_guard<std::mutex> lock(m_);
    in_use_ -= cost;
    (large ? large_in_use_ : small_in_use_) -= cost;
    --running_;
  }
  cv_.notify_all();
}

WorkAdmission::Figures WorkAdmission::figures() {
  std::lock_guard<std::mutex> lock(m_);
  return Figures{budget_, in_use_, peak_, admitted_, waited_, abandoned_, small_share_};
}

}  // namespace qz7::cloud
