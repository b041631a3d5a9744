/*
 * Encodes frames into packet, digest and feature, on worker threads or, with a single thread,
 * inside submit. Jobs queue in the order submitted, and claimed_ divides them: those before it are
 * begun or done, the rest wait for a worker. Results leave from the front only, so they keep that
 * order whichever worker finishes first. Workers encode without holding mu_.
 */
#include "frame_pipeline.h"

#include "apps/media/feature.h"
#include "apps/media/png_encoder.h"

namespace qz7::media {

EncodedFrame encode_frame(const FrameView& fr) {
  EncodedFrame out;
  out.packet = png_encode(fr);
  out.sha = sha256(out.packet);
  out.feat = frame_feature(fr);
  return out;
}

FramePipeline::FramePipeline(unsigned threads) {
  // hardware_concurrency may return 0, hence the minimum of 1.
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  if (threads > 1) {
    workers_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
  }
}

FramePipeline::~FramePipeline() {
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
  }
  queued_.notify_all();
  for (std::thread& t : workers_) t.join();
}

void FramePipeline::submit(const FrameView& fr) {
  if (workers_.empty()) {
    Job job{fr, {}, nullptr, true};
    try {
      job.result = encode_frame(fr);
    } catch (...) {
      // Kept for take_front to rethrow, as a worker's error is.
      job.error = std::current_exception();
    }
    jobs_.push_back(std::move(job));
    ++claimed_;
    return;
  }
  {
    std::unique_lock lock(mu_);
    // The view does not own its samples, so they must stay valid until the job is done.
    jobs_.push_back(Job{fr, {}, nullptr, false});
  }
  queued_.notify_one();
}

size_t FramePipeline::pending() const {
  std::unique_lock lock(mu_);
  return jobs_.size();
}

bool FramePipeline::front_done() const {
  std::unique_lock lock(mu_);
  return !jobs_.empty() && jobs_.front().done;
}

EncodedFrame FramePipeline::take_front() {
  std::unique_lock lock(mu_);
  // Needs a pending job: an empty queue has no front to look at.
  finished_.wait(lock, [this] { return jobs_.front().done; });
  Job job = std::move(jobs_.front());
  jobs_.pop_front();
  // Removing the front shifts the indexes down: with three jobs and two claimed, the unclaimed one
  // moves from index 2 to 1.
  --claimed_;
  lock.unlock();
  if (job.error) std::rethrow_exception(job.error);
  return std::move(job.result);
}

void FramePipeline::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    // Frames in work are finished before the thread ends (their owner waits for
    // them); frames not yet begun are dropped when the pipeline stops.
    queued_.wait(lock, [this] { return stopping_ || claimed_ < jobs_.size(); });
    if (stopping_) return;
    Job& job = jobs_[claimed_++];  // stays put: only done jobs leave the front
    lock.unlock();
    EncodedFrame result;
    std::exception_ptr error;
    try {
      result = encode_frame(job.frame);
    } catch (...) {
      // An exception leaving a thread would end the program.
      error = std::current_exception();
    }
    lock.lock();
    job.result = std::move(result);
    job.error = error;
    job.done = true;
    finished_.notify_all();
  }
}

}  // namespace qz7::media
