#include "framed.h"

#include "framework/container/format.h"
#include "framework/support/varint.h"

namespace qz7::pipeline {

std::string frame_payload(std::string_view body, std::string_view raw, uint8_t backend, bool& raw_taken) {
  std::string payload;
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

bool FrameReader::next(Frame& frame) {
  if (pos_ >= core_.size()) return false;
  const u128 len = read_varint128(core_, pos_);
  if (len == 0 || u128(pos_) + len > core_.size()) throw container::ContainerError("frame length out of range");
  const std::string_view payload = core_.substr(pos_, static_cast<size_t>(len));
  pos_ += payload.size();
  frame.kind = static_cast<uint8_t>(payload[0]);
  frame.rest = payload.substr(1);
  return true;
}

}  // namespace qz7::pipeline
