/*
 * Checks the AWS Signature Version 4 carried in a request's Authorization header, by rebuilding
 * the text the client signed and comparing the resulting HMAC with the one it sent. verify goes
 * through numbered steps and returns at the first refusal, so their order decides which reason is
 * reported; reason_text puts that reason into words. Key derivation, query ordering, space folding
 * and date parsing are separate functions that verify combines. The key pair is set at
 * construction and verify changes no state. Parsed pieces are views into the caller's strings,
 * which must stay alive during the call.
 */
#include "services/s3_api/sigv4.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <utility>
#include <vector>

#include "framework/support/civil_date.h"
#include "framework/support/sha256.h"

namespace qz7::s3 {

namespace {

constexpr std::string_view ALGORITHM = "AWS4-HMAC-SHA256";
constexpr std::string_view SCHEME = "AWS4-HMAC-SHA256 ";

// Byte length of the white-space character (the interpreter's str.isspace) that
// begins at pos in UTF-8 text, or 0.
size_t space_at(std::string_view s, size_t pos) {
  // Yields 0 past the end, which matches none of the sequences below, so a character cut off by
  // the end of the text is not taken for a space.
  const auto b = [&](size_t i) { return pos + i < s.size() ? static_cast<uint8_t>(s[pos + i]) : 0u; };
  const unsigned c = b(0);
  // 0x1C to 0x1F are spaces to str.isspace though not to C's isspace.
  if (c == 0x20 || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return 1;
  if (c == 0xC2) return b(1) == 0x85 || b(1) == 0xA0 ? 2 : 0;
  if (c == 0xE1) return b(1) == 0x9A && b(2) == 0x80 ? 3 : 0;  // U+1680
  if (c == 0xE2 && b(1) == 0x80) {
    const unsigned t = b(2);  // U+2000..200A, U+2028, U+2029, U+202F
    return (t >= 0x80 && t <= 0x8A) || t == 0xA8 || t == 0xA9 || t == 0xAF ? 3 : 0;
  }
  if (c == 0xE2 && b(1) == 0x81) return b(2) == 0x9F ? 3 : 0;   // U+205F
  if (c == 0xE3 && b(1) == 0x80) return b(2) == 0x80 ? 3 : 0;   // U+3000
  return 0;
}

// Byte length of the white-space character that ends just before end, or 0.
size_t space_before(std::string_view s, size_t end) {
  // Tries each length and accepts only a character that fills it exactly. For the bytes E3 80 80,
  // lengths 1 and 2 start on a continuation byte and fail, and length 3 matches U+3000.
  for (size_t n = 1; n <= 3 && n <= end; ++n)
    if (space_at(s, end - n) == n) return n;
  return 0;
}

// Empty pieces are kept and the result has at least one element: "a//b" gives three pieces, an
// empty text gives one empty piece. The count of scope parts in verify relies on this.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

bool ascii(std::string_view s) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative there and pass the
  // comparison.
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<uint8_t>(c) < 0x80; });
}

std::string to_hex(const uint8_t* p, size_t n) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(hex[p[i] >> 4]);
    out.push_back(hex[p[i] & 15]);
  }
  return out;
}

// The view borrows the digest's bytes, so the digest has to stay alive while the view is used.
std::string_view as_view(const HmacSha256& d) { return {reinterpret_cast<const char*>(d.data()), d.size()}; }

const std::string* find(const HeaderMap& headers, const std::string& name) {
  const auto it = headers.find(name);
  return it == headers.end() ? nullptr : &it->second;
}

}  // namespace

std::string reason_text(const Verdict& v, const std::function<std::string(std::string_view)>& quote) {
  switch (v.refusal) {
    case Refusal::none:
      return "ok";
    case Refusal::missing_authorization:
      return "missing SigV4 Authorization header";
    case Refusal::malformed_authorization:
      return "malformed Authorization header";
    case Refusal::unknown_access_key:
      return "unknown access key";
    case Refusal::bad_date:
      return "missing or malformed x-amz-date";
    case Refusal::clock_skew:
      return "request time too far from server time";
    case Refusal::header_absent:
      return "signed header " + quote(v.absent_header) + " absent from request";
    case Refusal::host_and_date_unsigned:
      return "host and x-amz-date must be signed";
    case Refusal::signature_mismatch:
      return "signature mismatch";
  }
  // Reached only by a value outside the enumerators, as the switch has no default.
  return "signature mismatch";
}

std::string_view trim_space(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e) {
    const size_t n = space_at(text, b);
    if (n == 0) break;
    b += n;
  }
  while (e > b) {
    const size_t n = space_before(text, e);
    // Keeps e from moving below b, where the unsigned e - b would wrap around.
    if (n == 0 || e - n < b) break;
    e -= n;
  }
  return text.substr(b, e - b);
}

