/*
 * Turns a request's query and headers into decisions: a refusal message for features not carried
 * out, the outcome of conditional headers, the Content-MD5 check and the user metadata to keep.
 * The functions hold no state between calls, and each decision can be asked for on its own. Header
 * lookups use lower-case literals, so the header map must already have lower-case names;
 * user_metadata takes the lines as sent and lowers the names itself.
 */
#include "services/s3_api/s3_requests.h"

#include <ctime>
#include <map>

#include "framework/support/md5.h"
#include "services/s3_api/request_text.h"
#include "services/s3_api/s3_documents.h"

namespace qz7::s3 {

namespace {

// substr clamps its count to the length of s, so an s shorter than p compares unequal instead of
// reading past its end.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

const std::string* find(const HeaderMap& headers, const std::string& name) {
  const auto it = headers.find(name);
  return it == headers.end() ? nullptr : &it->second;
}

// The S3 operations the services do not carry out, by the query name that asks for
// them: the operation's name, or, where the method decides it, the name after its
// verb ("Get", "Put", "Delete"), of an object when the request names one and of the
// bucket when not.
struct QueryOperation {
  std::string_view query;
  std::string_view on_bucket;  // after the verb
  std::string_view on_object;  // after the verb; empty: the same as on_bucket
};
// Order matters when a query holds several of these names: the first row found decides the
// message. A row with both texts empty needs its own branch in query_operation, or the message
// would name the bare verb.
constexpr QueryOperation UNIMPLEMENTED_QUERY[] = {
    {"accelerate", "BucketAccelerateConfiguration", ""},
    {"acl", "BucketAcl", "ObjectAcl"},
    {"analytics", "BucketAnalyticsConfiguration", ""},
    {"attributes", "ObjectAttributes", ""},
    {"cors", "BucketCors", ""},
    {"delete", "", ""},  // DeleteObjects
    {"encryption", "BucketEncryption", ""},
    {"intelligent-tiering", "BucketIntelligentTieringConfiguration", ""},
    {"inventory", "BucketInventoryConfiguration", ""},
    {"legal-hold", "ObjectLegalHold", ""},
    {"lifecycle", "BucketLifecycleConfiguration", ""},
    {"logging", "BucketLogging", ""},
    {"metrics", "BucketMetricsConfiguration", ""},
    {"notification", "BucketNotificationConfiguration", ""},
    {"object-lock", "ObjectLockConfiguration", ""},
    {"ownershipControls", "BucketOwnershipControls", ""},
    {"partNumber", "", ""},  // a part of an object or an upload
    {"policy", "BucketPolicy", ""},
    {"policyStatus", "BucketPolicyStatus", ""},
    {"publicAccessBlock", "PublicAccessBlock", ""},
    {"replication", "BucketReplication", ""},
    {"requestPayment", "BucketRequestPayment", ""},
    {"restore", "", ""},  // RestoreObject
    {"retention", "ObjectRetention", ""},
    {"tagging", "BucketTagging", "ObjectTagging"},
    {"torrent", "ObjectTorrent", ""},
    {"uploadId", "", ""},  // the steps of a multipart upload
    {"uploads", "", ""},
    {"versioning", "BucketVersioning", ""},
    {"versions", "", ""},  // ListObjectVersions
    {"website", "BucketWebsite", ""}};

// Header families that ask for what is not done with a stored object, whatever their
// value, with what they ask for.
constexpr std::pair<std::string_view, std::string_view> UNIMPLEMENTED_HEADER_PREFIXES[] = {
    {"x-amz-grant-", "with grants"},
    {"x-amz-server-side-encryption", "with server-side encryption"},
    {"x-amz-object-lock-", "with object lock"}};
constexpr std::pair<std::string_view, std::string_view> UNIMPLEMENTED_HEADERS[] = {
    {"x-amz-tagging", "with tags"}, {"x-amz-website-redirect-location", "with a website redirect"}};

// Every other method, HEAD included, counts as a read: HEAD with ?acl on an object is reported as
// GetObjectAcl.
std::string verb_of(std::string_view method) {
  if (method == "PUT") return "Put";
  if (method == "DELETE") return "Delete";
  if (method == "POST") return "Post";
  return "Get";
}

// The operation a request for an object is, by its method.
std::string object_operation(std::string_view method) {
  // HEAD needs its own case, since verb_of would turn it into GetObject.
  if (method == "HEAD") return "HeadObject";
  return verb_of(method) + "Object";
}

// The operation asked for by the query name of op.
std::string query_operation(const QueryOperation& op, std::string_view method, bool on_object,
                            const HeaderMap& headers) {
  // The branches below cover the rows that have no names in the table, where verb plus suffix
  // cannot give the operation.
  const std::string_view q = op.query;
  if (q == "delete") return "DeleteObjects";
  if (q == "restore") return "RestoreObject";
  if (q == "versions") return "ListObjectVersions";
  if (q == "uploads") return method == "POST" ? "CreateMultipartUpload" : "ListMultipartUploads";
  if (q == "uploadId") {
    if (method == "PUT") return headers.count("x-amz-copy-source") ? "UploadPartCopy" : "UploadPart";
    if (method == "POST") return "CompleteMultipartUpload";
    if (method == "DELETE") return "AbortMultipartUpload";
    return "ListParts";
  }
  if (q == "partNumber") return object_operation(method) + " of one part (partNumber)";
  // An object request falls back to on_bucket when the row has no object name. PUT with ?tagging
  // on an object gives PutObjectTagging, while PUT with ?cors on an object gives PutBucketCors.
  return verb_of(method) + std::string(on_object && !op.on_object.empty() ? op.on_object : op.on_bucket);
}

std::string not_implemented(std::string_view what) { return std::string(what) + " is not implemented"; }

}  // namespace

// The first check that matches gives the message, so the order of the checks is part of the
// result. PUT with ?partNumber=2&uploadId=x is reported as UploadPart because uploadId is looked
// for first; a plain walk of the table would stop at the partNumber row and call it PutObject of
// one part.
std::optional<std::string> unimplemented_feature(std::string_view method, bool on_object, const QueryMap& q,
                                                 const HeaderMap& headers) {
  // Multipart upload first: its steps carry a part number.
  for (std::string_view name : {"uploadId", "uploads"})
    if (q.count(std::string(name)))
      for (const QueryOperation& op : UNIMPLEMENTED_QUERY)
        if (op.query == name) return not_implemented(query_operation(op, method, on_object, headers));
  for (const QueryOperation& op : UNIMPLEMENTED_QUERY)
    if (q.count(std::string(op.query))) return not_implemented(query_operation(op, method, on_object, headers));
  const std::string object = object_operation(method);
  // An empty versionId is refused too, since only the literal text null is let through.
  if (const auto it = q.find("versionId"); it != q.end() && it->second != "null")
    return not_implemented(object + " of a version other than null (versionId)");
  // Comes after the query checks, so a copy into a multipart upload has already been reported as
  // UploadPartCopy.
  if (headers.count("x-amz-copy-source")) return not_implemented("CopyObject");
  // Presence alone counts here, even with an empty value, whereas the ACL and storage class checks
  // below look at the value.
  for (const auto& [name, what] : UNIMPLEMENTED_HEADERS)
    if (headers.count(std::string(name))) return not_implemented(object + " " + std::string(what) + " (" + std::string(name) + ")");
  if (const std::string* acl = find(headers, "x-amz-acl"); acl && http::trim_ows(*acl) != "private")
    return not_implemented(object + " with an ACL other than private (x-amz-acl)");
  if (const std::string* sc = find(headers, "x-amz-storage-class"); sc && http::trim_ows(*sc) != "STANDARD")
    return not_implemented(object + " in a storage class other than STANDARD (x-amz-storage-class)");
  // The first such header by name, so that the answer does not depend on the map's order.
  std::optional<std::pair<std::string, std::string_view>> first;
  // Keeps the smallest matching name. With x-amz-server-side-encryption and x-amz-grant-read both
  // present, the message names x-amz-grant-read, whichever the map yields first.
  for (const auto& [name, value] : headers)
    for (const auto& [family, what] : UNIMPLEMENTED_HEADER_PREFIXES)
      if (starts_with(name, family) && (!first || name < first->first)) first = {name, what};
  if (first) return not_implemented(object + " " + std::string(first->second) + " (" + first->first + ")");
  return std::nullopt;
}

std::optional<std::string> presigned_refusal(const QueryMap& q) {
  // Names are matched exactly, letter case included, and one is enough whatever its value, so a
  // partly built presigned URL gets this message as well.
  for (const char* name : {"X-Amz-Signature", "X-Amz-Algorithm", "X-Amz-Credential", "Signature", "AWSAccessKeyId"})
    if (q.count(name))
      return std::string("presigned URLs (signatures in the query string) are not supported: "
                         "sign the request in its Authorization header");
  return std::nullopt;
}

ReadCondition read_condition(const HeaderMap& headers, std::string_view etag, int64_t last_modified) {
  http::ReadConditions c;
  // Copies a header only when it is present, so an absent one stays nullopt and remains distinct
  // from one sent with an empty value. Which condition takes precedence is left to
  // http::read_condition.
  const auto take = [&](const char* name, std::optional<std::string>& into) {
    if (const std::string* v = find(headers, name)) into = *v;
  };
  take("if-match", c.if_match);
  take("if-unmodified-since", c.if_unmodified_since);
  take("if-none-match", c.if_none_match);
  take("if-modified-since", c.if_modified_since);
  return http::read_condition(c, etag, last_modified);
}

bool range_applies(const HeaderMap& headers, std::string_view etag, int64_t last_modified) {
  const std::string* if_range = find(headers, "if-range");
  // The short circuit means the clock is read only when the request has an If-Range.
  return !if_range || http::if_range_holds(*if_range, etag, last_modified, static_cast<int64_t>(::time(nullptr)));
}

WriteCondition write_condition(const HeaderMap& headers) {
  WriteCondition c;
  // must_be_absent and unsupported exclude each other, but if_match is read independently and may
  // be set beside either. Its value is kept untrimmed, unlike the one compared with the star.
  if (const std::string* v = find(headers, "if-none-match")) {
    if (http::trim_ows(*v) == "*") c.must_be_absent = true;
    else c.unsupported = true;
  }
  if (const std::string* v = find(headers, "if-match")) c.if_match = *v;
  return c;
}

DigestCheck check_content_md5(const HeaderMap& headers, std::string_view body) {
  // The lambda holds only a view of the body; that is enough because the overload below calls it
  // before returning.
  return check_content_md5(headers, [body] { return md5_hex(body); });
}

DigestCheck check_content_md5(const HeaderMap& headers, const std::function<std::string()>& body_md5_hex) {
  const std::string* claimed = find(headers, "content-md5");
  if (!claimed) return DigestCheck::none;
  // Sixteen bytes are 24 base64 characters. A header that fails here returns before body_md5_hex
  // is called, so no body is hashed for it.
  const auto digest = base64_decode(http::trim_ows(*claimed));
  if (!digest || digest->size() != 16) return DigestCheck::invalid;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (char c : *digest) {
    // Without the cast a byte such as 0xA7 could be a negative char and index before the table;
    // with it the two digits are a and 7.
    hex.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
    hex.push_back(kHex[static_cast<unsigned char>(c) & 15]);
  }
  // Compared as text, so body_md5_hex has to return lower-case hex.
  return body_md5_hex() == hex ? DigestCheck::ok : DigestCheck::mismatch;
}

UserMetadata user_metadata(const std::vector<std::pair<std::string, std::string>>& lines) {
  constexpr std::string_view PREFIX = "x-amz-meta-";
  // The map both sorts by name and finds repeats. The lines "X-Amz-Meta-Color: red" and
  // "x-amz-meta-color: blue" end up as the one entry color with the value red,blue, joined in the
  // order of the lines.
  std::map<std::string, std::string> by_name;
  for (const auto& [name, value] : lines) {
    const std::string lower = latin1_lower(name);
    if (!starts_with(lower, PREFIX)) continue;
    const std::string meta_name = lower.substr(PREFIX.size());
    // emplace leaves an existing entry as it is, so a repeat must be appended by hand.
    const auto [it, fresh] = by_name.emplace(meta_name, value);
    if (!fresh) it->second += "," + value;
  }
  return UserMetadata(by_name.begin(), by_name.end());
}

// Counts the stored form: the x-amz-meta- prefix is left out, the joining commas are included. The
// entry color with red,blue counts 5 + 8 = 13. Comparing the sum with MAX_USER_METADATA is up to
// the caller.
size_t metadata_size(const UserMetadata& metadata) {
  size_t n = 0;
  for (const auto& [name, value] : metadata) n += name.size() + value.size();
  return n;
}

}  // namespace qz7::s3
