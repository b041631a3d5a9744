// The tests a desktop request passes before it reaches an endpoint, on the raw bytes
// of its request target and headers (each header value as the bytes that arrived).
//
// The server listens on 127.0.0.1 only; these tests keep other web pages out of it:
// the Host test against DNS rebinding, the origin test against requests that another
// site's page makes the browser send, and the access key, compared in constant time.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qz7::desktop {

// True when the Host header names loopback: the value, stripped of white space at
// both ends and lower-cased, with a bracketed IPv6 literal taken from between "[" and
// the first "]" (or from after a "[" that is never closed), or else with the part
// after a single ":" dropped (a value with two or more colons stays whole), is
// "127.0.0.1", "localhost" or "::1", and what was dropped after the name is nothing or
// ":" and a port of ASCII letters and digits alone (so "127.0.0.1:8181@evil",
// "127.0.0.1:8181 evil" and "127.0.0.1:8181.evil" are refused). A missing header is
// the empty value (refused).
bool host_is_loopback(std::string_view host);

// True when an Origin header names the desktop's own page at port: one of
// "http://127.0.0.1:<port>", "http://localhost:<port>" and "http://[::1]:<port>"
// (white space around it ignored, letters compared without regard to case). Any other
// value, "null" and the empty value included, is another site.
bool origin_is_own(std::string_view origin, int port);

// True when a Sec-Fetch-Site header says the request comes from the desktop's own
// page or straight from the user: "same-origin" or "none".
bool fetch_site_allowed(std::string_view value);

// The access key test: true exactly when given holds the same bytes as key. The
// comparison reads every byte of equally long values whatever they hold, so its
// duration tells nothing about how much of a guess was right (the length may show).
bool key_matches(std::string_view key, std::string_view given);

// A Content-Length value as a byte count: one or more ASCII digits, with blanks and
// tabs around them allowed; nullopt for anything else (a sign, a fraction, other
// characters, an empty value). Counts beyond the 64-bit range give UINT64_MAX.
std::optional<uint64_t> content_length(std::string_view value);

// True when a Transfer-Encoding value names chunked coding alone: "chunked", letters
// in any case, blanks and tabs around it allowed.
bool is_chunked(std::string_view transfer_encoding);

// A request target split at the first "?" or "#": the path before it, compared as it
// is (no percent decoding), and the query between a "?" and any "#".
struct Target {
  std::string_view path;
  std::string_view query;
};
Target split_target(std::string_view target);

}  // namespace qz7::desktop
