/*
 * Fetches one byte range of a web URL with libcurl, following redirects itself so that each hop
 * can be refused or stripped of credentials. range_get checks the URL, then for each hop builds a
 * new curl handle and a Transfer, and perform drives it while the callbacks fill in headers, body
 * and any failure. The callbacks never throw through libcurl: they store what went wrong and stop
 * the transfer, and range_get raises it afterwards. A redirect goes through redirect_hop and round
 * the loop again, a 2xx reply is returned, and other statuses become HttpStatusError.
 */
#include "readers/remote/http_range.h"

#include <curl/curl.h>

#include <cctype>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "framework/container/format.h"
#include "framework/inspect/url_text.h"
#include "framework/support/interrupt.h"

namespace qz7::readers {

namespace {

using container::ContainerError;
using inspect::shown_url;

// Redirects followed, not requests sent: the first request is hop 0, so up to 11 requests go out
// and a redirect answered to the last one is an error.
constexpr int kMaxRedirects = 10;
// Header bytes kept of one response; a server that sends more is refused.
constexpr size_t kMaxHeaderBytes = size_t{1} << 20;

// libcurl's global set-up must come before its other calls. parse_url runs this, and range_get
// reaches it through check_url before it makes its first easy handle.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Compares header names without regard to case. The casts matter because std::tolower is undefined
// for a negative char.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Headers that range_get leaves out of a request once a redirect has led to an origin other than
// the first URL's.
bool is_credential(std::string_view name) { return same_name(name, "Authorization") || same_name(name, "Cookie"); }

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// CURLU is an opaque C handle, so unique_ptr needs libcurl's own clean-up function in place of
// delete.
struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, CurlUrlFree>;

// A part of a parsed URL; empty when it has none.
std::string url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  // A failed read and a missing part both come back as an empty string, so callers test for empty
  // and not for an error.
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || !out) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

// A parsed URL, any scheme; null when it does not parse.
UrlHandle parse_url(std::string_view url) {
  global_init();
  UrlHandle u(curl_url());
  if (!u) throw std::bad_alloc();
  const std::string text(url);
  // CURLU_NON_SUPPORT_SCHEME lets a URL such as ftp parse, so callers can refuse it by scheme with
  // a clearer message than a parse failure gives.
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return nullptr;
  return u;
}

// What must match for two URLs to count as the same server. Scheme and host are lowered by
// origin_of, so the plain string comparison ignores their case.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

// CURLU_DEFAULT_PORT fills in the scheme's port when the URL names none, so an https URL without a
// port equals the same one with 443.
Origin origin_of(CURLU* u) {
  return {lower(url_part(u, CURLUPART_SCHEME)), lower(url_part(u, CURLUPART_HOST)),
          url_part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT)};
}

