// The stream directory of a container read from a file by position.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qz7::inspect {

// One entry of the directory: its name, and its decoded bytes unless the entry was
// skipped (then only size, the stored payload's length, is known).
struct FileStream {
  std::string_view name;
  std::optional<std::string> data;
  uint64_t size;
};

// Reads the directory that starts at pos of the file at path exactly as
// container::unpack_each reads it from the whole file's bytes: the same checks
// against the file size, in the same order, with the same errors (ValueError
// "truncated varint" / "varint too long", ContainerError "stream count exceeds
// input size", "stream name out of range", "truncated stream header", "stream body
// out of range", StreamNameError, the backend's errors) and the same decode ceiling
// over the whole directory. One difference: the payload of a stored entry for which
// skip_stored(name) is true is never read (a stored payload decodes to itself, so
// its length is its size and it cannot fail). Memory holds one decoded entry at a
// time; sink receives the entries in directory order.
void unpack_file_each(const std::string& path, uint64_t pos, uint64_t ceiling,
                      const std::function<bool(std::string_view name)>& skip_stored,
                      const std::function<void(FileStream&&)>& sink);

}  // namespace qz7::inspect
