// The stream set of the OpenSSH codec (codec id 0).
//
// Twelve streams, always all present, in this order (their order on disk):
//   meta          varint line count, then 0x01 when the text ends with "\n", else 0x00
//   templates     the catalogue's template texts, a text list
//   flags         one byte a line: 0x00 verbatim, 0x01 structured with a raw message,
//                 0x02 structured with a template
//   months, days, times, hosts
//                 the prefix fields of every structured line, text lists
//   pids          varint process id of every structured line
//   template_ids  varint catalogue index of every templated line
//   vars          the variables of every templated line, joined by 0x00, a text list
//   rawmsgs       the message of every raw-message line, a text list
//   verbatim      every verbatim line whole, a text list
#pragma once

#include <array>
#include <string_view>

namespace qz7::ssh {

inline constexpr std::array<std::string_view, 12> kStreamNames = {
    "meta", "templates", "flags", "months", "days", "times",
    "hosts", "pids", "template_ids", "vars", "rawmsgs", "verbatim"};

enum LineFlag : unsigned char { kVerbatim = 0x00, kStructuredRaw = 0x01, kTemplated = 0x02 };

}  // namespace qz7::ssh