bool web_scheme(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

// "bytes <first>-<last>/<total>": the first byte, when the value has that shape.
std::optional<uint64_t> range_start(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  // Six characters are the least that can hold the unit and one blank after it, so the blank test
  // below has something to look at.
  if (v.size() < 6 || !same_name(v.substr(0, 5), "bytes")) return std::nullopt;
  v.remove_prefix(5);
  if (v.empty() || (v.front() != ' ' && v.front() != '\t')) return std::nullopt;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  uint64_t n = 0;
  size_t i = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
    // Stops before n * 10 + 9 could wrap. The bound is 1844674407370955160, so a few values just
    // below 2^64 are refused as well.
    if (n > (UINT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(v[i] - '0');
  }
  if (i == 0 || i == v.size() || v[i] != '-') return std::nullopt;
  return n;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
// A request's header lines.
struct HeaderLines {
  curl_slist* list = nullptr;
  HeaderLines() = default;
  HeaderLines(const HeaderLines&) = delete;
  HeaderLines& operator=(const HeaderLines&) = delete;
  ~HeaderLines() { curl_slist_free_all(list); }
  void add(const std::string& line) {
    // On failure curl_slist_append returns null and leaves the old list intact, so list is
    // replaced only after the check and the destructor can still free it.
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (!grown) throw std::bad_alloc();
    list = grown;
  }
};

using Clock = std::chrono::steady_clock;

// One request's state, filled by libcurl's callbacks.
struct Transfer {
  // Borrowed from range_get, which owns the handle for the whole hop.
  CURL* curl = nullptr;
  Clock::time_point last_received;  // the request's start, then each piece of its reply
  // The first byte wanted and the number of bytes wanted. check_head compares the reply's start
  // with first and uses asked as the cap of a 206 body.
  uint64_t first = 0, asked = 0;
  const RangeLimits* limits = nullptr;
  std::string shown;

  std::string reason;
  HeaderList headers;  // of the last response seen
  bool head_checked = false;
  bool skip_body = false;  // not a 2xx reply: its body is not wanted
  // Most body bytes accepted. It stays 0 until check_head has seen a 2xx status it accepts.
  uint64_t cap = 0;
  size_t header_bytes = 0;
  std::string body;
  std::optional<std::string> failure;  // a refused reply, as ContainerError text
  std::exception_ptr error;            // thrown inside a callback, rethrown after the transfer

  // The first header of that name wins. An absent header and one with an empty value look the same
  // to the caller.
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (same_name(k, name)) return v;
    return {};
  }

  // Decides, once the headers are in, what of the body may be read.
  void check_head() {
    // Set first so that the decision is made once, whichever branch returns: on the first body
    // piece, or from range_get when no body came.
    head_checked = true;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
      skip_body = true;
      return;
    }
    // A 206 may carry no more than was asked. Its Content-Range is checked only when present, and
    // a start other than first is refused because the bytes would be taken for the wrong offset.
    if (status == 206) {
      cap = asked;
      const std::string cr = header("Content-Range");
      if (!cr.empty()) {
        const std::optional<uint64_t> start = range_start(cr);
        if (!start || *start != first)
          failure = shown + ": range reply does not start at byte " + std::to_string(first) + " (Content-Range: " +
                    cr + ")";
      }
      return;
    }
    // Another 2xx status means the body is not the range asked for. It is refused outright or,
    // when the limits allow it, read up to whole_max.
    if (limits->require_partial) {
      failure = shown + ": the server ignored the range request (status " + std::to_string(status) + ")";
      return;
    }
    cap = limits->whole_max;
  }

  size_t on_body(const char* data, size_t n) {
    if (!head_checked) check_head();
    // Returning fewer bytes than were offered makes libcurl end with CURLE_WRITE_ERROR. range_get
    // tells the cases apart by failure and skip_body.
    if (failure || skip_body) return 0;  // stops the transfer
    // Written as a subtraction so that it cannot overflow: body never grows past cap, so the
    // difference is not negative. With cap 100 and 90 bytes held, a piece of 10 fits and one of 11
    // is refused. A body shorter than asked is not an error here.
    if (n > cap - body.size()) {
      long status = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      failure = status == 206 ? shown + ": range reply longer than the " + std::to_string(asked) + " bytes asked"
                              : shown + ": reply of more than " + std::to_string(cap) + " bytes to a range request";
      return 0;
    }
    body.append(data, n);
    return n;
  }

  // false: the transfer stops.
  bool on_header(std::string_view line) {
    // Counted before the line end is stripped and before the line is stored, so memory stays
    // bounded whatever the server sends.
    header_bytes += line.size();
    if (header_bytes > kMaxHeaderBytes) {
      failure = shown + ": response headers longer than " + std::to_string(kMaxHeaderBytes) + " bytes";
      return false;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
      // A new response (an interim one came before): only the last one counts.
      headers.clear();
      reason.clear();
      // The reason is what follows the second space: "HTTP/1.1 404 Not Found" gives "Not Found". A
      // status line without a second space leaves it empty.
      const size_t sp = line.find(' ');
      const size_t sp2 = sp == std::string_view::npos ? sp : line.find(' ', sp + 1);
      if (sp2 != std::string_view::npos) reason = std::string(line.substr(sp2 + 1));
      header_bytes = line.size();
      return true;
    }
    const size_t colon = line.find(':');
    // Lines without a colon, such as the blank one that ends the headers, are accepted and
    // ignored.
    if (colon == std::string_view::npos) return true;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    return true;
  }
};

// The callbacks let no exception through libcurl.
size_t write_cb(char* data, size_t size, size_t n, void* user) {
  Transfer* t = static_cast<Transfer*>(user);
  t->last_received = Clock::now();
  try {
    return t->on_body(data, size * n);
  } catch (...) {
    t->error = std::current_exception();
    return 0;
  }
}

size_t header_cb(char* data, size_t size, size_t n, void* user) {
  Transfer* t = static_cast<Transfer*>(user);
  t->last_received = Clock::now();
  try {
    // libcurl takes any count other than the full size as an order to stop, hence 0 for a refused
    // header.
    return t->on_header(std::string_view(data, size * n)) ? size * n : 0;
  } catch (...) {
    t->error = std::current_exception();
    return 0;
  }
}

struct CurlMultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// How often a waiting request looks for an interrupt and for its time-out.
constexpr std::chrono::milliseconds kPollInterval{100};

// Carries out t's request and answers libcurl's result for it. Between the waits for
// the connection, at most kPollInterval each, the interrupt check runs and a request
// that has received nothing for idle is given up (HttpStallError).
CURLcode perform(Transfer& t, std::chrono::milliseconds idle) {
  std::unique_ptr<CURLM, CurlMultiFree> multi(curl_multi_init());
  if (!multi) throw std::bad_alloc();
  if (curl_multi_add_handle(multi.get(), t.curl) != CURLM_OK) throw std::bad_alloc();
  // Declared after multi, so it is destroyed first and the easy handle leaves the multi handle
  // before that is cleaned up, also when an exception ends the loop.
  struct Added {
    CURLM* multi;
    CURL* easy;
    ~Added() { curl_multi_remove_handle(multi, easy); }
  } added{multi.get(), t.curl};
  // Starts the idle clock, so connecting counts as waiting too. The callbacks move it on with each
  // piece received, so a slow but steady reply does not time out.
  t.last_received = Clock::now();
  while (true) {
    int running = 0;
    const CURLMcode done = curl_multi_perform(multi.get(), &running);
    if (done == CURLM_OUT_OF_MEMORY) throw std::bad_alloc();
    if (done != CURLM_OK) throw HttpTransportError(curl_multi_strerror(done), 0);
    // Tested before the idle limit, so a transfer that has just finished is not reported as
    // stalled.
    if (running == 0) break;
    if (Clock::now() - t.last_received >= idle) throw HttpStallError(t.shown, idle);
    check_interrupt();
    const CURLMcode waited = curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(kPollInterval.count()), nullptr);
    if (waited == CURLM_OUT_OF_MEMORY) throw std::bad_alloc();
    if (waited != CURLM_OK) throw HttpTransportError(curl_multi_strerror(waited), 0);
  }
  int left = 0;
  // With no transfer running, the result is read from the message queue, as curl_multi_perform
  // itself reports only errors of the multi handle.
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == t.curl) return msg->data.result;
  throw HttpTransportError("the request ended without a result", 0);
}

