/*
 * Opens a container by position instead of loading it whole. The codec byte is read from the head,
 * then the directory is checked and its streams are decoded into memory, while "blocks" is only
 * noted as an offset and a length. Those two numbers let a BlockFile, which owns its open file,
 * fetch ranges of that payload later, one locked read at a time.
 */
#include "readers/common/range_file.h"

#include "readers/common/checks.h"

#include "framework/container/backend.h"
#include "framework/container/directory.h"
#include "framework/container/directory_file.h"
#include "framework/container/format.h"
#include "framework/support/format.h"

namespace qz7::readers {

namespace c = qz7::container;

std::optional<int> read_codec_id(const InputFile& file) {
  std::string head;
  file.read_at(0, 5, head);
  if (std::string_view(head).substr(0, 4) != c::MAGIC) return std::nullopt;
  if (head.size() < 5) throw CutShort();
  // Going through uint8_t keeps a byte such as 0xF0 at 240 where char is signed.
  return static_cast<uint8_t>(head[4]);
}

RangeDirectory read_directory(const InputFile& file, uint64_t size, Kind kind, uint64_t ceiling,
                              const std::string& path) {
  CheckedDirectory dir;
  try {
    dir = checked_directory(file, size, kind, path);
  } catch (const c::ContainerError& e) {
    // Where the walk of one header after another meets the end of the file: a name
    // cut short leaves no backend byte.
    const std::string_view msg = e.what();
    // These errors are told apart by their exact text, so a message reworded in the directory walk
    // would pass through unconverted.
    if (msg == "truncated stream header" || msg == "stream name out of range") throw CutShort();
    throw;
  } catch (const c::StreamNameError&) {
    throw;
  } catch (const ValueError& e) {
    if (std::string_view(e.what()) == "truncated varint") throw TruncatedVarint();
    throw;
  }
  RangeDirectory out;
  out.unchecked = unchecked_text(dir);
  uint64_t decoded = 0;
  for (const c::StreamRef& ref : dir.refs) {
    if (ref.name == "blocks") {
      out.blocks_off = ref.offset;
      out.blocks_len = ref.length;
      continue;
    }
    std::string data;
    if (ref.name == "verbatim") {
      // Refused before the records are decoded whole when a reader could not hold them.
      data = c::read_at(file.fd(), ref.offset, static_cast<size_t>(ref.length), path);
      check_verbatim_room(ref, data, path);
      // Each stream gets what earlier ones left: with a ceiling of 100 and 60 bytes already
      // decoded, 40 remain.
      if (ref.backend != c::B_STORED) data = c::decode_stream(data, ref.backend, ceiling - decoded, ref.name);
    } else {
      data = c::read_stream(file.fd(), ref, ceiling - decoded, path);
    }
    // Stored streams do not use up the ceiling. A stream later replaced by one of the same name
    // still counts.
    if (ref.backend != c::B_STORED) decoded += data.size();
    bool replaced = false;
    for (auto& [name, bytes] : out.streams) {
      if (name == ref.name) {
        bytes = std::move(data);
        replaced = true;
        break;
      }
    }
    if (!replaced) out.streams.emplace_back(ref.name, std::move(data));
  }
  return out;
}

std::string block_range_message(const std::string& off, const std::string& end, uint64_t blocks_len) {
  return "block range [" + off + "," + end + ") outside blocks region (len " + std::to_string(blocks_len) + ")";
}

BlockFile::BlockFile(std::unique_ptr<InputFile> file, std::optional<uint64_t> blocks_off, uint64_t blocks_len)
    : file_(std::move(file)), off_(blocks_off), len_(blocks_len) {}

std::string BlockFile::read(u128 off, u128 clen) const {
  // off and clen are below 2^70 each, so their sum is exact.
  if (off + clen > len_) throw ValueError(block_range_message(decimal_text(off), decimal_text(off + clen), len_));
  // Held through the read itself, so close() waits for a read in progress.
  std::lock_guard<std::mutex> lock(mu_);
  if (!file_) throw ValueError("seek of closed file");
  std::string out;
  // The range check keeps both values within len_, so narrowing them to 64 bits loses nothing.
  if (clen > 0 && off_) file_->read_at(*off_ + static_cast<uint64_t>(off), static_cast<size_t>(clen), out);
  return out;
}

void BlockFile::close() {
  std::lock_guard<std::mutex> lock(mu_);
  file_.reset();
}

bool BlockFile::closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return !file_;
}

}  // namespace qz7::readers
