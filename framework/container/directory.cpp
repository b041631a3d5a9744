#include "directory.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "framework/container/backend.h"
#include "framework/support/interrupt.h"
#include "framework/support/progress.h"
#include "framework/support/threads.h"
#include "framework/support/utf8.h"
#include "framework/support/varint.h"

namespace qz7::container {
namespace {

// Streams below this size are never worth a thread of their own.
constexpr uint64_t kParallelMinStream = 256 * 1024;

// QZ7_ENCODE_WORKERS (1 to 64), else the cores up to 8: the streams one pack
// compresses at once, before the thread and memory bounds.
unsigned encode_workers() {
  static const unsigned n = [] {
    if (const char* v = std::getenv("QZ7_ENCODE_WORKERS")) {
      char* end = nullptr;
      const long w = std::strtol(v, &end, 10);
      if (end != v && w >= 1) return static_cast<unsigned>(w > 64 ? 64 : w);
    }
    const unsigned hw = std::thread::hardware_concurrency();
    const unsigned cpus = hw ? hw : 2;
    return cpus < 8 ? cpus : 8u;
  }();
  return n;
}

// Reads a varint whose value must be compared, not used, beyond 64 bits.
u128 read_len(std::string_view blob, size_t& pos) { return directory_varint(blob, pos); }

bool is_bad_alloc(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

PackResult pack(const std::vector<PackEntry>& entries, int64_t preset, const std::function<void()>& between,
                const std::atomic<bool>* cancel) {
  const size_t n = entries.size();
  std::vector<std::string> payloads(n);
  std::vector<std::exception_ptr> errors(n);
  // Each thread keeps one xz encoder for all the entries it compresses.
  auto compress_one = [&](size_t i, XzEncoder& xz) {
    try {
      const auto& e = entries[i];
      payloads[i] = backend_compress(e.data, e.backend, preset, cancel, &xz);
    } catch (...) {
      errors[i] = std::current_exception();
    }
  };
  // Compresses the entries in order, stopping at the first failure as a serial pack does.
  auto serial = [&](auto&& wanted) {
    XzEncoder xz;
    for (size_t i = 0; i < n; ++i) {
      if (!wanted(i)) continue;
      compress_one(i, xz);
      if (errors[i]) break;
      if (entries[i].backend < 0 || entries[i].backend > 255) break;
      if (between) between();
    }
  };
  // Workers beside this thread: one per further large stream, each granted a slot
  // for its encoder, the payload it writes and its thread.
  unsigned big = 0;
  uint64_t per_encoder = 0;
  for (const auto& e : entries) {
    if (e.backend == B_STORED || e.data.size() < kParallelMinStream) continue;
    ++big;
    per_encoder = std::max(per_encoder, encoder_memory(e.backend, preset, e.data.size()) + e.data.size());
  }
  std::vector<EncoderSlot> slots;
  const unsigned wanted = std::min(big, encode_workers());
  for (unsigned t = 1; t < wanted; ++t) {
    EncoderSlot slot = claim_encoder_thread(per_encoder + THREAD_OVERHEAD);
    if (!slot) break;
    slots.push_back(std::move(slot));
  }
  if (slots.empty()) {
    serial([](size_t) { return true; });
  } else {
    // Largest streams first, so the longest compressions start early.
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return entries[a].data.size() > entries[b].data.size(); });
    std::atomic<size_t> next{0};
    // Raised once between() throws: the workers' compressions end at their next check.
    std::atomic<bool> halted{false};
    std::atomic<size_t> running{0};  // workers not yet done
    progress::Part* part = progress::current();  // the workers report where the caller does
    auto run = [&] {
      const CancelScope called_off(&halted);
      progress::Scope reporting(part);
      XzEncoder xz;
      for (size_t k; (k = next.fetch_add(1)) < n;) compress_one(order[k], xz);
      running.fetch_sub(1);
    };
    std::exception_ptr stopped;  // what between() threw: no new stream is started
    auto check_between = [&] {
      if (!between || stopped) return;
      try {
        between();
      } catch (...) {
        stopped = std::current_exception();
        next.store(n);
        halted.store(true);
      }
    };
    // A stop that this thread's own compression meets (check_interrupt) ends the pack at
    // once, as one between() throws does: no further stream starts, the workers'
    // compressions end at their next check, and the stop is what the pack throws.
    std::atomic<bool> stop_met{false};
    const StopRelay call_off([&] {
      stop_met.store(true);
      next.store(n);
      halted.store(true);
    });
    std::vector<std::thread> pool;
    pool.reserve(slots.size());
    try {
      for (size_t t = 0; t < slots.size(); ++t) {
        running.fetch_add(1);
        try {
          pool.emplace_back(run);
        } catch (...) {
          running.fetch_sub(1);
          throw;
        }
      }
    } catch (const std::system_error&) {
      // No thread to spare: the threads already started and this one share the work.
    }
    {
      XzEncoder xz;  // gone before a retry below needs the memory
      for (size_t k; !stopped && (k = next.fetch_add(1)) < n;) {
        compress_one(order[k], xz);
        if (stop_met.load() && errors[order[k]]) stopped = errors[order[k]];
        check_between();
      }
    }
    // The streams still on the workers: between() keeps being asked while they run.
    while (between && !stopped && running.load() > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      check_between();
    }
    for (auto& t : pool) t.join();
    slots.clear();
    if (stopped) std::rethrow_exception(stopped);
    // The memory estimate can be wrong (other threads, other processes): what ran out
    // of memory beside other encoders gets one more try on its own.
    std::vector<bool> retry(n);
    bool any = false;
    for (size_t i = 0; i < n; ++i) {
      if (errors[i] && is_bad_alloc(errors[i])) retry[i] = any = true, errors[i] = nullptr;
    }
    if (any) serial([&](size_t i) { return static_cast<bool>(retry[i]); });
  }
  PackResult r;
  size_t total = 16;
  for (const auto& p : payloads) total += p.size() + 24;
  r.body.reserve(total);
  put_varint(r.body, static_cast<uint64_t>(n));
  r.sizes.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const auto& e = entries[i];
    if (errors[i]) std::rethrow_exception(errors[i]);
    if (e.backend < 0 || e.backend > 255) throw ValueError("byte must be in range(0, 256)");
    r.sizes.emplace_back(e.data.size(), payloads[i].size());
    put_varint(r.body, static_cast<uint64_t>(e.name.size()));
    r.body.append(e.name);
    r.body.push_back(static_cast<char>(e.backend));
    put_varint(r.body, static_cast<uint64_t>(payloads[i].size()));
    r.body.append(payloads[i]);
    std::string().swap(payloads[i]);
  }
  return r;
}

