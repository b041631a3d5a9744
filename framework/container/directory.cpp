#include "directory.h"

#include <lzma.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_estimateCCtxSize
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "framework/container/backend.h"
#include "framework/support/utf8.h"
#include "framework/support/varint.h"

namespace qz7::container {
namespace {

// Streams below this size are never worth a thread of their own.
constexpr uint64_t kParallelMinStream = 256 * 1024;
// Encoder memory that concurrent compressions may claim together.
constexpr uint64_t kEncoderMemoryBudget = uint64_t{2} << 30;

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

uint64_t encoder_memory(int64_t backend, int64_t preset) {
  if (backend == B_STORED) return 0;
  if (backend == B_ZSTD) return ZSTD_estimateCCtxSize(zstd_level(preset));
  if (preset < 0 || preset > UINT32_MAX) return 0;
  const uint64_t m = lzma_easy_encoder_memusage(static_cast<uint32_t>(preset));
  return m == UINT64_MAX ? 0 : m;
}

// Reads a varint whose value must be compared, not used, beyond 64 bits.
u128 read_len(std::string_view blob, size_t& pos) { return read_varint128(blob, pos); }

}  // namespace

unsigned pack_workers(const std::vector<PackEntry>& entries, int64_t preset) {
  unsigned big = 0;
  uint64_t mem = 0;
  for (const auto& e : entries) {
    if (e.backend == B_STORED || e.data.size() < kParallelMinStream) continue;
    ++big;
    mem = std::max(mem, encoder_memory(e.backend, preset));
  }
  if (big < 2) return 1;
  unsigned n = std::min(big, encode_workers());
  if (mem > 0) n = static_cast<unsigned>(std::min<uint64_t>(n, std::max<uint64_t>(1, kEncoderMemoryBudget / mem)));
  return n;
}

PackResult pack(const std::vector<PackEntry>& entries, int64_t preset) {
  const size_t n = entries.size();
  std::vector<std::string> payloads(n);
  std::vector<std::exception_ptr> errors(n);
  auto compress_one = [&](size_t i) {
    try {
      const auto& e = entries[i];
      payloads[i] = backend_compress(e.data, e.backend, preset);
    } catch (...) {
      errors[i] = std::current_exception();
    }
  };
  const unsigned workers = pack_workers(entries, preset);
  if (workers <= 1) {
    for (size_t i = 0; i < n; ++i) {
      compress_one(i);
      if (errors[i]) break;  // a serial pack stops at the first failure
      if (entries[i].backend < 0 || entries[i].backend > 255) break;
    }
  } else {
    // Largest streams first, so the longest compressions start early.
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return entries[a].data.size() > entries[b].data.size(); });
    std::atomic<size_t> next{0};
    auto run = [&] {
      for (size_t k; (k = next.fetch_add(1)) < n;) compress_one(order[k]);
    };
    std::vector<std::thread> pool;
    pool.reserve(workers);
    try {
      for (unsigned t = 1; t < workers; ++t) pool.emplace_back(run);
    } catch (const std::system_error&) {
      // No thread to spare: the threads already started and this one share the work.
    }
    run();
    for (auto& t : pool) t.join();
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

void unpack_each(std::string_view blob, size_t pos, uint64_t ceiling, const UnpackSink& sink) {
  const u128 size = blob.size();
  const u128 count = read_len(blob, pos);
  if (count > size) throw ContainerError("stream count exceeds input size");
  uint64_t decoded = 0;  // bytes the xz and zstd payloads have produced so far
  for (u128 k = 0; k < count; ++k) {
    const u128 name_len = read_len(blob, pos);
    if (u128(pos) + name_len > size) throw ContainerError("stream name out of range");
    const std::string_view name = blob.substr(pos, static_cast<size_t>(name_len));
    if (!valid_utf8(name)) throw StreamNameError(std::string(name));
    pos += name.size();
    if (pos >= blob.size()) throw ContainerError("truncated stream header");
    const int backend = static_cast<uint8_t>(blob[pos++]);
    const u128 body_len = read_len(blob, pos);
    if (u128(pos) + body_len > size) throw ContainerError("stream body out of range");
    const std::string_view payload = blob.substr(pos, static_cast<size_t>(body_len));
    pos += payload.size();
    // Stored payloads are bytes already present; only what the decoders produce
    // counts against the one ceiling of the whole directory.
    std::string data = backend_decompress(payload, backend, ceiling - decoded);
    if (backend != B_STORED) decoded += data.size();
    sink(name, std::move(data));
  }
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
