#include "services/cloud/work_admission.h"

#include <algorithm>
#include <chrono>

#include "framework/container/format.h"
#include "framework/support/memory.h"
#include "framework/support/varint.h"

namespace qz7::cloud {

namespace {

// Costs saturate well below the counters' limit.
constexpr uint64_t MOST = UINT64_MAX / 2;
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > MOST - std::min(b, MOST) ? MOST : a + b; }
uint64_t saturating_mul(uint64_t a, uint64_t b) { return b && a > MOST / b ? MOST : a * b; }

// What an upload holds besides its compression (measured on the service: a 230 KB image
// held 23 MB at its peak, its compression about 6 MB of that): the request's thread and
// allocator arena, the codec trials of the selection, the verifying decode's tables.
constexpr uint64_t UPLOAD_BASE = uint64_t{24} << 20;
// What a decode holds besides the bytes of its shape: its thread, the pieces written
// out, the allocator's slack.
constexpr uint64_t DECODE_BASE = uint64_t{8} << 20;
// What the process may still map that a piece of work going beside others leaves
// spare: the requests the gate does not admit (their threads, their pieces of bodies)
// and the errors a failed allocation raises need room too.
constexpr uint64_t ROOM_SPARE = uint64_t{32} << 20;
// The window of a backend decoder: xz's dictionary (at most preset 9's, and no larger
// than half as much again as the input, since encoders fit it), zstd's window.
constexpr uint64_t XZ_WINDOW = uint64_t{64} << 20;
constexpr uint64_t ZSTD_WINDOW = uint64_t{128} << 20;

}  // namespace

// Measured on the service with the encoders fitted to their input: an upload holds
// 1 MB (1 KB of log) to 23 MB (a 230 KB image) for small objects, 55 MB for a 2 MB
// table, 104-158 MB for 5-7 MB of log and 125 MB for 5 MB of random bytes, each within
// this estimate.
uint64_t upload_cost(uint64_t body_bytes, const pipeline::Shape& shape) {
  return saturating_add(UPLOAD_BASE, pipeline::in_memory_need(body_bytes, shape, container::B_XZ, 9));
}

DecodeShape decode_shape(std::string_view head) {
  DecodeShape shape;
  if (head.size() < 6) return shape;
  const std::string_view magic = head.substr(0, container::MAGIC.size());
  const int id = static_cast<unsigned char>(head[4]);
  if (magic == container::MAGIC && id == container::RAW_ID) {
    shape.kind = DecodeShape::raw;
    shape.backend = static_cast<unsigned char>(head[5]);
  } else if (magic == container::MAGIC_STREAM) {
    // The lines per chunk, then the first frame's length.
    try {
      size_t pos = 5;
      (void)read_varint(head, pos);
      shape.first_frame = read_varint(head, pos);
      shape.kind = DecodeShape::framed;
    } catch (const std::exception&) {
    }
  }
  return shape;
}

// Measured: a plain container holds 1.6 (an OSM extract) to 2.9 times (a generated
// table) its original bytes while it decodes; a RAW one its backend's window; a framed
// one its frame and the one before, decoded.
uint64_t decode_cost(uint64_t original_bytes, uint64_t container_bytes, const DecodeShape& shape) {
  switch (shape.kind) {
    case DecodeShape::raw: {
      const uint64_t window = shape.backend == container::B_STORED ? 0
                              : shape.backend == container::B_ZSTD ? ZSTD_WINDOW
                                                                   : XZ_WINDOW;
      return saturating_add(DECODE_BASE, std::min(saturating_add(original_bytes, original_bytes / 2), window));
    }
    case DecodeShape::framed: {
      // The first frame is compressed on its own (the frames after it are primed by the
      // one before), so its share of the container is at least its chunk's share of the
      // original bytes.
      const uint64_t frames = std::max<uint64_t>(1, container_bytes);
      const uint64_t first = std::min(shape.first_frame, frames);
      const uint64_t chunk = std::min<uint64_t>(
          original_bytes, static_cast<uint64_t>(static_cast<double>(original_bytes) * first / frames) + 1);
      return saturating_add(DECODE_BASE, saturating_add(saturating_mul(chunk, 4), saturating_mul(first, 2)));
    }
    case DecodeShape::whole:
      break;
  }
  return saturating_add(DECODE_BASE, saturating_add(saturating_mul(original_bytes, 3), container_bytes));
}

namespace {
// The share kept for small work: a quarter of the budget, and at least what the upload
// of a small object costs (while that is at most half the budget).
uint64_t small_share_of(uint64_t budget) {
  return std::max(budget / 4, std::min(upload_cost(0, pipeline::Shape{}), budget / 2));
}
}  // namespace

WorkAdmission::WorkAdmission(uint64_t budget)
    : budget_(budget), small_share_(small_share_of(budget)), large_share_(budget - small_share_of(budget)) {}

WorkAdmission::WorkAdmission(std::function<uint64_t()> budget, std::function<uint64_t()> room)
    : budget_source_(std::move(budget)), room_(std::move(room)) {
  const uint64_t now = budget_source_();
  std::lock_guard<std::mutex> lock(m_);
  set_budget(now);
}

void WorkAdmission::set_budget(uint64_t budget) {
  budget_ = budget;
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
  // Asked before the lock: the system files it reads take a while.
  const std::optional<uint64_t> now = budget_source_ ? std::optional<uint64_t>(budget_source_()) : std::nullopt;
  std::unique_lock<std::mutex> lock(m_);
  if (now) set_budget(*now);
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
    if (room_ && cost + ROOM_SPARE > room_()) return false;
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

ScanThreads::ScanThreads(int64_t wanted) : count_(std::max<int64_t>(1, wanted)) {
  if (!address_space_limited()) return;
  // The arena a thread may make is claim_thread_room()'s to judge.
  const uint64_t each = thread_stack_bytes();
  const int64_t most = count_;
  for (count_ = 1; count_ < most; ++count_) {
    EncoderSlot slot = claim_planned_thread(each);
    if (!slot) break;
    slots_.push_back(std::move(slot));
  }
}

}  // namespace qz7::cloud
