// Frames turned into what a container stores of them (PNG packet, its digest, the
// feature), on worker threads, handed back in the order they came in.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apps/media/frame.h"
#include "framework/support/sha256.h"

namespace qz7::media {

struct EncodedFrame {
  std::string packet;
  Sha256Digest sha{};
  std::string feat;  // 128 raw binary16 bytes
};

// Encodes one frame in the calling thread.
EncodedFrame encode_frame(const FrameView& fr);

// Encodes frames on a pool of threads (none when one processor or one thread is
// asked for: then submit() encodes at once). Results are taken back in submission
// order. The samples of a submitted frame must stay valid until it is taken back or
// the pipeline is destroyed; the destructor waits for the frames in work.
class FramePipeline {
 public:
  // threads 0: one per processor.
  explicit FramePipeline(unsigned threads = 0);
  ~FramePipeline();
  FramePipeline(const FramePipeline&) = delete;
  FramePipeline& operator=(const FramePipeline&) = delete;

  void submit(const FrameView& fr);
  // Frames submitted and not yet taken back.
  size_t pending() const;
  // True when the oldest frame not taken back is done.
  bool front_done() const;
  // The oldest frame not taken back, waiting for it; rethrows the error that
  // encoding it raised. Requires pending() > 0.
  EncodedFrame take_front();
  // How many frames may be in work at once before the caller should take one back.
  size_t window() const { return workers_.empty() ? 1 : 2 * workers_.size(); }

 private:
  struct Job {
    FrameView frame;
    EncodedFrame result;
    std::exception_ptr error;
    bool done = false;
  };
  void work();

  mutable std::mutex mu_;
  std::condition_variable queued_;
  std::condition_variable finished_;
  std::deque<Job> jobs_;   // jobs_[0] is the oldest not taken back
  size_t claimed_ = 0;     // jobs of jobs_ handed to a worker, counted from jobs_[0]
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace qz7::media
