/*
 * Keeps one process-wide record of running uploads: a stop flag, a count and their run folders.
 * Each UploadInFlight watches the flag and enters itself in the count; its destructor withdraws
 * both count and folders, then wakes stop_uploads. The mutex guards the count and the folders,
 * while the flag is atomic and read without it.
 */
#include "apps/desktop/upload_runs.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>

namespace qz7::desktop {
namespace {

struct Uploads {
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::condition_variable ended;
  size_t in_flight = 0;
  std::multiset<std::string> folders;
};

// Never destroyed: an upload's thread may outlive the interpreter's end.
Uploads& uploads() {
  static auto* u = new Uploads;
  return *u;
}

}  // namespace

UploadInFlight::UploadInFlight() : called_off_(&uploads().stopping) {
  std::lock_guard<std::mutex> lock(uploads().mu);
  ++uploads().in_flight;
}

UploadInFlight::~UploadInFlight() {
  Uploads& u = uploads();
  {
    std::lock_guard<std::mutex> lock(u.mu);
    // Erasing by iterator removes one entry; erasing by value would drop every equal path.
    for (const std::string& path : folders_) u.folders.erase(u.folders.find(path));
    --u.in_flight;
  }
  u.ended.notify_all();
}

void UploadInFlight::hold_folder(const std::string& path) {
  std::lock_guard<std::mutex> lock(uploads().mu);
  uploads().folders.insert(path);
  folders_.push_back(path);
}

void start_uploads() { uploads().stopping.store(false); }

void stop_uploads(std::chrono::milliseconds patience) {
  Uploads& u = uploads();
  u.stopping.store(true);
  std::unique_lock<std::mutex> lock(u.mu);
  // The wait releases the mutex, which the destructors need. It is held again during the removal
  // below, so no upload can change the set meanwhile.
  u.ended.wait_for(lock, patience, [&] { return u.in_flight == 0; });
  for (const std::string& path : u.folders) {
    std::error_code ec;  // a folder its upload removed meanwhile is no failure
    std::filesystem::remove_all(path, ec);
  }
}

}  // namespace qz7::desktop
