/*
 * Rebuilds the text in one pass over the line count. The flag byte of a line selects the streams
 * it reads, and each stream has its own position that only moves forward, so items must be taken
 * in the order they were appended. The output grows in a single string, checked against the
 * ceiling before it is extended. A line whose template cannot be written is rolled back, and its
 * error waits until the pass is over.
 */
#include "ssh_decoder.h"

#include <cstring>
#include <optional>

#include "codecs/ssh/ssh_streams.h"
#include "codecs/ssh/template_pattern.h"
#include "framework/support/interrupt.h"
#include "framework/support/text_list.h"

namespace qz7::ssh {
namespace {

// Decimal text of a value below 2^70.
void put_decimal(std::string& out, u128 v) {
  // Digits are collected last first and then reversed. The do-while makes 0 come out as "0"; 2^70
  // has 22 digits, well within the buffer.
  char buf[40];
  size_t n = 0;
  do {
    buf[n++] = static_cast<char>('0' + static_cast<unsigned>(v % 10));
    v /= 10;
  } while (v);
  while (n) out.push_back(buf[--n]);
}

class Output {
 public:
  std::string text;
  // Allocates nothing: it only refuses growth past the ceiling, and a text of exactly that size
  // passes.
  void reserve_for(size_t extra) {
    if (text.size() + extra > kMaxDecodedBytes) throw ValueError("decoded output exceeds decode ceiling");
  }
};

}  // namespace

std::string decode_streams(const LineMeta& meta, const StreamViews& s, const std::vector<DecodeTemplate>& templates) {
  // Templates are split at their markers only once used.
  std::vector<std::optional<std::vector<std::string_view>>> segments(templates.size());
  TextListReader months(s.months), days(s.days), times(s.times), hosts(s.hosts), vars_list(s.vars),
      rawmsgs(s.rawmsgs), verbatim(s.verbatim);
  size_t pid_pos = 0, tid_pos = 0;
  std::optional<size_t> unwritable;
  std::vector<std::string_view> vars;
  Output out;

  StopCheck stop;
  for (u128 line = 0; line < meta.line_count; ++line) {
    stop();
    // Checked before the cast, so narrowing the 128-bit counter loses nothing, and an oversized
    // line count stops where the flags end.
    if (line >= s.flags.size()) throw IndexError("index out of range");
    const auto flag = static_cast<unsigned char>(s.flags[static_cast<size_t>(line)]);
    const size_t sep = line ? 1 : 0;
    if (flag == kVerbatim) {
      const std::string_view v = verbatim.next();
      out.reserve_for(sep + v.size());
      if (sep) out.text.push_back('\n');
      out.text.append(v);
      continue;
    }
    const std::string_view month = months.next(), day = days.next(), time = times.next(), host = hosts.next();
    const u128 pid = read_varint128(s.pids, pid_pos);
    // Taken before the separator, so that a rollback removes the whole line including its leading
    // newline.
    const size_t start = out.text.size();
    // The 40 covers the fixed text and the pid: 3 spaces, 6 for " sshd[", 3 for "]: " and at most
    // 22 digits make 34.
    out.reserve_for(sep + month.size() + day.size() + time.size() + host.size() + 40);
    if (sep) out.text.push_back('\n');
    out.text.append(month).append(" ").append(day).append(" ").append(time).append(" ").append(host).append(
        " sshd[");
    put_decimal(out.text, pid);
    out.text.append("]: ");
    // Any flag other than 0x00 and 0x02 is read as a raw message, so an unknown value is no error.
    if (flag != kTemplated) {
      const std::string_view msg = rawmsgs.next();
      out.reserve_for(msg.size());
      out.text.append(msg);
      continue;
    }
    const u128 id = read_varint128(s.template_ids, tid_pos);
    const std::string_view item = vars_list.next();
    vars.clear();
    // "a\0\0b" gives "a", "" and "b", and a trailing separator gives a final empty variable. An
    // empty item gives no variables at all.
    if (!item.empty()) {
      size_t b = 0;
      while (true) {
        const void* z = std::memchr(item.data() + b, '\0', item.size() - b);
        const size_t e = z ? static_cast<size_t>(static_cast<const char*>(z) - item.data()) : item.size();
        vars.push_back(item.substr(b, e - b));
        if (!z) break;
        b = e + 1;
      }
    }
    if (id >= (u128{1} << 63)) throw IndexError("cannot fit 'int' into an index-sized integer");
    if (id >= templates.size()) throw IndexError("list index out of range");
    const auto t = static_cast<size_t>(id);
    if (!templates[t].writable) {
      // The text cannot be written; report it once every line has been read.
      if (!unwritable) unwritable = t;
      out.text.resize(start);
      continue;
    }
    if (!segments[t]) segments[t] = split_at_markers(templates[t].text);
    // An upper bound, as the template's length still includes its markers.
    size_t size = templates[t].text.size();
    for (std::string_view v : vars) size += v.size();
    out.reserve_for(size);
    fill_template(out.text, *segments[t], vars);
  }
  if (meta.trailing_nl) {
    out.reserve_for(1);
    out.text.push_back('\n');
  }
  if (unwritable) throw UnwritableTemplate(*unwritable);
  return std::move(out.text);
}

}  // namespace qz7::ssh
