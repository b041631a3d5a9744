// The stream directory of a container kept in a file: read header by header with
// the payloads left on disk, so one stream costs its header walk plus its own bytes.
//
// The layout is the one of directory.h; this reader applies the same checks with the
// same messages, in the same order, as unpack_each, except that no payload is
// decoded here (read_stream decodes one on request).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/container/format.h"

namespace qz7::container {

// Where one stream's payload lies in the file.
struct StreamRef {
  std::string name;  // UTF-8
  int backend;       // 0..255, as stored
  uint64_t offset;   // of the payload
  uint64_t length;   // of the payload
};

// Reads every header of the directory that starts at pos of the file open as fd,
// size bytes long (path names it in errors), and skips each payload. Reads the
// headers only (a small window per header), never the payloads; nothing is
// allocated from a count or length before it is checked against size. Errors:
// ValueError "truncated varint" / "varint too long", ContainerError "stream count
// exceeds input size", "stream name out of range", "truncated stream header",
// "stream body out of range", StreamNameError for a name that is not UTF-8, and
// ContainerError "file changed while it was read" when the file ends before size.
// SysError for a failed read. Thread-safe for distinct fds. end, when given, receives
// the offset right after the last payload.
std::vector<StreamRef> index_directory(int fd, uint64_t size, uint64_t pos, const std::string& path,
                                       uint64_t* end = nullptr);

// The payload of ref decoded by its backend (a stored payload as read), under the
// decode ceiling of backend_decompress. Reads ref.length bytes at ref.offset.
std::string read_stream(int fd, const StreamRef& ref, uint64_t ceiling, const std::string& path);

// Reads exactly n bytes at offset (pread, restarted on EINTR); ContainerError "file
// changed while it was read" when the file ends first.
std::string read_at(int fd, uint64_t offset, size_t n, const std::string& path);

// Appends one directory header: varint name length, name, backend byte, varint
// payload length. The payload follows it.
void put_stream_header(std::string& out, std::string_view name, int backend, uint64_t payload_length);

}  // namespace qz7::container
