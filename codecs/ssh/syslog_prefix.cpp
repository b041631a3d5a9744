#include "syslog_prefix.h"

#include <array>
#include <cstring>

#include "framework/support/char_classes.h"

namespace qz7::ssh {
namespace {

constexpr std::array<bool, 256> make_space_table() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = is_space(static_cast<char32_t>(c));
  return t;
}
constexpr std::array<bool, 256> kSpace = make_space_table();

inline bool digit(char c) { return c >= '0' && c <= '9'; }
inline bool upper(char c) { return c >= 'A' && c <= 'Z'; }
inline bool lower(char c) { return c >= 'a' && c <= 'z'; }

constexpr std::string_view kDaemon = " sshd[";

}  // namespace

bool is_latin1_space(unsigned char c) { return kSpace[c]; }

std::optional<SyslogPrefix> scan_syslog_prefix(std::string_view line) {
  // "Mon DD HH:MM:SS " takes 16 characters, the host at least one more.
  const char* s = line.data();
  const size_t n = line.size();
  if (n < 17) return std::nullopt;
  if (!(upper(s[0]) && lower(s[1]) && lower(s[2]) && s[3] == ' ')) return std::nullopt;
  if (!((s[4] == ' ' || digit(s[4])) && digit(s[5]) && s[6] == ' ')) return std::nullopt;
  if (!(digit(s[7]) && digit(s[8]) && s[9] == ':' && digit(s[10]) && digit(s[11]) && s[12] == ':' &&
        digit(s[13]) && digit(s[14]) && s[15] == ' '))
    return std::nullopt;
  // The host is the whole run of non-white characters: a shorter run would have to
  // be followed by " sshd[", whose first character is white space.
  size_t p = 16;
  while (p < n && !kSpace[static_cast<unsigned char>(s[p])]) ++p;
  if (p == 16) return std::nullopt;
  const size_t host_end = p;
  if (line.compare(p, kDaemon.size(), kDaemon) != 0) return std::nullopt;
  p += kDaemon.size();
  const size_t pid_begin = p;
  while (p < n && digit(s[p])) ++p;  // likewise the whole run of digits
  if (p == pid_begin) return std::nullopt;
  const size_t pid_end = p;
  if (n - p < 3 || s[p] != ']' || s[p + 1] != ':' || s[p + 2] != ' ') return std::nullopt;
  p += 3;
  // The message runs to the end; a "\n" may only stand last, outside the match.
  size_t end = n;
  if (const void* nl = std::memchr(s + p, '\n', n - p)) {
    end = static_cast<size_t>(static_cast<const char*>(nl) - s);
    if (end != n - 1) return std::nullopt;
  }
  SyslogPrefix r;
  r.month = line.substr(0, 3);
  r.day = line.substr(4, 2);
  r.time = line.substr(7, 8);
  r.host = line.substr(16, host_end - 16);
  r.pid = line.substr(pid_begin, pid_end - pid_begin);
  r.message = line.substr(p, end - p);
  r.match_end = end;
  return r;
}

}  // namespace qz7::ssh
