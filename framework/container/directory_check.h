// The checksum of a container's stream directory.
//
// Archives written from now on end their core (the container without its integrity
// trailer) with a 12-byte record right after the last payload:
//   8 bytes  XXH64 (seed 0, little-endian) of the codec id byte, then the directory
//            with every payload left out: varint count, and per stream varint name
//            length, name, backend byte, varint payload length
//   4 bytes  DIRCHECK_MAGIC
// So the names, backends, lengths and hence the offsets of every stream are covered;
// each payload carries its own check (backend.h). Readers that know nothing of the
// record ignore it, as they ignore any bytes after the last payload.
//
// A reader tells the two kinds of archive by where the directory ends: right at the
// end of the core, an archive written before the record (its directory unchecked);
// 12 bytes before it, an archive whose record must match. Anything else is damage:
// no single changed bit turns one kind into the other.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/container/directory_file.h"
#include "framework/container/format.h"

namespace qz7::container {

inline constexpr std::string_view DIRCHECK_MAGIC{"\xA1\x53\x44\x01", 4};
inline constexpr size_t DIRCHECK_LEN = 8 + DIRCHECK_MAGIC.size();

// What a reader gave as the reason a directory is refused.
inline constexpr const char* DIRECTORY_MISMATCH = "damaged archive: the stream directory does not match its checksum";

enum class DirectoryCheck { checked, unchecked };

// The hash of a directory whose entries are refs (only name, backend and length
// count), for the codec id byte codec_id.
uint64_t directory_hash(int codec_id, const std::vector<StreamRef>& refs);

// The record of a plain container's core (MAGIC, codec id, directory), to append
// after it. Walks the headers only. Errors as index_directory's for a core that is
// no container.
std::string directory_record(std::string_view core);

// Whether the directory whose entries are refs, ending at dir_end, belongs to a core
// of core_end bytes whose last bytes are tail (its last DIRCHECK_LEN bytes, fewer when
// it is shorter). ContainerError(DIRECTORY_MISMATCH) when the record does not match,
// or the directory ends neither at the record nor at the end of the core.
DirectoryCheck verify_directory(int codec_id, const std::vector<StreamRef>& refs, uint64_t dir_end,
                                uint64_t core_end, std::string_view tail);

// The same for a plain container's core held in memory (the file without its trailer).
DirectoryCheck check_directory(std::string_view core);

// The same for a plain container in a file of size bytes open as fd, whose directory
// index_directory gave as refs ending at dir_end: reads the codec id, finds the core's
// end from the trailer and reads the record. Errors also those of read_at.
DirectoryCheck check_directory_file(int fd, uint64_t size, const std::vector<StreamRef>& refs, uint64_t dir_end,
                                    const std::string& path);

// The core's end in a file of size bytes whose last (up to INTEG_LEN) bytes are tail:
// before the integrity trailer when there is one, else the file's end.
uint64_t core_end_of(uint64_t size, std::string_view tail);

}  // namespace qz7::container
