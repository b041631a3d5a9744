#include "framework/support/interrupt.h"

#include <atomic>

namespace qz7 {

namespace {

std::atomic<void (*)()> installed{nullptr};

}  // namespace

void set_interrupt_check(void (*check)()) { installed.store(check, std::memory_order_relaxed); }

void check_interrupt() {
  if (void (*check)() = installed.load(std::memory_order_relaxed)) check();
}

}  // namespace qz7
