/*
 * Turns the raw Latin-1 path and query of a request into UTF-8 strings. bucket_and_key decodes the
 * path through unquote before it splits, so an encoded slash also cuts; query_map only splits, and
 * its callers decode a value after looking it up.
 */
#include "services/s3_api/request_text.h"

#include "framework/support/percent.h"
#include "framework/support/utf8.h"

namespace qz7::s3 {

std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) append_utf8(out, static_cast<uint8_t>(ch));
  return out;
}

std::string latin1_lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    const auto c = static_cast<uint8_t>(ch);
    // 0xD7 is the multiplication sign, which sits among the capitals but has no lower case. 0xC9
    // becomes 0xE9.
    if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) ch = static_cast<char>(c + 0x20);
  }
  return out;
}

std::string unquote(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<uint8_t>(s[i]) >= 0x80) {
      append_utf8(out, static_cast<uint8_t>(s[i++]));
      continue;
    }
    const size_t run_start = i;
    while (i < s.size() && static_cast<uint8_t>(s[i]) < 0x80) ++i;
    // A run is decoded as a whole, so a character spelled as several escapes, such as %C3%A9,
    // comes out as one.
    const std::string run = percent_decode(s.substr(run_start, i - run_start));
    const size_t start = out.size();
    // The call with a null buffer only measures; the second one writes into the space made.
    out.resize(start + utf8_replace_invalid(run, nullptr));
    utf8_replace_invalid(run, out.data() + start);
  }
  return out;
}

std::unordered_map<std::string, std::string> query_map(std::string_view raw_query) {
  std::unordered_map<std::string, std::string> q;
  size_t start = 0;
  while (start <= raw_query.size()) {
    size_t end = raw_query.find('&', start);
    if (end == std::string_view::npos) end = raw_query.size();
    const std::string_view item = raw_query.substr(start, end - start);
    if (!item.empty()) {
      const size_t eq = item.find('=');
      if (eq == std::string_view::npos) q[std::string(item)] = "";
      else q[std::string(item.substr(0, eq))] = std::string(item.substr(eq + 1));
    }
    start = end + 1;
  }
  return q;
}

BucketKey bucket_and_key(std::string_view raw_path) {
  std::string decoded = unquote(raw_path);
  const size_t lead = decoded.find_first_not_of('/');
  // A path of slashes alone becomes empty and names no bucket.
  decoded.erase(0, lead == std::string::npos ? decoded.size() : lead);
  const size_t slash = decoded.find('/');
  if (slash == std::string::npos) return {std::move(decoded), std::string()};
  return {decoded.substr(0, slash), decoded.substr(slash + 1)};
}

}  // namespace qz7::s3
