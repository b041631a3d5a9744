#include "embed_codec.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "codecs/embed/lane_transform.h"
#include "codecs/embed/npy_header.h"
#include "framework/support/errors.h"
#include "framework/support/varint.h"
#include "framework/support/xz.h"

namespace qz7::embed {
namespace {

constexpr char kFormat = 1;

// Choosing a transform. The candidates are compared on a sample of the array: the
// whole array up to kTrialBytes, else kTrialWindows windows of that much in all,
// spread over it. All candidates are ranked by the order-0 entropy of their
// planes, which costs next to nothing; the best kShortlist of them are then
// compressed with xz at a fast preset, which also tells which planes xz cannot
// shrink, and compared with the whole file compressed the same way. The ranking
// at preset 1 follows the ranking at the container's presets closely; only the
// ranking matters.
constexpr uint64_t kTrialBytes = 128 << 10;
constexpr uint64_t kTrialWindows = 4;
constexpr size_t kShortlist = 2;
constexpr uint32_t kTrialPreset = 1;
// What one xz stream adds around its payload (headers, index, footer, check).
constexpr uint64_t kXzFraming = 60;
// A plane goes to "stored" when xz saves less than 1/200 of it. A plane whose
// order-0 entropy is near 8 bits a byte is first probed on its first kProbeBytes
// only: a plane of noise costs xz the most time and gives nothing back.
constexpr uint64_t kStoredPermille = 995;
constexpr double kNoiseBits = 7.9;
constexpr size_t kProbeBytes = 16 << 10;
// The transformed streams must beat the whole file by this many bytes and by
// 1/kMarginShare of their size: the trial's sizes are estimates at another preset,
// and each extra stream costs its directory entry.
constexpr uint64_t kMinGain = 64;
constexpr uint64_t kMarginShare = 64;

struct Window {
  uint64_t begin, end;
};

std::vector<Window> trial_windows(uint64_t lanes, unsigned width) {
  if (lanes * width <= kTrialBytes) return {{0, lanes}};
  const uint64_t span = kTrialBytes / kTrialWindows / width;
  std::vector<Window> out;
  for (uint64_t k = 0; k < kTrialWindows; ++k) {
    const uint64_t begin = (lanes - span) / (kTrialWindows - 1) * k;
    out.push_back({begin, begin + span});
  }
  return out;
}

// The candidate transforms: predictors along the innermost memory axes (a lag of
// one lane; one row of the innermost axis; one plane of the two innermost axes)
// and the two-neighbour predictors on adjacent pairs of them.
std::vector<Transform> candidates(const NpyLayout& layout) {
  const uint64_t lanes = layout.lane_count();
  std::vector<uint64_t> strides;
  uint64_t stride = 1;
  for (uint64_t extent : layout.memory_extents) {
    if (extent <= 1) continue;
    if (stride >= lanes || strides.size() == 3) break;
    strides.push_back(stride);
    stride *= extent;
  }
  // Along the two innermost axes every order is tried (smooth signals sampled
  // densely want high orders, noisy ones order 1), along the third the low ones.
  constexpr uint8_t kOrders[] = {kMaxOrder, kMaxOrder, 2};
  std::vector<Transform> out{{Predictor::none, 0, 0, 0}};
  for (size_t a = 0; a < strides.size(); ++a) {
    for (uint8_t order = 1; order <= kOrders[a]; ++order) out.push_back({Predictor::extrapolate, order, strides[a], 0});
    if (a < 2) out.push_back({Predictor::xor_prev, 0, strides[a], 0});
    if (a + 1 < strides.size() && a < 2) {
      out.push_back({Predictor::median, 0, strides[a], strides[a + 1]});
      out.push_back({Predictor::gradient, 0, strides[a], strides[a + 1]});
    }
  }
  return out;
}

// Order-0 entropy of a plane in bits per byte.
double entropy_bits(std::string_view plane) {
  if (plane.empty()) return 0;
  uint64_t counts[256] = {};
  for (unsigned char c : plane) ++counts[c];
  const double n = static_cast<double>(plane.size());
  double bits = 0;
  for (uint64_t c : counts)
    if (c) bits -= static_cast<double>(c) * std::log2(static_cast<double>(c) / n);
  return bits / n;
}

// Bytes an order-0 entropy coder would need for the planes.
double entropy_cost(const std::vector<std::string>& planes) {
  double total = 0;
  for (const std::string& plane : planes) total += entropy_bits(plane) * static_cast<double>(plane.size()) / 8;
  return total;
}

// Whether xz saves less than the stored threshold on data.
bool incompressible(std::string_view data, uint64_t& payload) {
  const uint64_t packed = xz_compress(data, kTrialPreset).size();
  payload = packed > kXzFraming ? packed - kXzFraming : 0;
  return payload * 1000 >= data.size() * kStoredPermille;
}

struct PlaneChoice {
  uint64_t cost = 0;       // estimated bytes of "data" and "stored" together
  uint32_t stored_mask = 0;
};

// Estimates the streams of planes and decides per plane whether xz earns its keep.
PlaneChoice choose_storage(const std::vector<std::string>& planes) {
  PlaneChoice c;
  bool any_compressed = false;
  for (size_t j = 0; j < planes.size(); ++j) {
    const std::string_view plane = planes[j];
    uint64_t payload = 0;
    const bool noisy = plane.size() > kProbeBytes && entropy_bits(plane) >= kNoiseBits;
    if ((noisy && incompressible(plane.substr(0, kProbeBytes), payload)) || incompressible(plane, payload)) {
      c.stored_mask |= uint32_t{1} << j;
      c.cost += plane.size();
    } else {
      any_compressed = true;
      c.cost += payload;
    }
  }
  if (any_compressed) c.cost += kXzFraming;
  return c;
}

// Concatenates the planes of the mask's clear (want_stored false) or set bits,
// most significant first.
std::string join_planes(std::vector<std::string>& planes, uint32_t mask, bool want_stored) {
  size_t total = 0;
  for (size_t j = 0; j < planes.size(); ++j)
    if (((mask >> j) & 1) == want_stored) total += planes[j].size();
  std::string out;
  out.reserve(total);
  for (size_t j = planes.size(); j-- > 0;) {
    if (((mask >> j) & 1) != want_stored) continue;
    out += planes[j];
    std::string().swap(planes[j]);
  }
  return out;
}

EncodeResult keep_whole(std::string_view file) {
  EncodeResult r;
  r.streams.put("raw", std::string(file));
  r.stats["input_bytes"] = static_cast<long long>(file.size());
  r.stats["array_bytes"] = 0;
  r.stats["elements"] = 0;
  r.stats["transformed"] = 0;
  r.stats["stored_bytes"] = 0;
  return r;
}

EncodeResult write_streams(std::string_view file, const NpyLayout& layout, const LaneKeys& keys, const Transform& t,
                           uint32_t stored_mask) {
  const std::string_view preamble = file.substr(0, layout.data_offset);
  std::vector<std::string> planes(keys.width());
  keys.residual_planes(t, 0, keys.size(), planes);
  std::string meta;
  meta.push_back(kFormat);
  put_varint(meta, static_cast<uint64_t>(preamble.size()));
  meta.append(preamble);
  meta.push_back(static_cast<char>(t.predictor));
  meta.push_back(static_cast<char>(t.order));
  put_varint(meta, t.lag);
  put_varint(meta, t.lag2);
  put_varint(meta, uint64_t{stored_mask});

  EncodeResult r;
  r.streams.put("meta", std::move(meta));
  r.streams.put("data", join_planes(planes, stored_mask, false));
  uint64_t stored_bytes = 0;
  if (stored_mask != 0) {
    std::string stored = join_planes(planes, stored_mask, true);
    stored_bytes = stored.size();
    r.streams.put("stored", std::move(stored));
    r.stored_streams.push_back("stored");
  }
  r.stats["input_bytes"] = static_cast<long long>(file.size());
  r.stats["array_bytes"] = static_cast<long long>(file.size() - preamble.size());
  r.stats["elements"] = static_cast<long long>(layout.elements);
  r.stats["transformed"] = 1;
  r.stats["stored_bytes"] = static_cast<long long>(stored_bytes);
  return r;
}

[[noreturn]] void corrupt(const std::string& why) { throw ValueError("corrupt embed streams: " + why); }

}  // namespace

EncodeResult encode(std::string_view file) {
  const auto layout = parse_npy(file);
  if (!layout || layout->lane_count() == 0) return keep_whole(file);
  const std::string_view preamble = file.substr(0, layout->data_offset);
  const std::string_view array = file.substr(layout->data_offset);
  const LaneKeys keys(array, *layout);
  const unsigned width = keys.width();
  const auto windows = trial_windows(keys.size(), width);

  // The whole file as one stream, on the same sample.
  std::string plain_sample(preamble);
  for (const Window& w : windows) plain_sample.append(array.substr(w.begin * width, (w.end - w.begin) * width));
  const uint64_t plain_cost = xz_compress(plain_sample, kTrialPreset).size();
  const uint64_t meta_cost = xz_compress(preamble, kTrialPreset).size() + 8;

  const std::vector<Transform> all = candidates(*layout);
  std::vector<std::pair<double, size_t>> ranked;
  for (size_t c = 0; c < all.size(); ++c) {
    std::vector<std::string> planes(width);
    for (const Window& w : windows) keys.residual_planes(all[c], w.begin, w.end, planes);
    ranked.emplace_back(entropy_cost(planes), c);
  }
  std::stable_sort(ranked.begin(), ranked.end());
  std::vector<size_t> shortlist;
  for (size_t r = 0; r < ranked.size() && r < kShortlist; ++r) shortlist.push_back(ranked[r].second);

  Transform best;
  PlaneChoice best_choice;
  bool have_best = false;
  for (size_t c : shortlist) {
    std::vector<std::string> planes(width);
    for (const Window& w : windows) keys.residual_planes(all[c], w.begin, w.end, planes);
    const PlaneChoice choice = choose_storage(planes);
    if (!have_best || choice.cost < best_choice.cost) {
      best = all[c];
      best_choice = choice;
      have_best = true;
    }
  }
  const uint64_t structured_cost = meta_cost + best_choice.cost;
  if (structured_cost + structured_cost / kMarginShare + kMinGain >= plain_cost) return keep_whole(file);

  return write_streams(file, *layout, keys, best, best_choice.stored_mask);
}

EncodeResult encode_with(std::string_view file, const Transform& t, uint32_t stored_mask) {
  const auto layout = parse_npy(file);
  if (!layout) throw ValueError("not a recognised array file");
  if (!t.valid_for(layout->lane_count()) || stored_mask >= (uint32_t{1} << layout->lane_bytes))
    throw ValueError("transform does not suit the array");
  const LaneKeys keys(file.substr(layout->data_offset), *layout);
  return write_streams(file, *layout, keys, t, stored_mask);
}

std::string decode(const std::vector<std::pair<std::string, std::string_view>>& streams, uint64_t max_output) {
  const std::string_view *raw = nullptr, *meta = nullptr, *data = nullptr, *stored = nullptr;
  for (const auto& [name, bytes] : streams) {
    const std::string_view** slot = name == "raw"      ? &raw
                                    : name == "meta"   ? &meta
                                    : name == "data"   ? &data
                                    : name == "stored" ? &stored
                                                       : nullptr;
    if (slot == nullptr) corrupt("unexpected stream '" + name + "'");
    if (*slot != nullptr) corrupt("stream '" + name + "' given twice");
    *slot = &bytes;
  }
  if (raw != nullptr) {
    if (meta || data || stored) corrupt("a kept-whole file has no other streams");
    if (raw->size() > max_output) throw ValueError("embed output exceeds the limit");
    return std::string(*raw);
  }
  if (meta == nullptr || data == nullptr) corrupt("missing stream");

  const std::string_view m = *meta;
  size_t pos = 0;
  if (m.empty() || m[0] != kFormat) corrupt("unknown format");
  pos = 1;
  const uint64_t preamble_len = read_varint(m, pos);
  if (preamble_len > m.size() - pos) corrupt("truncated header");
  const std::string_view preamble = m.substr(pos, preamble_len);
  pos += preamble_len;
  if (pos >= m.size()) corrupt("truncated meta");
  const auto predictor = static_cast<uint8_t>(m[pos++]);
  if (predictor >= kPredictorCount) corrupt("unknown predictor");
  Transform t;
  t.predictor = static_cast<Predictor>(predictor);
  if (pos >= m.size()) corrupt("truncated meta");
  t.order = static_cast<uint8_t>(m[pos++]);
  t.lag = read_varint(m, pos);
  t.lag2 = read_varint(m, pos);
  const uint64_t mask = read_varint(m, pos);
  if (pos != m.size()) corrupt("trailing meta bytes");
  if ((mask != 0) != (stored != nullptr)) corrupt("stored planes do not match the mask");

  const std::string_view stored_bytes = stored ? *stored : std::string_view();
  const uint64_t array_bytes = data->size() + stored_bytes.size();
  const auto layout = parse_npy_preamble(preamble, array_bytes);
  if (!layout) corrupt("header does not describe the array streams");
  const unsigned width = layout->lane_bytes;
  if (mask >= (uint64_t{1} << width)) corrupt("plane mask out of range");
  const uint64_t lanes = layout->lane_count();
  const uint64_t stored_planes = static_cast<uint64_t>(std::popcount(mask));
  if (stored_bytes.size() != lanes * stored_planes) corrupt("plane sizes do not match the header");
  if (!t.valid_for(lanes)) corrupt("bad predictor order or lags");
  if (preamble.size() + array_bytes > max_output) throw ValueError("embed output exceeds the limit");

  std::vector<std::string_view> planes(width);
  size_t data_at = 0, stored_at = 0;
  for (unsigned j = width; j-- > 0;) {
    if ((mask >> j) & 1) {
      planes[j] = stored_bytes.substr(stored_at, lanes);
      stored_at += lanes;
    } else {
      planes[j] = data->substr(data_at, lanes);
      data_at += lanes;
    }
  }
  std::string out;
  out.resize(preamble.size() + array_bytes);
  out.replace(0, preamble.size(), preamble);
  rebuild_array(planes, t, *layout, out.data() + preamble.size());
  return out;
}

}  // namespace qz7::embed
