/*
 * Compresses a private copy of the input on a second thread while the caller does other work.
 * start_early_raw decides whether to try; the constructor then reads the file, trims it to the
 * line limit and starts the task. The task leaves either payload_ or over_ behind, plain members
 * to be read once it has finished.
 */
#include "framework/pipeline/early_raw.h"

#include <sys/stat.h>

#include <cstring>

#include "framework/container/backend.h"
#include "framework/pipeline/memory_plan.h"
#include "framework/support/file_io.h"

namespace qz7::pipeline {

namespace c = qz7::container;

EarlyRaw::EarlyRaw(const RawPassRequest& r, progress::Part* reading)
    : task_([this, backend = r.backend, preset = r.preset](const std::atomic<bool>& cancelled) {
        std::optional<std::string> payload = c::backend_compress_within(input_, backend, preset, limit_, &cancelled);
        over_ = !payload;
        if (payload) payload_ = std::move(*payload);
      }) {
  struct stat st{};
  if (::stat(r.input.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  try {
    progress::Scope reporting(reading);
    InputFile file(r.input);
    if (!file.regular()) return;
    input_ = file.read_rest();
  } catch (const std::exception&) {
    return;  // the codec's encode meets the same file and reports it
  }
  if (r.max_lines) cut_lines(static_cast<uint64_t>(*r.max_lines));
  // input_ must be final here, since the task reads it without a lock. The memory asked for counts
  // that copy beside the encoder's own needs.
  started_ = task_.start(c::encoder_memory(r.backend, r.preset, input_.size()) + input_.size() + THREAD_OVERHEAD);
}

void EarlyRaw::cut_lines(uint64_t n) {
  size_t end = 0;
  // With "a\nbc\nd" and n = 2, end moves to 2, then 5, keeping "a\nbc\n". A last line without a
  // newline is kept whole, and n = 0 keeps nothing.
  for (uint64_t k = 0; k < n && end < input_.size(); ++k) {
    const void* nl = std::memchr(input_.data() + end, '\n', input_.size() - end);
    end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - input_.data()) + 1 : input_.size();
  }
  input_.resize(end);
}

std::unique_ptr<EarlyRaw> start_early_raw(const RawPassRequest& r, progress::Part* raw_pass,
                                          progress::Part* reading) {
  // A negative line limit would become a huge count in the constructor's unsigned cast.
  if (thread_limit() <= 1 || (r.max_lines && *r.max_lines < 0)) return nullptr;
  // The pass reads the whole input: only for an input that compress takes in memory.
  struct stat st{};
  if (::stat(r.input.c_str(), &st) != 0 || !fits_in_memory(r.input, static_cast<uint64_t>(st.st_size), r.backend, r.preset))
    return nullptr;
  progress::Scope reporting(raw_pass);  // the pass's thread reports here
  auto early = std::make_unique<EarlyRaw>(r, reading);
  if (!early->started()) early.reset();
  return early;
}

}  // namespace qz7::pipeline
