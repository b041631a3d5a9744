// The texts of an HTTP request as the S3-compatible services read them: the request
// line and headers arrive as Latin-1 (one character a byte), and are turned into
// UTF-8 text here.
//
// Plain C++. Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace qz7::s3 {

// Latin-1 text as UTF-8 (each byte its own code point).
std::string latin1_to_utf8(std::string_view latin1);

// str.lower() of Latin-1 text (A-Z and the Latin-1 capitals).
std::string latin1_lower(std::string_view latin1);

// urllib.parse.unquote of Latin-1 text, as UTF-8: each run of ASCII characters is
// percent-decoded to bytes ("%zz" stays as it is, "+" stays a plus) and decoded as
// UTF-8 with U+FFFD for each ill-formed subsequence; every other character stands
// for itself.
std::string unquote(std::string_view latin1);

// A request path as bucket and key: percent-decoded (unquote), leading slashes
// dropped, cut at the first slash after them. "/" names no bucket; "/b" and "/b/"
// name bucket b and the empty key.
struct BucketKey {
  std::string bucket;
  std::string key;
};
BucketKey bucket_and_key(std::string_view raw_path);

// The query of a request target as a map: items between "&" (empty ones dropped) cut
// at their first "=" (no "=": empty value), names and values still encoded; a later
// item of a name replaces an earlier one.
std::unordered_map<std::string, std::string> query_map(std::string_view raw_query);

}  // namespace qz7::s3
