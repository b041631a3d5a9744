/*
 * Builds and tests the checksum record that closes a container's core. Writer and reader both
 * reduce a directory to a StreamRef list and pass it to directory_hash, which encodes the headers
 * afresh. A core in memory is walked here, while a file's refs come from the caller; both routes
 * end in verify_directory, which judges by where the directory stops.
 */
#include "framework/container/directory_check.h"

#define XXH_INLINE_ALL
#include "xxhash.h"

#include "framework/container/directory.h"
#include "framework/container/integrity.h"
#include "framework/support/varint.h"

namespace qz7::container {

uint64_t directory_hash(int codec_id, const std::vector<StreamRef>& refs) {
  std::string headers;
  headers.push_back(static_cast<char>(codec_id));
  put_varint(headers, static_cast<uint64_t>(refs.size()));
  for (const StreamRef& r : refs) put_stream_header(headers, r.name, r.backend, r.length);
  return XXH64(headers.data(), headers.size(), 0);
}

namespace {

std::string record_of(uint64_t hash) {
  std::string out;
  // Shifting out the least significant byte first fixes the order on any host: 0x0102030405060708
  // is stored as 08 07 06 05 04 03 02 01.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((hash >> (8 * i)) & 0xFF));
  out.append(DIRCHECK_MAGIC);
  return out;
}

}  // namespace

std::string directory_record(std::string_view core) {
  uint64_t end = 0;
  const std::vector<StreamRef> refs = directory_refs(core, 5, end);
  return record_of(directory_hash(static_cast<uint8_t>(core[4]), refs));
}

DirectoryCheck verify_directory(int codec_id, const std::vector<StreamRef>& refs, uint64_t dir_end,
                                uint64_t core_end, std::string_view tail) {
  if (dir_end == core_end) return DirectoryCheck::unchecked;
  // The length test must come first, since the unsigned subtraction would wrap for a core under 12
  // bytes. With core_end 100, only dir_end 88 gets as far as the hash comparison.
  if (core_end < DIRCHECK_LEN || dir_end != core_end - DIRCHECK_LEN || tail.size() < DIRCHECK_LEN ||
      tail.substr(tail.size() - DIRCHECK_LEN) != record_of(directory_hash(codec_id, refs)))
    throw ContainerError(DIRECTORY_MISMATCH);
  return DirectoryCheck::checked;
}

DirectoryCheck check_directory(std::string_view core) {
  if (core.size() < 5) throw ContainerError("truncated container");
  uint64_t end = 0;
  const std::vector<StreamRef> refs = directory_refs(core, 5, end);
  const size_t keep = core.size() < DIRCHECK_LEN ? core.size() : DIRCHECK_LEN;
  return verify_directory(static_cast<uint8_t>(core[4]), refs, end, core.size(), core.substr(core.size() - keep));
}

uint64_t core_end_of(uint64_t size, std::string_view tail) {
  return size >= INTEG_LEN && tail.ends_with(INTEG_MAGIC) ? size - INTEG_LEN : size;
}

DirectoryCheck check_directory_file(int fd, uint64_t size, const std::vector<StreamRef>& refs, uint64_t dir_end,
                                    const std::string& path) {
  const int codec_id = static_cast<uint8_t>(read_at(fd, 4, 1, path)[0]);
  // Up to 48 bytes, enough for record and trailer together, because only the last four bytes tell
  // whether a trailer is there.
  const uint64_t n = size < INTEG_LEN + DIRCHECK_LEN ? size : INTEG_LEN + DIRCHECK_LEN;
  const std::string last = read_at(fd, size - n, static_cast<size_t>(n), path);
  const uint64_t core_end = core_end_of(size, last);
  // A trailer makes size - core_end 36, leaving 12 of 48 bytes; without one all 48 stay and keep
  // trims them to the last 12.
  const std::string_view core_tail = std::string_view(last).substr(0, static_cast<size_t>(n - (size - core_end)));
  const size_t keep = core_tail.size() < DIRCHECK_LEN ? core_tail.size() : DIRCHECK_LEN;
  return verify_directory(codec_id, refs, dir_end, core_end, core_tail.substr(core_tail.size() - keep));
}

}  // namespace qz7::container
