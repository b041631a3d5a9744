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

#include "framework/http/conditional.h"

namespace qz7::s3 {

// The S3 document namespace (2006-03-01).
inline constexpr std::string_view S3_NAMESPACE = "http://s3.amazonaws.com/doc/2006-03-01/";

// "&" -> "&amp;" (first), "<" -> "&lt;", ">" -> "&gt;"; nothing else changes.
std::string xml_escape(std::string_view text);

// True when text is valid UTF-8 of characters an XML 1.0 document can carry: no
// control character but tab, line feed and carriage return, no U+FFFE or U+FFFF.
bool xml_writable(std::string_view text);

// xml_escape, with tab, line feed and carriage return written as character
// references (so a parser gives them back as they are). REQUIRES: xml_writable(text).
std::string xml_text(std::string_view text);

// The S3 form of encoding-type=url: every byte but the unreserved characters
// (A-Z a-z 0-9 - _ . ~) and "/" as "%XX" (upper-case hex digits).
std::string url_encode(std::string_view text);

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

// One page of a bucket listing: ListObjectsV2, or ListObjects (version 1) when v1.
struct ListingPage {
  std::string bucket;
  std::string prefix;
  int64_t max_keys = 1000;
  bool truncated = false;                       // keys remained after the page
  std::vector<ListingEntry> entries;            // KeyCount counts these ...
  std::vector<std::string> common_prefixes;     // ... and these
  std::optional<std::string> next_token;        // written after IsTruncated when set
  std::optional<std::string> delimiter;         // written after it when set
  bool url_encoded = false;                     // encoding-type=url
  bool counts_on_one_line = false;              // KeyCount and MaxKeys share a line
  bool v1 = false;                              // version 1: Marker and NextMarker, no KeyCount
  std::string marker;                           // v1: where the page begins ("marker")
  std::optional<std::string> next_marker;       // v1: where the next page begins, when written
};

// The listing document: lines joined by "\n", none after the last. Version 2 writes
// Name, Prefix, KeyCount, MaxKeys, IsTruncated, NextContinuationToken, Delimiter and
// EncodingType; version 1 Name, Prefix, Marker, NextMarker, MaxKeys, Delimiter,
// IsTruncated and EncodingType; then both the entries and the common prefixes. The
// lines of the continuation, the delimiter, encoding-type=url and the common prefixes
// appear only on pages that have them. Prefix, markers, delimiter, keys and common
// prefixes are written url_encode'd on a url_encoded page, else as xml_text (REQUIRES:
// each xml_writable).
std::string list_objects_xml(const ListingPage& page);

// The ListBuckets document of a service's one bucket, created at a UTC second: the XML
// declaration, then ListAllMyBucketsResult with one Bucket (Name, CreationDate) on one
// line.
std::string list_buckets_xml(std::string_view bucket, int64_t created_seconds);

// "%Y-%m-%dT%H:%M:%S.000Z" of a UTC second (listings' LastModified).
std::string listing_time(int64_t seconds);

// The IMF-fixdate of a UTC second (framework/http/conditional.h).
using http::http_date;

// The standard base64 of bytes, padded (checksum headers and continuation tokens).
std::string base64(std::string_view data);

// The bytes of standard base64 text (padded); nullopt unless it is the canonical
// encoding of those bytes.
std::optional<std::string> base64_decode(std::string_view text);

// Where a listing goes on: after the key `after`, or, past_prefix, after every key
// that begins with the common prefix `after`.
struct ListingCursor {
  std::string after;
  bool past_prefix = false;
  bool operator==(const ListingCursor&) const = default;
};

// A listing's continuation token for the page that ends with cursor: the URL-safe
// base64 (padded) of the key's UTF-8, or for a common prefix of the byte 0xFF (which
// UTF-8 never holds) followed by the prefix's UTF-8.
std::string continuation_token(const ListingCursor& cursor);

// The cursor a continuation token stands for: nullopt unless token is strict URL-safe
// base64 (canonical, padded to a multiple of 4) of what continuation_token writes.
std::optional<ListingCursor> decode_continuation_token(std::string_view token);

}  // namespace qz7::s3
