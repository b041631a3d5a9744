// A small thread pool for block work: threads start lazily, up to a maximum, as work
// arrives; results and failures travel through futures; shutdown waits for the work
// that is running.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/support/threads.h"

namespace qz7::qcolumnar {

class WorkerPool {
 public:
  // REQUIRES: max_threads >= 1.
  explicit WorkerPool(size_t max_threads);
  // Shuts down (waits for queued and running work).
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues fn; a thread is started when none is idle, fewer than max_threads run and
  // claim_thread_room() grants its room; with no thread at all, fn runs here.
  // The future carries fn's exception, if any. Thread-safe. Throws std::logic_error
  // after shutdown.
  std::future<void> submit(std::function<void()> fn);

  // Runs the queued work to its end and joins the threads. Idempotent.
  void shutdown();

  size_t max_threads() const { return max_threads_; }

 private:
  void worker();
  const size_t max_threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<void()>> queue_;
  std::vector<std::thread> threads_;
  std::vector<ThreadRoom> rooms_;  // the room of each thread
  size_t idle_ = 0;
  bool stopping_ = false;
};

// Runs fn(0) .. fn(n - 1) on pool, collects in index order, and rethrows the failure
// of the lowest failing index after every started call has finished; calls not yet
// started when a failure is seen are skipped. With pool null, runs them in order on
// the calling thread (stopping at the first failure). A stop of the caller
// (check_interrupt(), support/interrupt.h, looked for before each call and while the
// pool works) is thrown in place of any failure: the calls on the pool's threads are
// called off at their next check, and those not yet started never start.
void run_indexed(WorkerPool* pool, size_t n, const std::function<void(size_t)>& fn);

// run_indexed on a pool of min(workers, n) threads made for this call, or on the
// calling thread when that is fewer than two threads.
void parallel_for(size_t workers, size_t n, const std::function<void(size_t)>& fn);

}  // namespace qz7::qcolumnar