// "2", "0.5", "1.25": seconds of a duration, without trailing zeros.
std::string seconds_text(std::chrono::milliseconds d) {
  std::string s = std::to_string(d.count() / 1000);
  if (const long long ms = d.count() % 1000; ms != 0) {
    // Adding 1000 keeps the leading zeros: 5 ms becomes "1005", then "005", and the text is
    // "0.005". The loop below ends because ms is not 0, so some digit is not a zero.
    std::string frac = std::to_string(1000 + ms).substr(1);
    while (frac.back() == '0') frac.pop_back();
    s += "." + frac;
  }
  return s;
}

// Statuses whose Location is followed. Others in the 3xx range, such as 304, end as
// HttpStatusError.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Visible ASCII except the colon, which would end the name early on the header line.
bool legal_name_char(unsigned char c) { return c > 0x20 && c < 0x7F && c != ':'; }

}  // namespace

// The base is initialised first, so the message is built from reason_ before the member below
// moves it away.
HttpStatusError::HttpStatusError(long code_, std::string reason_, std::string shown_url_, HeaderList headers_)
    : Error("HTTP Error " + std::to_string(code_) + ": " + reason_),
      code(code_),
      reason(std::move(reason_)),
      shown_url(std::move(shown_url_)),
      headers(std::move(headers_)) {}

