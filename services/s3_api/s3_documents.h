// The S3 XML documents and small texts of the S3-compatible services: error
// documents, the bucket's location and ListObjectsV2 documents, continuation
// tokens, the CSV cell rule of select answers and the two time forms.
//
// Plain C++ on UTF-8 text (cells: on their bytes). Pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz7::s3 {

// The S3 document namespace (2006-03-01).
inline constexpr std::string_view S3_NAMESPACE = "http://s3.amazonaws.com/doc/2006-03-01/";

// "&" -> "&amp;" (first), "<" -> "&lt;", ">" -> "&gt;"; nothing else changes.
std::string xml_escape(std::string_view text);

// The S3 error document: the XML declaration, a line feed and
// "<Error><Code>code</Code><Message>message</Message></Error>", both texts escaped,
// no final line feed.
std::string xml_error(std::string_view code, std::string_view message);

// The value of one delimited-text cell: when it has at least two characters and both
// its first and its last are '"', the text between them with every pair of adjacent
// '"' (left to right, not overlapping) made one; otherwise the cell unchanged.
std::string csv_cell(std::string_view cell);

// The GetBucketLocation document of region, on one line.
std::string location_xml(std::string_view region);

// One <Contents> entry of a listing.
struct ListingEntry {
  std::string key;
  int64_t mtime_seconds = 0;  // whole seconds since the epoch, rounded down
  int64_t size = 0;
  std::string etag;  // 32 lower-case hex digits
};

// One ListObjectsV2 page.
struct ListingPage {
  std::string bucket;
  std::string prefix;
  int64_t max_keys = 1000;
  bool truncated = false;                       // keys remained after the page
  std::vector<ListingEntry> entries;            // KeyCount counts these
  std::optional<std::string> next_token;        // written after IsTruncated when set
  bool counts_on_one_line = false;              // KeyCount and MaxKeys share a line
};

// The ListObjectsV2 document: lines joined by "\n", none after the last.
std::string list_objects_xml(const ListingPage& page);

// The ListBuckets document of a service's one bucket, created at a UTC second: the XML
// declaration, then ListAllMyBucketsResult with one Bucket (Name, CreationDate) on one
// line.
std::string list_buckets_xml(std::string_view bucket, int64_t created_seconds);

// "%Y-%m-%dT%H:%M:%S.000Z" of a UTC second (listings' LastModified).
std::string listing_time(int64_t seconds);

// The IMF-fixdate of a UTC second ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string http_date(int64_t seconds);

// The standard base64 of bytes, padded (checksum headers and continuation tokens).
std::string base64(std::string_view data);

// A listing's continuation token for the page that ends with key: the URL-safe
// base64 (padded) of the key's UTF-8.
std::string continuation_token(std::string_view key);

// The key a continuation token stands for: nullopt unless token is strict URL-safe
// base64 (canonical, padded to a multiple of 4) of valid UTF-8.
std::optional<std::string> decode_continuation_token(std::string_view token);

}  // namespace qz7::s3