namespace {

// Walks the directory at pos of blob, checking each header as unpack_each documents,
// and hands every entry's name, backend byte and payload to visit in order.
// Returns where the directory ends.
template <class Visit>
size_t walk_directory(std::string_view blob, size_t pos, Visit&& visit) {
  const u128 size = blob.size();
  const u128 count = read_len(blob, pos);
  if (count > size) throw directory_error("stream count exceeds input size");
  for (u128 k = 0; k < count; ++k) {
    const u128 name_len = read_len(blob, pos);
    if (u128(pos) + name_len > size) throw directory_error("stream name out of range");
    const std::string_view name = blob.substr(pos, static_cast<size_t>(name_len));
    if (!valid_utf8(name)) throw StreamNameError(std::string(name));
    pos += name.size();
    if (pos >= blob.size()) throw directory_error("truncated stream header");
    const int backend = static_cast<uint8_t>(blob[pos++]);
    const u128 body_len = read_len(blob, pos);
    if (u128(pos) + body_len > size) throw directory_error("stream body out of range");
    const std::string_view payload = blob.substr(pos, static_cast<size_t>(body_len));
    pos += payload.size();
    visit(name, backend, payload);
  }
  return pos;
}

}  // namespace

void unpack_each(std::string_view blob, size_t pos, uint64_t ceiling, const UnpackSink& sink) {
  uint64_t decoded = 0;  // bytes the xz and zstd payloads have produced so far
  walk_directory(blob, pos, [&](std::string_view name, int backend, std::string_view payload) {
    // Stored payloads are bytes already present; only what the decoders produce
    // counts against the one ceiling of the whole directory.
    std::string data = decode_stream(payload, backend, ceiling - decoded, name);
    if (backend != B_STORED) decoded += data.size();
    sink(name, std::move(data));
  });
}

bool stores_unchecked(std::string_view blob, size_t pos) {
  bool any = false, empty = true;
  walk_directory(blob, pos, [&](std::string_view, int backend, std::string_view) {
    any = any || backend == B_STORED;
    empty = false;
  });
  return any || empty;
}

std::vector<StreamRef> directory_refs(std::string_view blob, size_t pos, uint64_t& end) {
  std::vector<StreamRef> refs;
  end = walk_directory(blob, pos, [&](std::string_view name, int backend, std::string_view payload) {
    refs.push_back({std::string(name), backend, static_cast<uint64_t>(payload.data() - blob.data()), payload.size()});
  });
  return refs;
}

StreamSet unpack(std::string_view blob, size_t pos, uint64_t ceiling) {
  StreamSet out;
  // Place of each name in out: a directory may hold as many entries as it has
  // bytes, so a linear search per entry would be quadratic.
  std::unordered_map<std::string, size_t> place;
  unpack_each(blob, pos, ceiling, [&](std::string_view name, std::string&& data) {
    const auto [it, fresh] = place.try_emplace(std::string(name), out.items.size());
    if (fresh) {
      out.items.emplace_back(std::string(name), std::move(data));
    } else {
      out.items[it->second].second = std::move(data);
    }
  });
  return out;
}

}  // namespace qz7::container
