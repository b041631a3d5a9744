// The container file: magics, codec ids, backend bytes, limits and the error type.
//
// Shapes, told apart by the first five bytes of the core (the file without its
// integrity trailer):
//   plain    MAGIC, codec id 0..11, stream directory
//   RAW      MAGIC, RAW_ID (255), backend byte, one backend payload of the input
//   bundle   MAGIC, BUNDLE_ID (12), stream directory of the bundle's streams
//   framed   MAGIC_STREAM, codec id of a streamable domain, varint lines per chunk,
//            frames (see framed.h)
// Any of them may end with the integrity trailer (integrity.h).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/support/errors.h"
#include "framework/support/varint.h"

namespace qz7::container {

inline constexpr std::string_view MAGIC{"QZ7\x02", 4};
inline constexpr std::string_view MAGIC_STREAM{"QZ7\x03", 4};
inline constexpr std::string_view INTEG_MAGIC{"\xA1\x53\x36\x01", 4};
inline constexpr size_t DIGEST_LEN = 32;
inline constexpr size_t INTEG_LEN = INTEG_MAGIC.size() + DIGEST_LEN;
inline constexpr int RAW_ID = 255;
inline constexpr int BUNDLE_ID = 12;

// Backend bytes. Any other value is read and written as xz.
inline constexpr int B_XZ = 0;
inline constexpr int B_ZSTD = 1;
inline constexpr int B_STORED = 2;

// Largest decoded size of one xz or zstd payload (16 GiB); one byte more is refused.
inline constexpr uint64_t MAX_BACKEND_OUT = uint64_t{1} << 34;
// Memory limit of the xz decoder: well above the 65 MiB that preset 9 needs, low
// enough that a header asking for a huge dictionary is refused.
inline constexpr uint64_t XZ_MEMLIMIT = uint64_t{1} << 30;
// Size of the trial slice of automatic codec selection.
inline constexpr uint64_t AUTO_SLICE = 4194304;
// The package's version, as pyproject.toml gives it to the build.
extern const std::string_view VERSION;

struct Domain {
  std::string_view name;
  int id;
  bool streamable;  // offers encode_lines: the framed stream container accepts it
  bool queryable;   // the domains whose structured encoding can be kept on request
};

// The codec ids, in their fixed order.
inline constexpr std::array<Domain, 12> DOMAINS{{
    {"ssh", 0, true, false},
    {"json", 1, true, false},
    {"osm", 2, false, false},
    {"log", 3, true, false},
    {"columnar", 4, true, false},
    {"vcf", 5, true, false},
    {"jsondoc", 6, false, false},
    {"qcolumnar", 7, false, true},
    {"qjson", 8, false, true},
    {"dicom", 9, false, false},
    {"embed", 10, false, false},
    {"qjson2", 11, false, true},
}};

// The domain of a codec id, or nullptr when no codec has that id (12 and 255 included).
const Domain* domain_of(int id);
// The domain of a name, or nullptr.
const Domain* domain_named(std::string_view name);

// Malformed or untrusted container input (the module's QZ7Error); a kind of ValueError.
// reason, when given, says what is wrong in a user's terms ("damaged archive: the xz
// stream of 'meta' is cut"), which a command line shows in place of the message.
struct ContainerError : ValueError {
  using ValueError::ValueError;
  ContainerError(const std::string& msg, std::string why) : ValueError(msg), reason(std::move(why)) {}
  std::string reason;
};

// The reason of an error of the walk of a stream directory.
inline constexpr const char* DIRECTORY_DAMAGED = "damaged archive: cut short, or its stream directory damaged";

// An error of the walk of a stream directory (message as given), whose reason is that
// the archive is cut short or its directory damaged.
ContainerError directory_error(const char* msg);

// read_varint128 for a count or length of a stream directory: its ValueError carries
// DIRECTORY_DAMAGED as reason.
u128 directory_varint(std::string_view bytes, size_t& pos);


}  // namespace qz7::container
