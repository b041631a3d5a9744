// The uploads the desktop is working on, so that its stop reaches them: the work of
// each is called off, and the program waits a while for it to unwind, which removes
// what it made; a run folder in the output folder of an upload that has not ended by
// then is removed by the stop itself. A run folder that a program killed outright
// left is removed by the next start (support/run_scratch.h remove_dead_run_scratch).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "framework/support/interrupt.h"

namespace qz7::desktop {

// While it lives, the calling thread works on an upload: its work is called off
// (CancelScope) once stop_uploads begins, at once when that began already. Made and
// destroyed on the thread of the upload.
class UploadInFlight {
 public:
  UploadInFlight();
  ~UploadInFlight();
  UploadInFlight(const UploadInFlight&) = delete;
  UploadInFlight& operator=(const UploadInFlight&) = delete;

  // A run folder of this upload, which the stop removes should the upload not end in time.
  void hold_folder(const std::string& path);

 private:
  CancelScope called_off_;
  std::vector<std::string> folders_;
};

// Lets uploads run again after stop_uploads: for a program that begins to serve.
void start_uploads();

// Calls off every upload in flight and waits up to patience for them to end; then
// removes, with everything in them, the run folders of those that still go on. Every
// later upload is called off as it begins, until start_uploads. REQUIRES: the interpreter's lock not held
// (the uploads need it to unwind).
void stop_uploads(std::chrono::milliseconds patience);

}  // namespace qz7::desktop
