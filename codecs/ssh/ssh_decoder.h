// The decoding side of the OpenSSH codec: the twelve streams back to the text.
//
// Nothing is validated beyond what reading needs; surplus flags, items and bytes are
// ignored. Errors, in the order the reading meets them: ValueError "truncated varint"
// / "varint too long" for a bad varint, IndexError for a short "meta", a short
// "flags" ("index out of range"), a short text list or an unknown template id ("list
// index out of range"); ValueError when the text would exceed the decode ceiling.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/support/errors.h"
#include "framework/support/lines.h"
#include "framework/support/varint.h"

namespace qz7::ssh {

// The largest text a decode may produce (16 GiB, the container's ceiling).
inline constexpr uint64_t kMaxDecodedBytes = uint64_t{1} << 34;

// The streams a decode reads besides "meta" and "templates".
struct StreamViews {
  std::string_view flags, months, days, times, hosts, vars, rawmsgs, verbatim, pids, template_ids;
};

// A template text as the decoder has it: Latin-1 bytes, or a text it cannot write
// (one holding a character above U+00FF).
struct DecodeTemplate {
  std::string text;
  bool writable = true;
};

// Thrown after the last line when a templated line used a template that cannot be
// written as Latin-1 (any other error met first wins).
struct UnwritableTemplate : Error {
  explicit UnwritableTemplate(size_t i) : Error("template holds a character above U+00FF"), index(i) {}
  size_t index;
};

// Rebuilds the text: lines joined by "\n", plus "\n" when meta.trailing_nl.
std::string decode_streams(const LineMeta& meta, const StreamViews& s, const std::vector<DecodeTemplate>& templates);

}  // namespace qz7::ssh
