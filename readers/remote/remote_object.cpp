#include "readers/remote/remote_object.h"

#include <algorithm>
#include <limits>

#include "framework/container/backend.h"
#include "framework/container/directory.h"
#include "framework/container/directory_check.h"
#include "framework/container/integrity.h"
#include "framework/container/format.h"
#include "framework/inspect/url_text.h"
#include "framework/pushdown/predicates.h"
#include "framework/support/utf8.h"
#include "framework/support/varint.h"
#include "readers/common/checks.h"

namespace qz7::readers {

namespace {

using container::ContainerError;

constexpr u128 kMaxPosition = u128{1} << 63;
constexpr u128 kMaxStreams = 64;

// The total of a Content-Range value: the text after its last "/" as int() reads it.
std::optional<i128> content_range_total(std::string_view value) {
  const size_t slash = value.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::optional<pushdown::Num> n = pushdown::parse_int_cell(value.substr(slash + 1));
  if (!n) return std::nullopt;
  if (n->kind == pushdown::Num::Kind::small) return n->i;
  // Beyond 127 bits: no buffer ever reaches it, so the largest value stands for it.
  return n->negative ? std::numeric_limits<i128>::min() : std::numeric_limits<i128>::max();
}

// The header bytes of the walk: a run of the object from start.
struct HeaderBuffer {
  u128 start = 0;
  std::string data;
  u128 end() const { return start + data.size(); }
  // The bytes from absolute position pos on. REQUIRES start <= pos <= end().
  std::string_view from(u128 pos) const { return std::string_view(data).substr(static_cast<size_t>(pos - start)); }
};

}  // namespace

RemoteObject::RemoteObject(std::string url, uint64_t max_stream_bytes, std::chrono::milliseconds idle_timeout)
    : url_(std::move(url)),
      shown_(inspect::shown_url(url_)),
      max_stream_bytes_(max_stream_bytes),
      idle_timeout_(idle_timeout) {
  check_url(url_);
}

std::optional<i128> RemoteObject::file_size() const {
  std::lock_guard<std::mutex> lock(size_mu_);
  return file_size_;
}

void RemoteObject::note_reply(const RangeReply& reply) {
  std::optional<i128> total;
  if (!reply.partial) {
    total = static_cast<i128>(reply.body.size());
  } else {
    total = content_range_total(reply.content_range);
  }
  if (total) {
    std::lock_guard<std::mutex> lock(size_mu_);
    file_size_ = total;
  }
  bytes_.fetch_add(reply.body.size());
  requests_.fetch_add(1);
}

RemoteObject::Fetched RemoteObject::fetch(const HeaderList& headers, u128 start, u128 length) {
  if (length == 0) throw ValueError("a range holds at least one byte");
  if (start >= kMaxPosition || length > kMaxPosition - start) throw ContainerError("truncated container");
  RangeLimits limits;
  limits.whole_max = max_stream_bytes_;
  limits.idle_timeout = idle_timeout_;
  RangeReply reply = range_get(url_, headers, static_cast<uint64_t>(start), static_cast<uint64_t>(start + length - 1),
                               limits);
  note_reply(reply);
  return {std::move(reply.body), !reply.partial};
}

std::string RemoteObject::fetch_block(const HeaderList& headers, u128 start, u128 length) {
  if (length == 0) return {};
  if (start >= kMaxPosition || length > kMaxPosition - start)
    throw ContainerError(shown_ + ": block range beyond the end of any object");
  RangeLimits limits;
  limits.require_partial = true;
  limits.idle_timeout = idle_timeout_;
  RangeReply reply = range_get(url_, headers, static_cast<uint64_t>(start), static_cast<uint64_t>(start + length - 1),
                               limits);
  note_reply(reply);
  if (reply.body.size() != length)
    throw ContainerError(shown_ + ": block read returned " + std::to_string(reply.body.size()) +
                         " bytes for a range of " + std::to_string(static_cast<uint64_t>(length)));
  return std::move(reply.body);
}

RemoteDirectory RemoteObject::parse_header(const HeaderList& headers, std::string buf, uint64_t chunk,
                                           uint64_t backend_ceiling) {
  HeaderBuffer b;
  b.data = std::move(buf);
  // Where the object ends, once a reply shorter than asked has shown it: a first
  // fetch shorter than chunk, or a later one.
  std::optional<u128> seen_end;
  if (b.data.size() < chunk) seen_end = b.data.size();

  // Makes the buffer reach absolute position n.
  auto ensure = [&](u128 n) {
    while (b.end() < n) {
      const std::optional<i128> size = file_size();
      if (size && static_cast<i128>(b.end()) >= *size) throw ContainerError("truncated container");
      if (n > kMaxPosition) throw ContainerError("truncated container");
      Fetched got = fetch(headers, b.end(), std::max<u128>(n - b.end(), chunk));
      if (got.whole) {
        // The whole object, whatever was asked; its length is now the known size.
        b.start = 0;
        b.data = std::move(got.data);
        continue;
      }
      if (got.data.empty()) throw ContainerError("truncated container");
      if (got.data.size() < std::max<u128>(n - b.end(), chunk)) seen_end = b.end() + got.data.size();
      b.data += got.data;
    }
  };
  auto varint_at = [&](u128& pos) {
    const std::string_view rest = b.from(pos);
    size_t at = 0;
    const u128 v = read_varint128(rest, at);
    pos += at;
    return v;
  };
  // The small streams together: what the directory declares, and what they decode to.
  const u128 cap = max_stream_bytes_;
  u128 declared = 0;
  uint64_t decoded = 0;
  auto declare = [&](u128 n) {
    if (n > cap - declared)
      throw ContainerError("small streams exceed max_stream_bytes (" + std::to_string(max_stream_bytes_) + ")");
    declared += n;
  };

  u128 pos = 5;
  ensure(pos + 10);
  const u128 nstreams = varint_at(pos);
  if (nstreams > kMaxStreams) throw ContainerError("bad stream count");

  RemoteDirectory out;
  const int codec_id = static_cast<uint8_t>(b.from(4)[0]);
  std::vector<container::StreamRef> refs;  // what the directory's checksum covers
  std::optional<uint64_t> blocks_abs;
  u128 blocks_end = 0;  // the first byte after the blocks payload
  // Once the object's size is known, the blocks payload must lie inside it, as the
  // seek reader requires of a file.
  auto check_blocks = [&] {
    const std::optional<i128> size = file_size();
    if (blocks_abs && size && *size >= 0 && blocks_end > static_cast<u128>(*size))
      throw container::directory_error("stream body out of range");
  };
  for (u128 i = 0; i < nstreams; ++i) {
    ensure(pos + 20);
    const u128 nl = varint_at(pos);
    declare(nl);
    ensure(pos + nl + 11);
    std::string name(b.from(pos).substr(0, static_cast<size_t>(nl)));
    if (!valid_utf8(name)) throw container::StreamNameError(std::move(name));
    pos += nl;
    const int backend = static_cast<uint8_t>(b.from(pos)[0]);
    pos += 1;
    const u128 cl = varint_at(pos);
    refs.push_back({name, backend, static_cast<uint64_t>(pos), static_cast<uint64_t>(cl)});
    if (name == "blocks") {
      // Never fetched: blocks are read one by one, at this offset plus theirs.
      blocks_abs = static_cast<uint64_t>(pos);
      pos += cl;
      blocks_end = pos;
      check_blocks();
      if (pos >= b.end()) {
        b.start = pos;
        b.data.clear();
      }
      continue;
    }
    declare(cl);
    ensure(pos + cl);
    // Refused before the records are decoded whole when a reader could not hold them.
    if (name == "verbatim")
      check_verbatim_room(refs.back(), b.from(pos).substr(0, static_cast<size_t>(cl)), shown_url());
    const uint64_t ceiling = std::min<uint64_t>(backend_ceiling, max_stream_bytes_ - decoded);
    std::string data = container::decode_stream(b.from(pos).substr(0, static_cast<size_t>(cl)), backend, ceiling, name);
    if (data.size() > max_stream_bytes_ - decoded) declare(cap + 1);  // a stored payload past what is left
    decoded += data.size();
    pos += cl;
    bool replaced = false;
    for (auto& [k, v] : out.streams) {
      if (k == name) {
        v = std::move(data);
        replaced = true;
        break;
      }
    }
    if (!replaced) out.streams.emplace_back(std::move(name), std::move(data));
  }
  auto has = [&](std::string_view name) {
    return std::any_of(out.streams.begin(), out.streams.end(), [&](const auto& s) { return s.first == name; });
  };
  if (!blocks_abs || !has("meta") || !has("index"))
    throw ContainerError("not a queryable container (missing meta/index/blocks)");
  check_blocks();
  out.blocks_abs = *blocks_abs;
  // The bytes after the directory: its checksum record and the integrity trailer, or
  // either, or none (an archive written before the record).
  const u128 dir_end = pos;
  constexpr uint64_t kTail = container::DIRCHECK_LEN + container::INTEG_LEN;
  std::optional<i128> size = file_size();
  std::string tail;
  if (!size && seen_end) size = static_cast<i128>(*seen_end);
  if (size && b.start <= dir_end && static_cast<i128>(b.end()) >= *size) {
    tail = std::string(b.from(dir_end).substr(0, kTail + 1));
  } else {
    Fetched got = fetch(headers, dir_end, kTail + 1);
    tail = got.whole ? got.data.substr(std::min<size_t>(got.data.size(), static_cast<size_t>(dir_end)), kTail + 1)
                     : std::move(got.data);
    size = file_size();
    if (!size && tail.size() <= kTail) size = static_cast<i128>(dir_end + tail.size());
  }
  if (!size || static_cast<i128>(dir_end) + static_cast<i128>(tail.size()) != *size)
    throw ContainerError(container::DIRECTORY_MISMATCH);
  const uint64_t core_end = static_cast<uint64_t>(dir_end) + tail.size() -
                            (container::core_end_of(tail.size(), tail) == tail.size() ? 0 : container::INTEG_LEN);
  const std::string_view core_tail = std::string_view(tail).substr(0, static_cast<size_t>(core_end - dir_end));
  out.state = container::verify_directory(codec_id, refs, static_cast<uint64_t>(dir_end), core_end, core_tail);
  return out;
}

}  // namespace qz7::readers
