#include "codecs/qcolumnar/worker_pool.h"

#include <chrono>
#include <optional>
#include <stdexcept>

#include "framework/support/interrupt.h"

namespace qz7::qcolumnar {

WorkerPool::WorkerPool(size_t max_threads) : max_threads_(max_threads < 1 ? 1 : max_threads) {}

WorkerPool::~WorkerPool() { shutdown(); }

std::future<void> WorkerPool::submit(std::function<void()> fn) {
  std::packaged_task<void()> task(std::move(fn));
  std::future<void> result = task.get_future();
  std::unique_lock lock(mu_);
  if (stopping_) throw std::logic_error("cannot schedule new work after shutdown");
  if (idle_ <= queue_.size() && threads_.size() < max_threads_) {
    // A thread only while the room of the address space takes it; with none, the
    // caller runs the work itself.
    ThreadRoom room = claim_thread_room();
    if (!room && threads_.empty()) {
      lock.unlock();
      task();
      return result;
    }
    if (room) {
      threads_.emplace_back([this] { worker(); });
      rooms_.push_back(std::move(room));
    }
  }
  queue_.push_back(std::move(task));
  lock.unlock();
  cv_.notify_one();
  return result;
}

void WorkerPool::worker() {
  std::unique_lock lock(mu_);
  while (true) {
    ++idle_;
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping and nothing left
    std::packaged_task<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();  // exceptions land in the future
    lock.lock();
  }
}

void WorkerPool::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
  std::lock_guard lock(mu_);
  rooms_.clear();
}

void run_indexed(WorkerPool* pool, size_t n, const std::function<void(size_t)>& fn) {
  if (!pool) {
    for (size_t i = 0; i < n; ++i) {
      check_interrupt();
      fn(i);
    }
    return;
  }
  // Lowest failing index so far: later calls are skipped, earlier ones still run, so
  // the failure reported is the earliest in index order.
  std::atomic<size_t> failed_at{SIZE_MAX};
  // Raised when the caller is stopped: the calls running on the pool's threads are
  // called off at their next check (CancelScope), and no further call starts.
  std::atomic<bool> halted{false};
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<std::future<void>> futures;
  futures.reserve(n);
  std::exception_ptr first;
  try {
    for (size_t i = 0; i < n; ++i) {
      futures.push_back(pool->submit([&fn, &failed_at, &halted, caller, i] {
        if (i > failed_at.load(std::memory_order_relaxed)) return;
        // A call the pool runs on the caller's own thread keeps the caller's scope.
        std::optional<CancelScope> called_off;
        if (std::this_thread::get_id() != caller) called_off.emplace(&halted);
        try {
          fn(i);
        } catch (...) {
          size_t seen = failed_at.load(std::memory_order_relaxed);
          while (i < seen && !failed_at.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
          }
          throw;
        }
      }));
    }
  } catch (...) {
    first = std::current_exception();
    failed_at.store(0);
    halted.store(true);
  }
  // Every submitted call must end before fn's captures go away. While they run, the
  // caller's stop is looked for: it ends the calls and is what is thrown.
  for (auto& f : futures) {
    try {
      while (!first && f.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
        try {
          check_interrupt();
        } catch (...) {
          first = std::current_exception();
          failed_at.store(0);
          halted.store(true);
        }
      }
      f.get();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

void parallel_for(size_t workers, size_t n, const std::function<void(size_t)>& fn) {
  const size_t threads = workers < n ? workers : n;
  if (threads < 2) {
    run_indexed(nullptr, n, fn);
    return;
  }
  WorkerPool pool(threads);
  run_indexed(&pool, n, fn);
}

}  // namespace qz7::qcolumnar