// An os_errno_ of 0 means that no system error number is known.
HttpTransportError::HttpTransportError(std::string message, int os_errno_)
    : Error(std::move(message)), os_errno(os_errno_) {}

HttpStallError::HttpStallError(const std::string& shown_url, std::chrono::milliseconds waited)
    : Error("the server sent nothing for " + seconds_text(waited) + " s (time-out): " + shown_url) {}

HeaderList request_headers(const HeaderList& caller) {
  HeaderList out;
  for (const auto& [name, value] : caller) {
    bool legal = !name.empty();
    for (unsigned char c : name) legal = legal && legal_name_char(c);
    if (!legal) throw ValueError("Invalid header name '" + name + "'");
    // A line break would start another header line and a NUL would cut the text where it is passed
    // as a C string. The length 3 is given because the literal would otherwise end at its NUL.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      throw ValueError("Invalid header value '" + value + "'");
    // range_get adds its own Range line, so the caller's is dropped. It is still checked above, so
    // an illegal one throws.
    if (same_name(name, "Range")) continue;
    bool replaced = false;
    for (auto& [k, v] : out) {
      // A repeated name takes the later spelling and value but keeps the first one's place: "A:
      // 1", "B: 2", "a: 3" becomes "a: 3", "B: 2".
      if (same_name(k, name)) {
        k = name;
        v = value;
        replaced = true;
        break;
      }
    }
    if (!replaced) out.emplace_back(name, value);
  }
  return out;
}

void check_url(std::string_view url) {
  UrlHandle u = parse_url(url);
  const std::string scheme = u ? lower(url_part(u.get(), CURLUPART_SCHEME)) : std::string();
  if (u && !web_scheme(scheme)) throw ContainerError(shown_url(url) + ": only http and https URLs can be read");
  if (!u || url_part(u.get(), CURLUPART_HOST).empty()) {
    // Picks the message when the URL did not parse or has no host. Text with a web scheme is
    // called invalid, and other text, including text with no colon, is told which schemes can be
    // read.
    const std::string_view head = url.substr(0, url.find(':'));
    if (!web_scheme(lower(std::string(head))))
      throw ContainerError(shown_url(url) + ": only http and https URLs can be read");
    throw ContainerError(shown_url(url) + ": not a valid URL");
  }
}

