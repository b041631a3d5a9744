#include "threads.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "memory.h"
#include "progress.h"

namespace qz7 {
namespace {

std::mutex grants_mu;
unsigned granted_threads = 0;
uint64_t granted_bytes = 0;

unsigned cores() {
  const unsigned hw = std::thread::hardware_concurrency();
  return hw ? hw : 1;
}

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

unsigned thread_limit() {
  const unsigned n = cores();
  const char* v = std::getenv("QZ7_THREADS");
  if (!v || !*v) return n;
  char* end = nullptr;
  const long long want = std::strtoll(v, &end, 10);
  while (end && (*end == ' ' || *end == '\t' || *end == '\n')) ++end;
  if (end == v || *end != '\0' || want < 1) return n;
  return want < n ? static_cast<unsigned>(want) : n;
}

EncoderSlot& EncoderSlot::operator=(EncoderSlot&& o) noexcept {
  if (this != &o) {
    release();
    bytes_ = o.bytes_;
    held_ = o.held_;
    o.held_ = false;
  }
  return *this;
}

void EncoderSlot::release() {
  if (!held_) return;
  std::lock_guard<std::mutex> lock(grants_mu);
  --granted_threads;
  granted_bytes -= bytes_;
  held_ = false;
}

EncoderSlot claim_encoder_thread(uint64_t bytes) {
  EncoderSlot slot;
  const unsigned limit = thread_limit();
  std::lock_guard<std::mutex> lock(grants_mu);
  if (granted_threads + 1 >= limit) return slot;
  const uint64_t headroom = memory_headroom();
  if (headroom != UINT64_MAX) {
    const uint64_t need =
        saturating_add(saturating_add(MEMORY_RESERVE, granted_bytes), saturating_add(bytes, bytes));
    if (need > headroom) return slot;
  }
  ++granted_threads;
  granted_bytes = saturating_add(granted_bytes, bytes);
  slot.bytes_ = bytes;
  slot.held_ = true;
  return slot;
}

EncoderSlot claim_planned_thread(uint64_t bytes) {
  EncoderSlot slot;
  const unsigned limit = thread_limit();
  std::lock_guard<std::mutex> lock(grants_mu);
  if (limit < 2 || granted_threads >= limit) return slot;
  const uint64_t headroom = system_headroom();
  if (headroom != UINT64_MAX &&
      saturating_add(saturating_add(MEMORY_RESERVE, granted_bytes), bytes) > headroom)
    return slot;
  ++granted_threads;
  granted_bytes = saturating_add(granted_bytes, bytes);
  slot.bytes_ = bytes;
  slot.held_ = true;
  return slot;
}

unsigned spare_threads() {
  const unsigned limit = thread_limit();
  std::lock_guard<std::mutex> lock(grants_mu);
  return granted_threads + 1 < limit ? limit - granted_threads : 1;
}

unsigned process_threads() {
  // The count is the 18th field after the command name, which closes with the last ')'.
  std::ifstream stat("/proc/self/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  for (int k = 0; k < 18 && fields >> field; ++k) {
  }
  if (!fields) return 0;
  char* end = nullptr;
  const unsigned long n = std::strtoul(field.c_str(), &end, 10);
  return end && *end == '\0' && n <= UINT32_MAX ? static_cast<unsigned>(n) : 0;
}

Task::~Task() {
  cancel();
  if (thread_.joinable()) thread_.join();
}

void Task::run() {
  try {
    work_(cancelled_);
  } catch (...) {
    error_ = std::current_exception();
  }
}

bool Task::start(uint64_t bytes) { return start_with(claim_encoder_thread(bytes)); }

bool Task::start_planned(uint64_t bytes) { return start_with(claim_planned_thread(bytes)); }

bool Task::start_with(EncoderSlot slot) {
  if (ran_ || thread_.joinable()) return false;
  slot_ = std::move(slot);
  if (!slot_) return false;
  try {
    // The work reports its progress where its caller's would go.
    thread_ = std::thread([this, part = progress::current()] {
      progress::Scope reporting(part);
      run();
      slot_.release();  // the grant goes back as soon as the work ends
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
      cv_.notify_all();
    });
  } catch (const std::system_error&) {
    slot_.release();
    return false;  // no thread to spare: the caller runs the work itself
  }
  ran_ = true;
  return true;
}

bool Task::wait_for(std::chrono::milliseconds timeout) {
  if (!thread_.joinable()) return true;
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return done_; });
}

void Task::finish() {
  if (thread_.joinable()) {
    thread_.join();
  } else if (!ran_) {
    ran_ = true;
    run();
  }
  if (error_) {
    std::exception_ptr e = error_;
    error_ = nullptr;
    std::rethrow_exception(e);
  }
}

}  // namespace qz7
