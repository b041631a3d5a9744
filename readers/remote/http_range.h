// Byte-range GETs over HTTP and HTTPS, through libcurl.
//
// One easy handle per request, no retry, TLS verification on (libcurl's defaults). A
// request that receives nothing for the caller's idle time-out (connecting, waiting for
// the answer, or in the middle of a body) is given up, and the installed interrupt
// check (check_interrupt: Ctrl-C on the interpreter's main thread, work called off)
// runs every 100 ms while a request waits. Only http and https URLs are fetched. Redirects (301, 302, 303, 307,
// 308; at most 10) are followed here, hop by hop, rather than inside libcurl, so that
// every hop is checked: the target must be http or https, never http after https,
// and the credentials (Authorization and Cookie headers, the URL's userinfo) go only
// to the origin (scheme, host, port) of the URL the caller gave. Status and
// Content-Range are those of the final response.
//
// Every body read is capped: a partial reply (206) at the length asked, any other 2xx
// reply at the caller's ceiling; the bodies of redirects and error statuses are not
// read at all. Thread-safe: requests share nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/support/errors.h"

namespace qz7::readers {

// Request headers in the order they are sent: names unique case-insensitively.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The final response had a status outside 2xx: the urllib HTTPError of the binding.
struct HttpStatusError : Error {
  HttpStatusError(long code, std::string reason, std::string shown_url, HeaderList headers);
  long code;
  std::string reason;     // the status line's reason phrase (empty for HTTP/2)
  std::string shown_url;  // the URL of the final request, as messages show it
  HeaderList headers;     // the final response's headers
};

// No final response: the host cannot be reached, TLS failed, the connection broke...
// (the urllib URLError of the binding). os_errno is the system's error number when a
// system call failed, else 0; what() is libcurl's description.
struct HttpTransportError : Error {
  HttpTransportError(std::string message, int os_errno);
  int os_errno;
};

// Nothing came from the server for the idle time-out: what() is "the server sent
// nothing for <seconds> s (time-out): <url, shown>".
struct HttpStallError : Error {
  HttpStallError(const std::string& shown_url, std::chrono::milliseconds waited);
};

// How long a request may receive nothing before it is given up, unless the caller
// says otherwise.
inline constexpr std::chrono::milliseconds DEFAULT_IDLE_TIMEOUT{30000};

// The caller's headers as they go out: in the caller's order, a name repeated in
// another letter case keeping its first place and taking the later spelling and
// value, "Range" left out (the request's own range goes last). ValueError
// "Invalid header name '<name>'" for an empty name or one holding ":", white space
// or a control character, "Invalid header value '<value>'" for a value holding CR,
// LF or NUL, so that no header can smuggle another one in.
HeaderList request_headers(const HeaderList& caller);

// Checks a URL before any request: ContainerError "<url, shown>: only http and https
// URLs can be read" for any other scheme (or none), "<url, shown>: not a valid URL"
// for an http or https URL that does not parse or names no host. Messages show URLs as
// inspect::shown_url does: without userinfo, the query as "?" and an ellipsis.
void check_url(std::string_view url);

// One redirect step. current is the URL just requested, origin_url the URL whose
// origin the credentials belong to, location the reply's Location header.
struct RedirectHop {
  std::string url;       // the absolute target (its userinfo dropped when credentials do not go)
  bool credentials;      // whether the target shares origin_url's origin
};
// ContainerError "<current, shown>: redirect to <target, shown> refused (only http
// and https, never from https to http)" for another scheme, a downgrade or a Location
// that does not parse.
RedirectHop redirect_hop(std::string_view origin_url, std::string_view current, std::string_view location);

struct RangeLimits {
  uint64_t whole_max = 0;         // largest body of a 2xx reply other than 206
  bool require_partial = false;   // any reply but a 206 is refused before its body is read
  std::chrono::milliseconds idle_timeout = DEFAULT_IDLE_TIMEOUT;  // > 0
};

struct RangeReply {
  long status = 0;
  bool partial = false;          // a 206 reply: the bytes asked (or fewer, at the end)
  std::string body;
  std::string content_range;     // the final response's Content-Range, empty when absent
};

// GET url with headers (as request_headers returns them; credentials among them are
// dropped on a redirect to another origin) and "Range: bytes=<first>-<last>" last.
// REQUIRES: first <= last. A 206 must answer at first: ContainerError
// "<url>: range reply does not start at byte <first> (Content-Range: <value>)" when
// its Content-Range names another start, "<url>: range reply longer than the <n>
// bytes asked" past the range. With limits.require_partial, any other 2xx is
// "<url>: the server ignored the range request (status <code>)"; without, such a body
// longer than limits.whole_max is "<url>: reply of more than <whole_max> bytes to a
// range request". HttpStatusError for a final status outside 2xx (and for an 11th
// redirect, with urllib's text), HttpTransportError when no final response came,
// ContainerError for a refused URL or redirect, HttpStallError when a hop receives
// nothing for limits.idle_timeout; what check_interrupt() throws passes unchanged, as
// does std::bad_alloc.
RangeReply range_get(std::string_view url, const HeaderList& headers, uint64_t first, uint64_t last,
                     const RangeLimits& limits);

}  // namespace qz7::readers