// Trims both ends and turns each inner run of white space into one plain space: "  a \t b "
// becomes "a b".
std::string fold_space(std::string_view text) {
  const std::string_view t = trim_space(text);
  std::string out;
  out.reserve(t.size());
  size_t i = 0;
  while (i < t.size()) {
    size_t n = space_at(t, i);
    if (n == 0) {
      out.push_back(t[i++]);
      continue;
    }
    // Ends at the end of the text too, because space_at returns 0 there.
    while (n != 0) {
      i += n;
      n = space_at(t, i);
    }
    out.push_back(' ');
  }
  return out;
}

double wall_clock() {
  // The real-time clock, not a monotonic one, because the result is meant to be compared with
  // calendar times such as x-amz-date.
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Orders the query by name and then value, comparing bytes as sent, with no percent-decoding or
// re-encoding. A name without "=" gains one: "b=2&a&b=1" becomes "a=&b=1&b=2".
std::string canonical_query(std::string_view raw_query) {
  if (raw_query.empty()) return {};
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  for (std::string_view item : split(raw_query, '&')) {
    if (item.empty()) continue;
    // Only the first "=" separates; later ones stay in the value.
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) pairs.emplace_back(item, std::string_view());
    else pairs.emplace_back(item.substr(0, eq), item.substr(eq + 1));
  }
  std::stable_sort(pairs.begin(), pairs.end());
  std::string out;
  out.reserve(raw_query.size() + pairs.size());
  for (const auto& [name, value] : pairs) {
    // Testing out for emptiness is enough to find the first pair, since even a pair with an empty
    // name has written its "=".
    if (!out.empty()) out.push_back('&');
    out.append(name).push_back('=');
    out.append(value);
  }
  return out;
}

HmacSha256 sigv4_signing_key(std::string_view secret, std::string_view scope_date, std::string_view region,
                             std::string_view service) {
  // Each HMAC result is the key of the next, so the order date, region, service is fixed. The key
  // depends on nothing of the single request, so it can serve all requests of one scope through
  // sigv4_signature_with.
  std::string first = "AWS4";
  first.append(secret);
  const HmacSha256 date_key = hmac(first, scope_date);
  const HmacSha256 region_key = hmac(as_view(date_key), region);
  const HmacSha256 service_key = hmac(as_view(region_key), service);
  return hmac(as_view(service_key), "aws4_request");
}

std::string sigv4_signature_with(const HmacSha256& signing_key, std::string_view string_to_sign) {
  const HmacSha256 sig = hmac(as_view(signing_key), string_to_sign);
  // 32 bytes become 64 lower-case hex digits.
  return to_hex(sig.data(), sig.size());
}

std::string sigv4_signature(std::string_view secret, std::string_view scope_date, std::string_view region,
                            std::string_view service, std::string_view string_to_sign) {
  return sigv4_signature_with(sigv4_signing_key(secret, scope_date, region, service), string_to_sign);
}

