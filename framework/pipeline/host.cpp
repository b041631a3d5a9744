/*
 * Lets a stop request break into long loops, waits and file commits by way of the host's throwing
 * check, and keeps a writer from replacing its destination before that check has passed.
 */
#include "framework/pipeline/host.h"

#include "framework/container/format.h"

namespace qz7::pipeline {

void StopPoll::operator()() {
  const auto now = std::chrono::steady_clock::now();
  if (now < next_) return;
  // Counted from now, not from the missed deadline, so a slow piece is not followed by a burst of
  // checks.
  next_ = now + std::chrono::milliseconds(100);
  host_.check_stop();
}

void finish_task(Task& task, Host& host) {
  while (!task.wait_for(std::chrono::milliseconds(50))) host.check_stop();
  task.finish();
}

void commit(AtomicFile& file, Host& host) {
  file.sync();
  host.check_stop();
  file.commit();
}

void commit_if(bool match, AtomicFile& file, Host& host) {
  if (match)
    commit(file, host);
  else
    file.discard();
}

void refuse_same_file(const std::string& input, const std::string& output, const std::string& output_text) {
  // The paths decide; output_text only words the error.
  if (same_file(input, output)) throw container::ContainerError(output_over_input(output_text));
}

}  // namespace qz7::pipeline
