// The one writer of new containers: payloads gathered in memory with their records,
// then written front to back through a temporary file renamed over the destination.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/media/format.h"
#include "framework/support/sha256.h"

namespace qz7::media {

// A record waiting to be written. The numeric fields are wider than their stored
// form: whether a value fits is decided when the container is packed.
struct PendingRecord {
  double t = 0;
  int64_t H = 0;  // values beyond the int64 range are clamped to it
  int64_t W = 0;
  int64_t C = 1;
  Sha256Digest sha{};
  std::string feat;  // 128 raw binary16 bytes, little-endian
};

class ContainerBuilder {
 public:
  explicit ContainerBuilder(double fps = 0) : fps_(fps) {}
  // The rate the header stores.
  void set_fps(double fps) { fps_ = fps; }
  // The frame count of the source video, written as the source note after the payloads.
  void set_source_frames(std::optional<uint64_t> n) { source_frames_ = n; }

  // Appends a payload with its record (off and ln follow from the payloads before it).
  void add(std::string_view payload, PendingRecord rec);

  size_t frames() const { return records_.size(); }
  uint64_t payload_start() const { return kFrontSize + kRecordSize * records_.size(); }

  // Magic, header, records and global digest. FormatError for a field that does not
  // fit (H or W outside 0..65535, C outside 0..255, a payload of 2^32 bytes or more,
  // more than 2^32 - 1 records), FloatOverflowError for a finite time or rate beyond
  // the float32 range. Nothing is written.
  std::string pack_front() const;

  // Packs everything, then writes path through a temporary file in its folder renamed
  // over it: the front, the payloads, the source note when the source's frame count
  // was set, and the index checksum last; a failure leaves path as it was. A
  // second_name, when given, is another hard link of path's file, replaced by the new
  // file as well (AtomicFile::also_replace). Returns the size of the file written.
  uint64_t write(const std::string& path, const std::string& second_name = {}) const;

 private:
  double fps_;
  std::optional<uint64_t> source_frames_;
  std::vector<PendingRecord> records_;
  std::vector<uint64_t> lengths_;
  std::string payload_;
};

// 64 zero features as raw binary16 bytes.
std::string zero_feature();

}  // namespace qz7::media
