#include "services/cloud/work_admission.h"

#include <cctype>
#include <cstdlib>
#include <string>

namespace qz7::cloud {

// Measured on the service: an upload of a few MB holds 110-180 MB above the idle
// process whatever its size (the encoders' tables at preset 9 and the codec trials),
// plus a few times the body; a decode holds the container, the decoded streams and
// the original bytes, and the backend decoder's window.
uint64_t upload_cost(uint64_t body_bytes) { return (uint64_t{192} << 20) + 16 * body_bytes; }

uint64_t decode_cost(uint64_t original_bytes, uint64_t container_bytes) {
  return (uint64_t{64} << 20) + 3 * original_bytes + container_bytes;
}

WorkAdmission::Ticket& WorkAdmission::Ticket::operator=(Ticket&& o) noexcept {
  if (this != &o) {
    release();
    gate_ = o.gate_;
    cost_ = o.cost_;
    o.gate_ = nullptr;
  }
  return *this;
}

void WorkAdmission::Ticket::release() {
  if (gate_) gate_->give_back(cost_);
  gate_ = nullptr;
}

WorkAdmission::Ticket WorkAdmission::admit(uint64_t cost) {
  std::unique_lock<std::mutex> lock(m_);
  const uint64_t turn = next_turn_++;
  const auto fits = [&] {
    return turn == serving_ && (running_ == 0 || (in_use_ + cost <= budget_ && cost <= budget_));
  };
  if (!fits()) {
    ++waited_;
    cv_.wait(lock, fits);
  }
  ++serving_;
  ++running_;
  ++admitted_;
  in_use_ += cost;
  if (in_use_ > peak_) peak_ = in_use_;
  // The next in line may fit too.
  cv_.notify_all();
  return Ticket(this, cost);
}

void WorkAdmission::give_back(uint64_t cost) {
  {
    std::lock_guard<std::mutex> lock(m_);
    in_use_ -= cost;
    --running_;
  }
  cv_.notify_all();
}

WorkAdmission::Figures WorkAdmission::figures() {
  std::lock_guard<std::mutex> lock(m_);
  return Figures{budget_, in_use_, peak_, admitted_, waited_};
}

}  // namespace qz7::cloud
