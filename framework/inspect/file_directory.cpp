/*
 * The walk keeps one cursor, pos, which moves past each field as it is read, and every declared
 * length is checked against the file size before its bytes are fetched. Lengths stay 128 bits wide
 * until that check has passed. Each entry is handed to sink before the next one is read.
 */
#include "file_directory.h"

#include <algorithm>

#include "framework/container/backend.h"
#include "framework/container/directory.h"
#include "framework/container/format.h"
#include "framework/support/errors.h"
#include "framework/support/file_io.h"
#include "framework/support/utf8.h"
#include "framework/support/varint.h"

namespace qz7::inspect {

namespace c = qz7::container;

namespace {

class PosReader {
 public:
  explicit PosReader(const std::string& path) : file_(path) {}

  uint64_t size() const { return file_.size(); }

  // n bytes at off; the caller has checked that they lie inside the file. A file
  // that shrank meanwhile is a directory running past its end.
  std::string read(uint64_t off, size_t n, const char* short_read_error) const {
    std::string out;
    if (!file_.read_at(off, n, out)) throw c::ContainerError(short_read_error);
    return out;
  }

  // A varint at pos, read as read_varint128 reads it from the whole file.
  u128 varint(uint64_t& pos) const {
    // The inner min keeps the subtraction from wrapping when pos is past the end. With size 100
    // and pos 97 only 3 bytes are read, and pos then advances by the bytes the varint used.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(10, size() - std::min(pos, size())));
    const std::string buf = n ? read(pos, n, "truncated varint") : std::string();
    size_t p = 0;
    const u128 v = c::directory_varint(buf, p);
    pos += p;
    return v;
  }

 private:
  InputFile file_;
};

}  // namespace

void unpack_file_each(const std::string& path, uint64_t pos, uint64_t ceiling,
                      const std::function<bool(std::string_view name)>& skip_stored,
                      const std::function<void(FileStream&&)>& sink) {
  PosReader f(path);
  const u128 size = f.size();
  const u128 count = f.varint(pos);
  if (count > size) throw c::directory_error("stream count exceeds input size");
  uint64_t decoded = 0;
  for (u128 k = 0; k < count; ++k) {
    const u128 name_len = f.varint(pos);
    // A 64-bit sum could wrap: pos 20 plus a length of 2^64 - 10 would give 10 and pass. Passing
    // here also makes the narrowing cast below lossless.
    if (u128(pos) + name_len > size) throw c::directory_error("stream name out of range");
    const std::string name = f.read(pos, static_cast<size_t>(name_len), "stream name out of range");
    if (!valid_utf8(name)) throw c::StreamNameError(name);
    pos += name.size();
    if (pos >= f.size()) throw c::directory_error("truncated stream header");
    const int backend = static_cast<uint8_t>(f.read(pos++, 1, "truncated stream header")[0]);
    const u128 body_len = f.varint(pos);
    if (u128(pos) + body_len > size) throw c::directory_error("stream body out of range");
    const uint64_t len = static_cast<uint64_t>(body_len);
    if (backend == c::B_STORED && skip_stored(name)) {
      pos += len;
      // The name is a view of this iteration's local string, so sink must copy it to keep it.
      sink(FileStream{name, std::nullopt, len});
      continue;
    }
    const std::string payload = f.read(pos, static_cast<size_t>(len), "stream body out of range");
    pos += len;
    // Stored entries leave the budget alone: with a ceiling of 100 and 60 bytes decoded, the next
    // entry gets 40, however many stored bytes came between.
    std::string data = c::decode_stream(payload, backend, ceiling - decoded, name);
    if (backend != c::B_STORED) decoded += data.size();
    // Taken first, because data is moved from before the size member is initialized.
    const uint64_t n = data.size();
    sink(FileStream{name, std::move(data), n});
  }
}

}  // namespace qz7::inspect
