/*
 * Splits each line into columns, one stream for each kind of field. encode_lines scans the prefix,
 * looks for a template that rebuilds the message, and appends to the streams that the line's flag
 * implies. No item records its line, so the flags and the order of appending are all that ties the
 * streams together. A line falls back from template to raw message, or is kept verbatim, when the
 * finer form could not return its bytes.
 */
#include "ssh_encoder.h"

#include <cstring>

#include "codecs/ssh/ssh_streams.h"
#include "codecs/ssh/syslog_prefix.h"
#include "framework/support/interrupt.h"
#include "framework/support/lines.h"
#include "framework/support/progress.h"
#include "framework/support/text_list.h"
#include "framework/support/varint.h"

namespace qz7::ssh {
namespace {

// The value of a pid written canonically and below 2^63; nullopt otherwise (such a
// pid would not come back as written, or not at all).
std::optional<uint64_t> canonical_pid(std::string_view digits) {
  // "0" passes, but "007" would be decoded as "7".
  if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
  // The largest 19-digit number, about 1.0e19, is below 2^64 and cannot wrap, yet it can exceed
  // 2^63, hence the second test below.
  if (digits.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : digits) v = v * 10 + static_cast<uint64_t>(c - '0');  // 19 digits fit 64 bits
  if (v >= (uint64_t{1} << 63)) return std::nullopt;
  return v;
}

bool any_holds_nul(const std::vector<std::string_view>& vars) {
  for (std::string_view v : vars)
    if (std::memchr(v.data(), '\0', v.size())) return true;
  return false;
}

}  // namespace

// The segments are views into texts, so this must run again after texts changes. A copied
// Catalogue also needs its own call, since its views still point into the source.
void Catalogue::prepare() {
  text_segments.clear();
  text_segments.reserve(texts.size());
  for (const std::string& t : texts) text_segments.push_back(split_at_markers(t));
}

std::optional<size_t> match_message(const Catalogue& cat, std::string_view msg, std::vector<std::string_view>& vars) {
  // An id needs both a pattern and a text, so the surplus of the longer list is skipped.
  const size_t n = std::min(cat.patterns.size(), cat.texts.size());
  for (size_t i = 0; i < n; ++i) {
    if (!cat.patterns[i]->match(msg, vars)) continue;
    // The pattern may stem from a different text than the one stored under this id, so a match
    // alone does not prove that the decoder gets msg back. If the refill fails, the search goes on
    // with the next template.
    if (fills_to(cat.text_segments[i], vars, msg)) return i;
  }
  // Failed attempts may have left variables behind.
  vars.clear();
  return std::nullopt;
}

Encoded encode_lines(const std::vector<std::string_view>& lines, bool trailing_nl, const Catalogue& cat) {
  std::string flags;
  flags.reserve(lines.size());
  TextListWriter months, days, times, hosts, vars_list, rawmsgs, verbatim;
  std::string pids, template_ids, joined;
  std::vector<std::string_view> vars;
  long long templated = 0, raw = 0, plain = 0;

  StopCheck stop;
  for (std::string_view line : lines) {
    stop();
    progress::advance(line.size() + 1);  // the lines done, where progress is shown
    const auto prefix = scan_syslog_prefix(line);
    // The match must cover the whole line: a line ending in "\n" would lose it.
    const auto pid = prefix && prefix->match_end == line.size() ? canonical_pid(prefix->pid) : std::nullopt;
    // Decided before any field is added, so that a verbatim line leaves no stray item in the
    // prefix streams.
    if (!pid) {
      flags.push_back(static_cast<char>(kVerbatim));
      verbatim.add(line);
      ++plain;
      continue;
    }
    // Both structured forms carry the prefix, so it is stored before the message is classified.
    months.add(prefix->month);
    days.add(prefix->day);
    times.add(prefix->time);
    hosts.add(prefix->host);
    put_varint(pids, *pid);
    const auto id = match_message(cat, prefix->message, vars);
    // Only the template found is tested for NUL; if a variable holds one, the message goes raw
    // without trying later templates.
    if (id && !any_holds_nul(vars)) {
      flags.push_back(static_cast<char>(kTemplated));
      put_varint(template_ids, static_cast<uint64_t>(*id));
      joined.clear();
      // "a", "" and "b" become "a\0\0b". A template without variables still adds an empty item,
      // because the decoder takes one for every templated line.
      for (size_t k = 0; k < vars.size(); ++k) {
        if (k) joined.push_back('\0');
        joined.append(vars[k]);
      }
      vars_list.add(joined);
      ++templated;
    } else {
      flags.push_back(static_cast<char>(kStructuredRaw));
      rawmsgs.add(prefix->message);
      ++raw;
    }
  }

  Encoded out;
  std::string templates;
  {
    // The whole catalogue is written, used or not, because template_ids are indexes into it.
    std::vector<std::string_view> texts(cat.texts.begin(), cat.texts.end());
    join_text_list(templates, texts);
  }
  out.streams.put("meta", line_meta(lines.size(), trailing_nl));
  out.streams.put("templates", std::move(templates));
  out.streams.put("flags", std::move(flags));
  out.streams.put("months", std::move(months.bytes()));
  out.streams.put("days", std::move(days.bytes()));
  out.streams.put("times", std::move(times.bytes()));
  out.streams.put("hosts", std::move(hosts.bytes()));
  out.streams.put("pids", std::move(pids));
  out.streams.put("template_ids", std::move(template_ids));
  out.streams.put("vars", std::move(vars_list.bytes()));
  out.streams.put("rawmsgs", std::move(rawmsgs.bytes()));
  out.streams.put("verbatim", std::move(verbatim.bytes()));
  // Each line raised exactly one of the three counters, so they add up to "lines".
  out.stats["lines"] = static_cast<long long>(lines.size());
  out.stats["templated"] = templated;
  out.stats["structured_raw"] = raw;
  out.stats["verbatim"] = plain;
  return out;
}

}  // namespace qz7::ssh
