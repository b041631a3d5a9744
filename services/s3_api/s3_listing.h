// One page of a bucket listing (ListObjectsV2) as both S3-compatible services build it
// from their sorted keys: the prefix, the delimiter that rolls keys up into common
// prefixes, the page size, where a continued listing goes on and which keys a
// document can carry.
//
// Plain C++ on UTF-8 text. Not thread-safe: one builder per request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "services/s3_api/s3_documents.h"

namespace qz7::s3 {

// Fills page (whose prefix, max_keys, delimiter and url_encoded are set) from the keys
// of the bucket offered one at a time in ascending byte order.
//
// A key that holds the delimiter after the prefix counts once, as the common prefix up
// to and including the delimiter's first occurrence there; every other key is an entry
// of its own. Both take one of the page's max_keys places. A key or common prefix that
// a document without url encoding cannot carry (xml_writable) is left out of such a
// page. When one more key would need a place than the page has, the page is truncated
// and its continuation token names the last key or common prefix it holds.
class PageBuilder {
 public:
  PageBuilder(ListingPage& page, ListingCursor cursor);

  enum class Step {
    skip,    // not on the page: outside the prefix, before the cursor, or not writable
    entry,   // an entry: the caller appends its ListingEntry to page.entries now (or
             // leaves the place empty when the object vanished meanwhile)
    folded,  // counted in a common prefix of the page
    full,    // the page is full: offer no more keys
  };
  Step offer(const std::string& key);

  // Keys beginning with this text (when not empty) are skipped or folded whatever they
  // are: a caller may pass them over without offering them.
  const std::string& passed_prefix() const { return passed_; }

  // Sets the page's continuation token. Call once, after the last offer.
  void finish();

 private:
  ListingPage& page_;
  ListingCursor cursor_;
  int64_t places_ = 0;
  std::optional<ListingCursor> last_;
  std::string passed_;
};

// The listing parameters of a bucket request beyond its prefix and max-keys, read from
// its query (names and values still percent-encoded): "delimiter", "encoding-type"
// (absent or "url"), and where the page begins, "continuation-token" (decoded by
// decode_continuation_token) or else "start-after" (a key).
struct ListingQuery {
  std::optional<std::string> delimiter;
  bool url_encoded = false;
  ListingCursor cursor;
};

// nullopt when a parameter is refused, with its name in refused: an encoding-type other
// than "url", a continuation token that is none, or, on a page without url encoding, a
// prefix or delimiter a document cannot carry.
std::optional<ListingQuery> listing_query(const std::unordered_map<std::string, std::string>& query,
                                          std::string_view prefix, std::string& refused);

}  // namespace qz7::s3
