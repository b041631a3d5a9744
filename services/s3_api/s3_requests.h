// What the S3-compatible services read from a request's query and headers before they
// carry it out: the features they do not carry out (refused with 501, never answered as
// another request), the conditions of reads and writes (If-Match, If-None-Match, the
// two dates and If-Range), the body's Content-MD5 and the user metadata kept with an
// object.
//
// Header maps have lower-case names (sigv4.h's HeaderMap). Plain C++. Thread-safe, and
// pure but for range_applies, which reads the clock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "framework/http/conditional.h"
#include "services/s3_api/sigv4.h"

namespace qz7::s3 {

using QueryMap = std::unordered_map<std::string, std::string>;

// The refusal message of what a request asks for that neither service carries out, or
// nullopt: "<what> is not implemented", naming the S3 operation (CopyObject,
// DeleteObjects, PutObjectAcl, CreateMultipartUpload, GetBucketCors ...) that the query
// or a copy source asks for, by method and by whether the request names an object
// (on_object), or the operation and what it asks for that is not done with a stored
// object, the header that asks in parentheses ("PutObject with server-side encryption
// (x-amz-server-side-encryption)"): a version other than "null", the one version of an
// object in an unversioned bucket; an ACL other than "private" or any grant;
// server-side encryption (SSE-S3, SSE-KMS, SSE-C); object lock; a storage class other
// than "STANDARD"; tags; a website redirect.
std::optional<std::string> unimplemented_feature(std::string_view method, bool on_object, const QueryMap& q,
                                                 const HeaderMap& headers);

// The refusal message of a request signed in its query string (a presigned URL, of
// SigV4 or the older form), which neither service verifies, or nullopt.
std::optional<std::string> presigned_refusal(const QueryMap& q);

// Entity tags listed in If-Match / If-None-Match and HTTP dates, as every HTTP object
// service reads them (framework/http/conditional.h).
using http::etag_listed;
using http::etag_matches;
using http::parse_http_date;

// The answer the conditional headers of a GET or HEAD decide for an object whose ETag
// and last modification (a UTC second) are these (http::read_condition): If-Match that
// does not match it (or, without If-Match, If-Unmodified-Since before it) fails with
// 412; else If-None-Match that lists it (or, without If-None-Match, If-Modified-Since
// at or after it) gives 304. A date that does not parse counts as absent.
using http::ReadCondition;

// The message of the 412 PreconditionFailed answer of a condition that did not hold.
inline constexpr std::string_view PRECONDITION_FAILED = "At least one of the pre-conditions you specified did not hold";
ReadCondition read_condition(const HeaderMap& headers, std::string_view etag, int64_t last_modified);

// Whether the Range of a GET or HEAD that passed read_condition applies to the object
// whose ETag and last modification (a UTC second) are these: the request has no
// If-Range, or its If-Range names this version (http::if_range_holds, at the current
// second). Otherwise the Range is ignored and the whole object is sent (200), so that
// a download resumed after the object changed never joins two versions.
bool range_applies(const HeaderMap& headers, std::string_view etag, int64_t last_modified);

// What a write asks of the object in place. must_be_absent: If-None-Match "*";
// if_match: the If-Match value. unsupported: an If-None-Match other than "*".
struct WriteCondition {
  bool must_be_absent = false;
  std::optional<std::string> if_match;
  bool unsupported = false;
};
WriteCondition write_condition(const HeaderMap& headers);

// The Content-MD5 check of a body: none (no header), ok, invalid (not base64 of 16
// bytes), mismatch.
enum class DigestCheck { none, ok, invalid, mismatch };
DigestCheck check_content_md5(const HeaderMap& headers, std::string_view body);
// The same check against the body's MD5 in hex, made by body_md5_hex only when the
// header is there.
DigestCheck check_content_md5(const HeaderMap& headers, const std::function<std::string()>& body_md5_hex);

// The user metadata of an object from the header lines of its upload (name and value
// as sent, Latin-1 text): each "x-amz-meta-<name>" line, any letter case, as (name in
// lower case, value), in order of name; the values of lines of one name are joined
// with ",". S3 takes at most this many bytes of names and values together.
inline constexpr size_t MAX_USER_METADATA = 2048;
using UserMetadata = std::vector<std::pair<std::string, std::string>>;
UserMetadata user_metadata(const std::vector<std::pair<std::string, std::string>>& lines);
// The bytes of names and values together.
size_t metadata_size(const UserMetadata& metadata);

}  // namespace qz7::s3
