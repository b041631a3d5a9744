#include "framework/pipeline/work_ahead.h"

#include <mutex>

#include "framework/container/backend.h"
#include "framework/support/errors.h"
#include "framework/support/threads.h"

namespace qz7::pipeline {

namespace c = qz7::container;

namespace {

// A stream set packed ahead of compress for one candidate domain.
struct PackAhead {
  std::string domain;
  int64_t preset = 0;
  EncodedStreams streams;  // what it packs
  c::PackResult packed;
  std::unique_ptr<Task> task;  // last: stopped before what it reads goes
};
using Packs = std::vector<std::unique_ptr<PackAhead>>;

// The work held ahead. Never destroyed at exit, when no thread may be joined any more
// (callers drop the pass they started).
struct Ahead {
  std::mutex mu;
  RawPassRequest request;          // what the pass was started for
  std::unique_ptr<EarlyRaw> pass;  // guarded by mu, like packs
  Packs packs;
};
Ahead& ahead = *new Ahead;

// Whether two stream sets hold the same names, backends and bytes in the same order.
bool same_entries(const std::vector<c::PackEntry>& a, const std::vector<c::PackEntry>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].name != b[i].name || a[i].backend != b[i].backend || a[i].data != b[i].data) return false;
  return true;
}

Packs take_packs() {
  std::lock_guard<std::mutex> lock(ahead.mu);
  Packs packs = std::move(ahead.packs);
  ahead.packs.clear();
  return packs;
}

}  // namespace

bool start_raw_ahead(const RawPassRequest& request, progress::Part* reading, progress::Part* raw_pass) {
  drop_raw_ahead();
  std::unique_ptr<EarlyRaw> pass = start_early_raw(request, raw_pass, reading);
  if (!pass) return false;
  std::lock_guard<std::mutex> lock(ahead.mu);
  ahead.request = request;
  ahead.pass.swap(pass);
  return true;  // (a pass another thread held meanwhile goes with pass, after the lock)
}

void drop_raw_ahead() {
  std::unique_ptr<EarlyRaw> pass;
  Packs packs;
  {
    std::lock_guard<std::mutex> lock(ahead.mu);
    pass = std::move(ahead.pass);
    packs = std::move(ahead.packs);
    ahead.packs.clear();
  }
}

void call_off_raw_ahead() {
  std::lock_guard<std::mutex> lock(ahead.mu);
  if (ahead.pass) ahead.pass->task().cancel();
  for (const auto& pack : ahead.packs) pack->task->cancel();
}

std::unique_ptr<EarlyRaw> take_raw_ahead(const RawPassRequest& request) {
  std::unique_ptr<EarlyRaw> pass;
  bool same;
  {
    std::lock_guard<std::mutex> lock(ahead.mu);
    pass = std::move(ahead.pass);
    same = ahead.request == request;
  }
  if (!same) pass.reset();
  return pass;
}

bool packs_ahead_wanted(const std::string& input) {
  std::lock_guard<std::mutex> lock(ahead.mu);
  return ahead.pass && !ahead.request.max_lines && ahead.request.input == input;
}

std::optional<int64_t> pack_ahead_backend() {
  std::lock_guard<std::mutex> lock(ahead.mu);
  if (!ahead.pass) return std::nullopt;
  return ahead.request.backend;
}

void offer_pack_ahead(const std::string& domain, EncodedStreams streams) {
  auto pack = std::make_unique<PackAhead>();
  int64_t backend = 0;
  {
    std::lock_guard<std::mutex> lock(ahead.mu);
    if (!ahead.pass) return;
    backend = ahead.request.backend;
    pack->preset = ahead.request.preset;
  }
  pack->domain = domain;
  pack->streams = std::move(streams);
  PackAhead* p = pack.get();
  p->task = std::make_unique<Task>([p](const std::atomic<bool>& cancelled) {
    p->packed = c::pack(
        p->streams.entries, p->preset,
        [&cancelled] {
          if (cancelled.load(std::memory_order_relaxed)) throw Cancelled();
        },
        &cancelled);
  });
  const uint64_t total = p->streams.total();
  if (!p->task->start(c::encoder_memory(backend, p->preset, total) + total + THREAD_OVERHEAD)) return;
  std::lock_guard<std::mutex> lock(ahead.mu);
  if (ahead.pass) ahead.packs.push_back(std::move(pack));
}

void keep_pack_ahead(const std::string& domain) {
  Packs others = take_packs();
  std::lock_guard<std::mutex> lock(ahead.mu);
  for (auto& pack : others)
    if (pack->domain == domain) ahead.packs.push_back(std::move(pack));
}

std::optional<std::string> take_pack_ahead(const std::string& domain, const std::vector<c::PackEntry>& entries,
                                           int64_t preset, Host& host) {
  Packs held = take_packs();
  for (auto& pack : held) {
    if (pack->domain != domain || pack->preset != preset || !same_entries(pack->streams.entries, entries)) continue;
    while (!pack->task->wait_for(std::chrono::milliseconds(50))) host.check_stop();
    try {
      pack->task->finish();
    } catch (const std::exception&) {
      return std::nullopt;  // the pack here meets the same error, or has the memory to itself
    }
    return std::move(pack->packed.body);
  }
  return std::nullopt;
}

}  // namespace qz7::pipeline