// Accepts exactly the form YYYYMMDDTHHMMSSZ and gives UTC seconds since 1970. "19700102T000130Z"
// is one day, 86400, plus 90 seconds: 86490.
std::optional<int64_t> parse_amz_date(std::string_view t) {
  if (t.size() != 16 || t[8] != 'T' || t[15] != 'Z') return std::nullopt;
  const auto num = [&](size_t at, size_t len) -> int {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) {
      // The -1 of a non-digit falls outside every range tested below, so bad characters and bad
      // numbers are refused in one place.
      if (t[i] < '0' || t[i] > '9') return -1;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  const int y = num(0, 4), mo = num(4, 2), d = num(6, 2), h = num(9, 2), mi = num(11, 2), s = num(13, 2);
  if (y < 1 || mo < 1 || mo > 12 || d < 1 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59)
    return std::nullopt;
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // Runs after the month check, which keeps the index within the table. February has 29 days in
  // 2000 but 28 in 2100, which divides by 100 and not by 400.
  if (d > days[mo - 1] + (mo == 2 && leap ? 1 : 0)) return std::nullopt;
  return days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + s;
}

SigV4Verifier::SigV4Verifier(std::string access_key, std::string secret_key)
    : access_key_(std::move(access_key)), secret_key_(std::move(secret_key)) {}

// method and raw_path enter the signed text unchanged and raw_query is only reordered, so a caller
// that decodes or normalises them first makes correct signatures mismatch. now is in seconds since
// 1970, as wall_clock gives it.
Verdict SigV4Verifier::verify(std::string_view method, std::string_view raw_path, std::string_view raw_query,
                              const HeaderMap& headers, double now) const {
  const auto refuse = [](Refusal r) { return Verdict{r, {}}; };

  // 1. The scheme.
  const std::string* auth = find(headers, "authorization");
  const std::string_view authorization = auth ? std::string_view(*auth) : std::string_view();
  // SCHEME ends in a space, so a longer scheme name that merely begins the same way is refused. An
  // absent header reads as empty text and gets the same refusal.
  if (authorization.substr(0, SCHEME.size()) != SCHEME) return refuse(Refusal::missing_authorization);

  // 2. The fields; a later field of a name replaces an earlier one.
  std::unordered_map<std::string_view, std::string_view> fields;
  for (std::string_view piece : split(authorization.substr(SCHEME.size()), ',')) {
    piece = trim_space(piece);
    // Splits at the first "=" only, so a value keeps later ones.
    const size_t eq = piece.find('=');
    if (eq == std::string_view::npos) fields[piece] = std::string_view();
    else fields[piece.substr(0, eq)] = piece.substr(eq + 1);
  }

  // 3. Credential, SignedHeaders and Signature.
  const auto cred = fields.find("Credential"), signed_field = fields.find("SignedHeaders"),
             sig_field = fields.find("Signature");
  if (cred == fields.end() || signed_field == fields.end() || sig_field == fields.end())
    return refuse(Refusal::malformed_authorization);
  const std::vector<std::string_view> scope = split(cred->second, '/');
  // The parts are key id, date, region, service and terminator, as in
  // KEY/20240101/us-east-1/s3/aws4_request. A key id containing a slash would give six parts and
  // be refused as malformed.
  if (scope.size() != 5) return refuse(Refusal::malformed_authorization);
  const std::vector<std::string_view> signed_headers = split(signed_field->second, ';');

  // 4. The terminator, then the key id (constant time, ASCII only).
  if (scope[4] != "aws4_request") return refuse(Refusal::unknown_access_key);
  // The test of access_key_ means that a configured key id with non-ASCII characters matches no
  // request.
  if (!ascii(scope[0]) || !ascii(access_key_) || !constant_time_equal(scope[0], access_key_))
    return refuse(Refusal::unknown_access_key);

  // 5, 6. The request time and the clock.
  const std::string* date_header = find(headers, "x-amz-date");
  // A missing header becomes empty text, which parse_amz_date rejects by its length, so missing
  // and malformed dates share one refusal.
  const std::string_view amz_date = date_header ? std::string_view(*date_header) : std::string_view();
  const auto when = parse_amz_date(amz_date);
  if (!when) return refuse(Refusal::bad_date);
  // Applies to both early and late requests; a difference of exactly CLOCK_SKEW is still accepted.
  if (std::fabs(now - static_cast<double>(*when)) > CLOCK_SKEW) return refuse(Refusal::clock_skew);

  // 7. The payload hash, as claimed.
  const std::string* claimed = find(headers, "x-amz-content-sha256");
  // verify is given no body, so a match shows that the client signed this claim, not that the body
  // has this hash. Comparing the two is up to the caller.
  const std::string_view payload_hash = claimed ? std::string_view(*claimed) : std::string_view("UNSIGNED-PAYLOAD");

  // 8. The canonical headers, in the client's order, repeats kept.
  std::string canonical_headers;
  bool host_signed = false, date_signed = false;
  for (std::string_view name : signed_headers) {
    // Names are looked up as the client wrote them while the map's are lower case, so "Host" in
    // SignedHeaders is reported as absent. An empty SignedHeaders yields one empty name.
    const auto it = headers.find(std::string(name));
    if (it == headers.end()) return Verdict{Refusal::header_absent, std::string(name)};
    canonical_headers.append(name).push_back(':');
    canonical_headers.append(fold_space(it->second)).push_back('\n');
    host_signed = host_signed || name == "host";
    date_signed = date_signed || name == "x-amz-date";
  }
  // The clock check above means something only when the signature covers the date. Being after the
  // loop, this refusal gives way to that of an absent header.
  if (!host_signed || !date_signed) return refuse(Refusal::host_and_date_unsigned);

  // 9. The canonical request.
  std::string canonical;
  canonical.reserve(raw_path.size() + raw_query.size() + canonical_headers.size() + 256);
  canonical.append(method).push_back('\n');
  canonical.append(raw_path).push_back('\n');
  canonical.append(canonical_query(raw_query)).push_back('\n');
  // canonical_headers already ends in a newline, so this one makes the empty line that must
  // separate the headers from the list of their names.
  canonical.append(canonical_headers).push_back('\n');
  canonical.append(signed_field->second).push_back('\n');
  // No newline follows the last part; one more byte would change the hash.
  canonical.append(payload_hash);

  // 10, 11. The credential scope and the string to sign.
  std::string credential_scope;
  // The key id is left out of the scope, and the fixed terminator equals scope[4], which step 4
  // has checked.
  credential_scope.append(scope[1]).push_back('/');
  credential_scope.append(scope[2]).push_back('/');
  credential_scope.append(scope[3]).append("/aws4_request");
  std::string string_to_sign(ALGORITHM);
  string_to_sign.push_back('\n');
  string_to_sign.append(amz_date).push_back('\n');
  string_to_sign.append(credential_scope).push_back('\n');
  // The canonical request enters as its hash in hex, the last of four lines after the algorithm,
  // the time and the scope.
  string_to_sign.append(digest_hex(sha256(canonical)));

  // 12, 13. The expected signature against the client's, in constant time.
  const std::string expected = sigv4_signature(secret_key_, scope[1], scope[2], scope[3], string_to_sign);
  // expected is in lower-case hex, so a signature sent in upper case does not match.
  if (!ascii(sig_field->second) || !constant_time_equal(expected, sig_field->second))
    return refuse(Refusal::signature_mismatch);
  return {};
}

}  // namespace qz7::s3
