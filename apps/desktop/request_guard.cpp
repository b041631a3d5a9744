/*
 * Judges single request values (host, origin, fetch site, key, length, transfer coding) and splits
 * the request target, all without shared state, so the functions may be called in any order and
 * from any thread. The header tests except the key comparison first trim white space, then compare
 * or parse the bytes that remain. Letter case is folded for ASCII only, so the locale has no
 * influence. What trim and split_target return are views into the caller's bytes, which must
 * outlive them.
 */
#include "apps/desktop/request_guard.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <string>

#include "framework/support/char_classes.h"

namespace qz7::desktop {
namespace {

// s without the characters that pred accepts at both ends.
template <class Pred>
std::string_view trim(std::string_view s, Pred pred) {
  while (!s.empty() && pred(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && pred(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool is_blank(unsigned char c) { return c == ' ' || c == '\t'; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace

bool host_is_loopback(std::string_view host) {
  // White space as str.strip() sees it on text whose characters are the header's bytes.
  std::string h(trim(host, [](unsigned char c) { return is_space(c); }));
  // Lowering the whole value here lets the port test below accept a-z alone.
  for (char& c : h) c = ascii_lower(c);
  std::string_view name = h;
  // What follows the name: nothing, or ":" and a port of letters and digits alone, so
  // that no parser reads a name in it ("127.0.0.1:8181@evil", "127.0.0.1:8181.evil").
  std::string_view after;
  // "[::1]:8181" gives the name "::1" and the rest ":8181"; "[::1]x" is refused at once because
  // its rest does not start with a colon.
  if (name.starts_with('[')) {
    name.remove_prefix(1);
    const size_t close = name.find(']');
    if (close != std::string_view::npos) {
      after = name.substr(close + 1);
      name = name.substr(0, close);
      if (!after.empty() && after.front() != ':') return false;
    }
  } else {
    // Only a lone colon separates a port. "localhost:8181" is split, while a bare "::1" has a
    // second colon and stays whole, so that it can still match below.
    const size_t colon = name.find(':');
    if (colon != std::string_view::npos && name.find(':', colon + 1) == std::string_view::npos) {
      after = name.substr(colon);
      name = name.substr(0, colon);
    }
  }
  // Skipping one character is valid because the rest is not empty here and starts with a colon. A
  // colon with no port after it passes, as all_of holds for an empty range.
  if (!after.empty() &&
      !std::all_of(after.begin() + 1, after.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }))
    return false;
  return name == "127.0.0.1" || name == "localhost" || name == "::1";
}

bool origin_is_own(std::string_view origin, int port) {
  const std::string_view value = trim(origin, is_blank);
  const std::string port_text = std::to_string(port);
  // The port is compared as text and the prefixes end in a colon, so an origin without a port does
  // not match, nor does "08181" for 8181. For 8181 the first form needs exactly 17 + 4 = 21 bytes.
  for (std::string_view host : {"http://127.0.0.1:", "http://localhost:", "http://[::1]:"})
    if (value.size() == host.size() + port_text.size() && equal_ignoring_case(value.substr(0, host.size()), host) &&
        value.substr(host.size()) == port_text)
      return true;
  return false;
}

bool fetch_site_allowed(std::string_view value) {
  const std::string_view v = trim(value, is_blank);
  return equal_ignoring_case(v, "same-origin") || equal_ignoring_case(v, "none");
}

bool key_matches(std::string_view key, std::string_view given) {
  // The size test must come first: CRYPTO_memcmp reads key.size() bytes from both sides.
  return key.size() == given.size() && CRYPTO_memcmp(key.data(), given.data(), key.size()) == 0;
}

std::optional<uint64_t> content_length(std::string_view value) {
  const std::string_view digits = trim(value, is_blank);
  if (digits.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // The limit is tested before multiplying, since unsigned arithmetic would wrap silently. With
    // n = 1844674407370955161, a digit 5 gives exactly UINT64_MAX and a digit 6 saturates. Once
    // saturated n stays there, yet the loop goes on so that a later non-digit still gives nullopt.
    n = n > (UINT64_MAX - d) / 10 ? UINT64_MAX : n * 10 + d;
  }
  return n;
}

bool is_chunked(std::string_view transfer_encoding) {
  return equal_ignoring_case(trim(transfer_encoding, is_blank), "chunked");
}

Target split_target(std::string_view target) {
  const size_t end = target.find_first_of("?#");
  if (end == std::string_view::npos) return {target, {}};
  Target t{target.substr(0, end), {}};
  // "/a?x=1#f" gives the path "/a" and the query "x=1". In "/a#f?x" the "#" comes first, so the
  // query stays empty.
  if (target[end] == '?') {
    const std::string_view rest = target.substr(end + 1);
    t.query = rest.substr(0, rest.find('#'));
  }
  return t;
}

}  // namespace qz7::desktop
