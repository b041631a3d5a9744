// AWS Signature Version 4 verification of S3 requests (header form, algorithm
// "AWS4-HMAC-SHA256") against one configured key pair.
//
// Shared by every S3-compatible service of the system. The canonical request is the
// standard one with these rules of its own: the path and the query are signed exactly
// as they arrived (never decoded, re-encoded or normalised); signed headers are taken
// in the client's order and spelling; the credential scope's date, region and service
// are the client's and are compared with nothing; a request without
// "x-amz-content-sha256" is signed over "UNSIGNED-PAYLOAD"; only the Authorization
// header is read (presigned URLs and older signature versions are refused); "host" and
// "x-amz-date" must be among the signed headers; the body is never read (each service
// compares the payload with the signed hash itself).
//
// Every text is UTF-8. Plain C++, no Python; thread-safe: a verifier never changes
// after construction, and nothing logs or keeps a secret or a signature.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "framework/support/hmac.h"

namespace qz7::s3 {

// Seconds allowed between a request's x-amz-date and the server's clock, either way.
inline constexpr int CLOCK_SKEW = 900;

// One value per lower-case header name (a service keeps the last of repeated lines).
using HeaderMap = std::unordered_map<std::string, std::string>;

// Why a request was refused, in the order the checks run.
enum class Refusal {
  none,                     // "ok"
  missing_authorization,    // "missing SigV4 Authorization header"
  malformed_authorization,  // "malformed Authorization header"
  unknown_access_key,       // "unknown access key"
  bad_date,                 // "missing or malformed x-amz-date"
  clock_skew,               // "request time too far from server time"
  header_absent,            // "signed header " + quoted name + " absent from request"
  host_and_date_unsigned,   // "host and x-amz-date must be signed"
  signature_mismatch,       // "signature mismatch"
};

struct Verdict {
  Refusal refusal = Refusal::none;
  std::string absent_header;  // header_absent: the signed name exactly as the client listed it
  bool ok() const { return refusal == Refusal::none; }
};

// The reason text of a verdict ("ok" when it passed). quote writes a header name in
// the system's quoted form; the services pass the interpreter's repr.
std::string reason_text(const Verdict& v, const std::function<std::string(std::string_view)>& quote);

class SigV4Verifier {
 public:
  SigV4Verifier(std::string access_key, std::string secret_key);

  // Verifies one request: method as sent ("GET"), raw_path still percent-encoded and
  // without the query, raw_query the text after the first "?" (empty when none),
  // headers by lower-case name, now the server's clock in seconds since the epoch.
  // Never throws for any request text (std::bad_alloc aside). A key id, Signature
  // or configured access key holding a character outside ASCII is never accepted.
  Verdict verify(std::string_view method, std::string_view raw_path, std::string_view raw_query,
                 const HeaderMap& headers, double now) const;

  const std::string& access_key() const { return access_key_; }
  const std::string& secret_key() const { return secret_key_; }

 private:
  std::string access_key_;
  std::string secret_key_;
};

// The wall clock in seconds since the epoch, with its fraction.
double wall_clock();

// The canonical query: the items of raw_query between "&" (empty ones dropped), each
// cut at its first "=" (no "=": empty value), sorted by name then value in byte
// order, written as name=value and joined with "&". Nothing is decoded or encoded.
std::string canonical_query(std::string_view raw_query);

// HMAC-SHA256 under key over msg's bytes.
inline HmacSha256 hmac(std::string_view key, std::string_view msg) { return hmac_sha256(key, msg); }

// The signature of string_to_sign: lower-case hex of the standard key chain
// ("AWS4" + secret -> date -> region -> service -> "aws4_request").
std::string sigv4_signature(std::string_view secret, std::string_view scope_date, std::string_view region,
                            std::string_view service, std::string_view string_to_sign);
// The same in two steps, for many strings signed under one scope: the key the chain
// ends in, then the signature of each string under it.
HmacSha256 sigv4_signing_key(std::string_view secret, std::string_view scope_date, std::string_view region,
                             std::string_view service);
std::string sigv4_signature_with(const HmacSha256& signing_key, std::string_view string_to_sign);

// An x-amz-date of exactly the form YYYYMMDDTHHMMSSZ naming a real UTC second (year
// 0001 to 9999, no month 13, no 30 February, no hour 24, no second 60) as seconds
// since the epoch; nullopt for anything else.
std::optional<int64_t> parse_amz_date(std::string_view text);

// White space as the interpreter's str.strip() knows it, on UTF-8 text: the text
// without it at both ends, and with every inner run of it replaced by one space.
std::string_view trim_space(std::string_view text);
std::string fold_space(std::string_view text);

}  // namespace qz7::s3
