// The encoding side of the OpenSSH codec: lines to the twelve streams.
//
// A line is structured when the syslog prefix scanner accepts all of it and its pid
// is written canonically ("0", or digits without a leading zero) with a value below
// 2^63; otherwise it is verbatim. A structured line is templated when a template of
// the catalogue matches its message and refills to it exactly, and none of the
// variables holds 0x00 (the separator of the vars stream); otherwise its message is
// stored raw. Every line therefore comes back byte for byte.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/ssh/template_pattern.h"
#include "framework/support/stream_set.h"

namespace qz7::ssh {

// The catalogue one encode works with: the compiled patterns, and the texts that the
// refill test and the "templates" stream use. The two lists may differ in length and
// content (a decode replaces the texts); an id without a text never matches.
struct Catalogue {
  std::vector<const TemplatePattern*> patterns;  // not owned; must outlive the encode
  std::vector<std::string> texts;                // Latin-1

  // texts split at the markers, views into texts; call once texts is complete.
  void prepare();
  std::vector<std::vector<std::string_view>> text_segments;
};

// The first template, in catalogue order, whose pattern matches msg and whose text
// refills to msg exactly; vars then holds the variables (views into msg).
// REQUIRES: cat.prepare() was called.
std::optional<size_t> match_message(const Catalogue& cat, std::string_view msg, std::vector<std::string_view>& vars);

struct Encoded {
  StreamSet streams;
  Stats stats;  // "lines", "templated", "structured_raw", "verbatim"
};

// Encodes lines (Latin-1 text, without "\n") and the final-newline flag.
// REQUIRES: cat.prepare() was called. Never fails on the text itself.
Encoded encode_lines(const std::vector<std::string_view>& lines, bool trailing_nl, const Catalogue& cat);

}  // namespace qz7::ssh
