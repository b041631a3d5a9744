// A queryable container on disk, read by position: its head, its stream directory
// with every stream but "blocks" decoded, and single blocks of the "blocks" payload.
//
// Reads and allocations are bounded by the file: the directory walk refuses any
// count or length that runs past the end of the file before it reads or allocates
// for it, and a block read never asks for more than the blocks payload holds.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/support/errors.h"
#include "framework/support/file_io.h"
#include "framework/support/varint.h"
#include "readers/common/footer.h"

namespace qz7::readers {

// The file ended inside a varint: the interpreter's EOFError("truncated varint").
struct TruncatedVarint : Error {
  TruncatedVarint() : Error("truncated varint") {}
};

// The file ends inside its head or stream directory, where a name or a backend byte
// is due: the interpreter's IndexError("index out of range").
struct CutShort : IndexError {
  CutShort() : IndexError("index out of range") {}
};

// The codec id byte behind the magic: nullopt when the first four bytes are not
// MAGIC (also when the file is shorter); CutShort when the file ends right after the
// magic. SysError for a failed read.
std::optional<int> read_codec_id(const InputFile& file);

struct RangeDirectory {
  // Every stream but "blocks", decoded, in directory order; a repeated name keeps its
  // first place and takes the later bytes.
  std::vector<std::pair<std::string, std::string>> streams;
  std::optional<uint64_t> blocks_off;  // absolute offset of the blocks payload
  uint64_t blocks_len = 0;             // a repeated "blocks" entry: the later one
  std::string unchecked;               // what no checksum covers (checks.h unchecked_text)
};

// Walks the directory at offset 5 of a file of size bytes holding a container of kind,
// checks it (checks.h checked_directory: its checksum, its streams and their
// backends) and decodes each stream but "blocks" through its backend, under one decode ceiling for the whole directory (as
// unpack counts it). Errors: TruncatedVarint when the file ends inside a varint;
// CutShort when it ends inside a name or where a backend byte is due; ValueError("varint too long") for a varint of more than ten bytes;
// ContainerError "stream count exceeds input size" for a count larger than the file,
// "stream body out of range" for a payload (blocks included) that runs past the end
// of the file, "file changed while it was read" when the file is shorter than size;
// StreamNameError for a name that is not UTF-8; the backends' errors.
RangeDirectory read_directory(const InputFile& file, uint64_t size, Kind kind, uint64_t ceiling,
                              const std::string& path);

// The "blocks" payload of an open file, read block by block.
//
// Thread-safe: reads and close() may come from different threads; a read never
// touches a closed or reused descriptor.
class BlockFile {
 public:
  BlockFile(std::unique_ptr<InputFile> file, std::optional<uint64_t> blocks_off, uint64_t blocks_len);
  BlockFile(const BlockFile&) = delete;
  BlockFile& operator=(const BlockFile&) = delete;

  // The clen bytes at offset off of the blocks payload. ValueError
  // "block range [<off>,<off + clen>) outside blocks region (len <blocks_len>)" when
  // the range does not lie inside it; ValueError("seek of closed file") after
  // close(). Fewer bytes come back where the file ends early. An empty range of a
  // file without blocks gives empty bytes.
  std::string read(u128 off, u128 clen) const;

  // Closes the file; closing again does nothing.
  void close();
  bool closed() const;

 private:
  mutable std::mutex mu_;
  std::unique_ptr<InputFile> file_;  // null once closed
  std::optional<uint64_t> off_;
  uint64_t len_;
};

// The range check's message for any offset and length, as decimal texts.
std::string block_range_message(const std::string& off, const std::string& end, uint64_t blocks_len);

}  // namespace qz7::readers
