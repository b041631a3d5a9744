// The RAW pass of compress: the whole input through the backend, without a codec, run
// on a thread of its own beside the codec's encode, the pack and the gate, on a copy of
// the input it reads itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/support/progress.h"
#include "framework/support/threads.h"

namespace qz7::pipeline {

// What a RAW pass compresses: the file at input, or its first max_lines lines, through
// backend at preset.
struct RawPassRequest {
  std::string input;
  std::optional<int64_t> max_lines;
  int64_t backend = 0, preset = 9;
  bool operator==(const RawPassRequest&) const = default;
};

// A RAW pass under way. The copy it compresses is the whole file, or its first
// max_lines lines: what the codec's encode gives as the original bytes in every
// ordinary case. A caller uses the payload only when the copy equals those bytes
// (same_input), so the container never depends on the pass. An xz pass gives up once
// its payload passes limit() (lowered when only a payload below a size matters).
// Destroying it calls the pass off and waits for its thread.
class EarlyRaw {
 public:
  // Reads the input (reporting its bytes to reading) and starts the pass on a thread of
  // its own, which reports to the calling thread's current part. started() is false
  // when the input is no regular file that can be read or no encoder slot is granted.
  EarlyRaw(const RawPassRequest& request, progress::Part* reading);

  bool started() const { return started_; }
  bool same_input(std::string_view original) const { return original == input_; }
  Task& task() { return task_; }
  std::atomic<uint64_t>& limit() { return limit_; }
  // After the task: the pass gave up past limit().
  bool over() const { return over_; }
  std::string take_payload() { return std::move(payload_); }

 private:
  void cut_lines(uint64_t n);

  std::string input_, payload_;
  bool started_ = false, over_ = false;
  std::atomic<uint64_t> limit_{UINT64_MAX};
  Task task_;  // last: destroyed (called off and joined) before the bytes it reads
};

// The RAW pass of request, started when threads, the request and memory allow (a line
// limit that is no negative number, an input that compress takes in memory), its
// progress reported to raw_pass and its read's to reading; else nullptr.
std::unique_ptr<EarlyRaw> start_early_raw(const RawPassRequest& request, progress::Part* raw_pass,
                                          progress::Part* reading = nullptr);

}  // namespace qz7::pipeline
