// The syslog prefix of an OpenSSH daemon line: "Mon DD HH:MM:SS host sshd[pid]: message".
//
// The scanner accepts exactly what the interpreter's regular expression
//     ^([A-Z][a-z]{2}) ([ \d]\d) (\d\d:\d\d:\d\d) (\S+) sshd\[(\d+)\]: (.*)$
// accepts on Latin-1 text: a digit is 0-9 only; white space is exactly 0x09-0x0D,
// 0x1C-0x1F, 0x20, 0x85 and 0xA0; letters are compared without case folding; the
// message holds no "\n", and the end anchor also accepts one final "\n", which is
// then belongs to neither the message nor the match.
#pragma once

#include <optional>
#include <string_view>

namespace qz7::ssh {

// The pattern text above, as the module exposes it.
inline constexpr std::string_view kPrefixPattern =
    R"(^([A-Z][a-z]{2}) ([ \d]\d) (\d\d:\d\d:\d\d) (\S+) sshd\[(\d+)\]: (.*)$)";

// The six fields of a prefixed line, as views into the scanned line.
struct SyslogPrefix {
  std::string_view month, day, time, host, pid, message;
  // Length of the match: the whole line, or the line without its final "\n".
  size_t match_end = 0;
};

// White space of the interpreter's "\s" on Latin-1 characters.
bool is_latin1_space(unsigned char c);

// Scans line from its first character. std::nullopt when the pattern does not match.
std::optional<SyslogPrefix> scan_syslog_prefix(std::string_view line);

}  // namespace qz7::ssh
