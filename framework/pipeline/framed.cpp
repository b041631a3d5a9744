/*
 * Builds and parses frame payloads and walks frames laid back to back. When writing, frame_payload
 * picks between two finished forms, and primed_directory compresses each stream against its
 * namesake in refs. When reading, either reader yields a kind byte and the rest, which
 * primed_stream_set turns back into streams for a primed directory frame. It needs refs with the
 * same contents the encoder had.
 */
#include "framed.h"

#include <algorithm>

#include "framework/container/format.h"
#include "framework/pipeline/primed.h"
#include "framework/support/varint.h"

namespace qz7::pipeline {

std::string frame_payload(std::string_view body, std::string_view raw, uint8_t backend, bool& raw_taken) {
  std::string payload;
  // The raw form carries one byte more, its backend. With a body of 10, a raw of 8 wins (10 bytes
  // against 11), while a raw of 9 ties at 11 and the directory is kept.
  raw_taken = raw.size() + 1 < body.size();
  if (raw_taken) {
    payload.reserve(raw.size() + 2);
    payload.push_back(static_cast<char>(FRAME_RAW));
    payload.push_back(static_cast<char>(backend));
    payload.append(raw);
  } else {
    payload.reserve(body.size() + 1);
    payload.push_back(static_cast<char>(FRAME_DIRECTORY));
    payload.append(body);
  }
  return payload;
}

StreamRefs refs_of(const StreamSet& set) {
  StreamRefs refs;
  for (const auto& [name, data] : set.items) refs[name] = data;
  return refs;
}

namespace {
std::string_view ref_of(const StreamRefs* refs, std::string_view name) {
  if (!refs) return {};
  const auto it = refs->find(std::string(name));
  return it == refs->end() ? std::string_view() : it->second;
}
}  // namespace

std::string primed_directory(const std::vector<container::PackEntry>& entries, const StreamRefs* refs,
                             uint32_t preset, const std::atomic<bool>* cancel, uint64_t dict_cap) {
  std::string body;
  put_varint(body, static_cast<uint64_t>(entries.size()));
  for (const auto& e : entries) {
    const std::string payload = primed_compress(ref_of(refs, e.name), e.data, preset, cancel, dict_cap);
    put_varint(body, static_cast<uint64_t>(e.name.size()));
    body.append(e.name);
    body.push_back(static_cast<char>(container::B_XZ));
    put_varint(body, static_cast<uint64_t>(payload.size()));
    body.append(payload);
  }
  return body;
}

StreamSet primed_stream_set(std::string_view body, const StreamRefs* refs, uint64_t ceiling) {
  uint64_t end;
  const std::vector<container::StreamRef> entries = container::directory_refs(body, 0, end);
  StreamSet out;
  uint64_t left = ceiling;
  for (const auto& entry : entries) {
    std::string data = primed_decompress(ref_of(refs, entry.name), body.substr(entry.offset, entry.length), left);
    // The streams share one budget: with a ceiling of 100, a first stream of 60 bytes leaves 40
    // for the rest.
    left -= data.size();
    out.put(entry.name, std::move(data));
  }
  return out;
}

bool FrameReader::next(Frame& frame) {
  if (pos_ >= core_.size()) return false;
  const u128 len = read_varint128(core_, pos_);
  // The sum is taken in 128 bits so that a huge length cannot wrap past the check. Refusing 0
  // guarantees that the kind byte exists.
  if (len == 0 || u128(pos_) + len > core_.size()) throw container::ContainerError("frame length out of range");
  const std::string_view payload = core_.substr(pos_, static_cast<size_t>(len));
  pos_ += payload.size();
  frame.kind = static_cast<uint8_t>(payload[0]);
  frame.rest = payload.substr(1);
  return true;
}

void FileFrameReader::read(uint64_t offset, size_t n, std::string& out) {
  if (!file_.read_at(offset, n, out)) throw container::ContainerError("container file changed while it was read");
}

bool FileFrameReader::next(Frame& frame) {
  if (pos_ >= end_) return false;
  // The length varint, from at most ten bytes before the trailer.
  read(pos_, static_cast<size_t>(std::min<uint64_t>(10, end_ - pos_)), head_);
  size_t used = 0;
  const u128 len = read_varint128(head_, used);
  // head_ may already reach into the payload, so only the varint's own bytes are skipped: a length
  // of 300 takes 2 of the 10 read.
  pos_ += used;
  if (len == 0 || u128(pos_) + len > end_) throw container::ContainerError("frame length out of range");
  read(pos_, static_cast<size_t>(len), payload_);
  pos_ += payload_.size();
  frame.kind = static_cast<uint8_t>(payload_[0]);
  frame.rest = std::string_view(payload_).substr(1);
  return true;
}

}  // namespace qz7::pipeline