RedirectHop redirect_hop(std::string_view origin_url, std::string_view current, std::string_view location) {
  UrlHandle from = parse_url(current);
  UrlHandle base = parse_url(origin_url);
  std::optional<std::string> target;
  bool allowed = false;
  if (from && base) {
    // Setting a URL on a copy of the current one resolves a relative Location against it: from
    // path /a/b, "c" leads to /a/c.
    UrlHandle to(curl_url_dup(from.get()));
    if (!to) throw std::bad_alloc();
    const std::string loc(location);
    if (curl_url_set(to.get(), CURLUPART_URL, loc.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
      const Origin o_from = origin_of(from.get()), o_to = origin_of(to.get());
      allowed = web_scheme(o_to.scheme) && !o_to.host.empty() && !(o_from.scheme == "https" && o_to.scheme == "http");
      // Compared with the first URL and not with the previous hop, so credentials are held back on
      // a foreign host and sent again if a later hop returns to the first origin.
      RedirectHop hop{{}, o_to == origin_of(base.get())};
      if (!hop.credentials) {
        // Credentials can also sit in the URL itself, so the user and password are removed from
        // the target as well.
        curl_url_set(to.get(), CURLUPART_USER, nullptr, 0);
        curl_url_set(to.get(), CURLUPART_PASSWORD, nullptr, 0);
      }
      hop.url = url_part(to.get(), CURLUPART_URL);
      if (allowed && !hop.url.empty()) return hop;
      // Keeps the resolved URL for the error text. When nothing could be resolved, the raw
      // Location is shown.
      target = hop.url;
    }
  }
  throw ContainerError(shown_url(current) + ": redirect to " + shown_url(target ? *target : location) +
                       " refused (only http and https, never from https to http)");
}

RangeReply range_get(std::string_view url_arg, const HeaderList& headers, uint64_t first, uint64_t last,
                     const RangeLimits& limits) {
  check_url(url_arg);
  const std::string origin(url_arg);
  std::string url = origin;
  bool credentials = true;
  // Each pass is one request on a new handle, so no option or header of the previous hop carries
  // over.
  for (int hops = 0;; ++hops) {
    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl) throw std::bad_alloc();
    HeaderLines lines;
    for (const auto& [name, value] : headers) {
      if (!credentials && is_credential(name)) continue;
      // "Name;" sends an empty value ("Name:" would remove libcurl's own header).
      lines.add(value.empty() ? name + ";" : name + ": " + value);
    }
    lines.add("Range: bytes=" + std::to_string(first) + "-" + std::to_string(last));

    Transfer t;
    t.curl = curl.get();
    t.first = first;
    // Both ends are inclusive: 100 to 199 is 100 bytes. last must not be below first, or the count
    // wraps.
    t.asked = last - first + 1;
    t.limits = &limits;
    t.shown = shown_url(url);
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // libcurl must not follow redirects by itself, or redirect_hop could neither refuse a target
    // nor hold back credentials.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    // Keeps libcurl from using signals, which would affect the whole process and its other
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Keeps a proxy's reply to CONNECT out of header_cb, so its headers are not collected as the
    // server's.
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, lines.list);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_cb);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, header_cb);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    const CURLcode rc = perform(t, limits.idle_timeout);
    // Comes before rc is looked at, since an exception in a callback also shows up as a failed
    // transfer and would lose its real cause.
    if (t.error) std::rethrow_exception(t.error);
    if (rc == CURLE_OUT_OF_MEMORY) throw std::bad_alloc();
    // on_body is not called for a reply without a body, so its status and Content-Range are
    // checked here.
    if (!t.failure && (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.skip_body)) && !t.head_checked)
      t.check_head();
    if (t.failure) throw ContainerError(*t.failure);
    // A write error with skip_body set is the stop that on_body asked for on a non-2xx reply. It
    // goes on to the status handling below.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.skip_body)) {
      long os_errno = 0;
      curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
      // errbuf starts out empty, so the general text for rc is used when libcurl wrote no detail.
      const std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      throw HttpTransportError(inspect::hide_url_secrets(text, url), static_cast<int>(os_errno));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status <= 299) {
      RangeReply reply;
      reply.status = status;
      // Tells the caller how to read body: when false, the server did not answer with 206 and the
      // bytes are not the range asked for.
      reply.partial = status == 206;
      reply.body = std::move(t.body);
      reply.content_range = t.header("Content-Range");
      return reply;
    }
    const std::string location = t.header("Location");
    if (!is_redirect(status) || location.empty())
      throw HttpStatusError(status, t.reason, t.shown, std::move(t.headers));
    if (hops == kMaxRedirects)
      throw HttpStatusError(status,
                            "The HTTP server returned a redirect error that would lead to an infinite loop.\n"
                            "The last 30x error message was:\n" +
                                t.reason,
                            t.shown, std::move(t.headers));
    // origin stays the first URL on every hop, while url is the base for a relative Location.
    RedirectHop hop = redirect_hop(origin, url, location);
    url = std::move(hop.url);
    credentials = hop.credentials;
  }
}

}  // namespace qz7::readers
