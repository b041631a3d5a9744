#include "services/s3_api/s3_requests.h"

#include <map>

#include "framework/support/md5.h"
#include "services/s3_api/request_text.h"
#include "services/s3_api/s3_documents.h"

namespace qz7::s3 {

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

const std::string* find(const HeaderMap& headers, const std::string& name) {
  const auto it = headers.find(name);
  return it == headers.end() ? nullptr : &it->second;
}

// Query names of the S3 operations the services do not carry out (multipart upload,
// batch delete, object attributes, access control, tagging, versions, the bucket's
// configuration...).
constexpr std::string_view UNIMPLEMENTED_QUERY[] = {
    "accelerate",     "acl",          "analytics",  "attributes",        "cors",
    "delete",         "encryption",   "intelligent-tiering", "inventory", "legal-hold",
    "lifecycle",      "logging",      "metrics",    "notification",      "object-lock",
    "ownershipControls", "partNumber", "policy",    "policyStatus",      "publicAccessBlock",
    "replication",    "requestPayment", "restore",  "retention",         "tagging",
    "torrent",        "uploadId",     "uploads",    "versioning",        "versions",
    "website"};

// Header families that ask for what is not done with a stored object, whatever their
// value.
constexpr std::string_view UNIMPLEMENTED_HEADER_PREFIXES[] = {
    "x-amz-grant-", "x-amz-server-side-encryption", "x-amz-object-lock-"};
constexpr std::string_view UNIMPLEMENTED_HEADERS[] = {"x-amz-copy-source", "x-amz-tagging",
                                                      "x-amz-website-redirect-location"};

}  // namespace

std::optional<std::string> unimplemented_feature(const QueryMap& q, const HeaderMap& headers) {
  for (std::string_view name : UNIMPLEMENTED_QUERY)
    if (q.count(std::string(name))) return std::string(name);
  if (const auto it = q.find("versionId"); it != q.end() && it->second != "null") return std::string("versionId");
  for (std::string_view name : UNIMPLEMENTED_HEADERS)
    if (headers.count(std::string(name))) return std::string(name);
  if (const std::string* acl = find(headers, "x-amz-acl"); acl && http::trim_ows(*acl) != "private")
    return std::string("x-amz-acl");
  if (const std::string* sc = find(headers, "x-amz-storage-class"); sc && http::trim_ows(*sc) != "STANDARD")
    return std::string("x-amz-storage-class");
  // The first such header by name, so that the answer does not depend on the map's order.
  std::optional<std::string> first;
  for (const auto& [name, value] : headers)
    for (std::string_view family : UNIMPLEMENTED_HEADER_PREFIXES)
      if (starts_with(name, family) && (!first || name < *first)) first = name;
  return first;
}

ReadCondition read_condition(const HeaderMap& headers, std::string_view etag, int64_t last_modified) {
  const std::string* if_match = find(headers, "if-match");
  if (if_match) {
    if (!etag_listed(*if_match, etag)) return ReadCondition::failed;
  } else if (const std::string* since = find(headers, "if-unmodified-since")) {
    if (const auto t = parse_http_date(*since); t && last_modified > *t) return ReadCondition::failed;
  }
  const std::string* if_none_match = find(headers, "if-none-match");
  if (if_none_match) {
    if (etag_listed(*if_none_match, etag)) return ReadCondition::not_modified;
  } else if (const std::string* since = find(headers, "if-modified-since")) {
    if (const auto t = parse_http_date(*since); t && last_modified <= *t) return ReadCondition::not_modified;
  }
  return ReadCondition::proceed;
}

WriteCondition write_condition(const HeaderMap& headers) {
  WriteCondition c;
  if (const std::string* v = find(headers, "if-none-match")) {
    if (http::trim_ows(*v) == "*") c.must_be_absent = true;
    else c.unsupported = true;
  }
  if (const std::string* v = find(headers, "if-match")) c.if_match = *v;
  return c;
}

DigestCheck check_content_md5(const HeaderMap& headers, std::string_view body) {
  const std::string* claimed = find(headers, "content-md5");
  if (!claimed) return DigestCheck::none;
  const auto digest = base64_decode(http::trim_ows(*claimed));
  if (!digest || digest->size() != 16) return DigestCheck::invalid;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (char c : *digest) {
    hex.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
    hex.push_back(kHex[static_cast<unsigned char>(c) & 15]);
  }
  return md5_hex(body) == hex ? DigestCheck::ok : DigestCheck::mismatch;
}

UserMetadata user_metadata(const std::vector<std::pair<std::string, std::string>>& lines) {
  constexpr std::string_view PREFIX = "x-amz-meta-";
  std::map<std::string, std::string> by_name;
  for (const auto& [name, value] : lines) {
    const std::string lower = latin1_lower(name);
    if (!starts_with(lower, PREFIX)) continue;
    const std::string meta_name = lower.substr(PREFIX.size());
    const auto [it, fresh] = by_name.emplace(meta_name, value);
    if (!fresh) it->second += "," + value;
  }
  return UserMetadata(by_name.begin(), by_name.end());
}

size_t metadata_size(const UserMetadata& metadata) {
  size_t n = 0;
  for (const auto& [name, value] : metadata) n += name.size() + value.size();
  return n;
}

}  // namespace qz7::s3
