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
// and its continuation names the last key or common prefix it holds: the continuation
// token (version 2), or, on a page with a delimiter, NextMarker (version 1, where a
// page without one goes on after its last key).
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
// its query (names and values still percent-encoded): the version ("list-type" 2, or
// version 1 when it is absent), "delimiter", "encoding-type" (absent or "url"), and
// where the page begins: for version 2 "continuation-token" (decoded by
// decode_continuation_token) or else "start-after" (a key), for version 1 "marker" (a
// key, or a common prefix of the page's prefix and delimiter, NextMarker's value,
// after which every key it rolls up is passed).
struct ListingQuery {
  bool v1 = false;
  std::string marker;  // version 1, as given (decoded)
  std::optional<std::string> delimiter;
  bool url_encoded = false;
  ListingCursor cursor;
};

// nullopt when a parameter is refused, with its name in refused: a list-type other
// than 2, an encoding-type other than "url", a continuation token that is none, or, on
// a page without url encoding, a prefix, delimiter or marker a document cannot carry.
std::optional<ListingQuery> listing_query(const std::unordered_map<std::string, std::string>& query,
                                          std::string_view prefix, std::string& refused);

// The page size of a listing whose "max-keys" is the integer max_keys: at most 1000;
// nullopt (refused) for a negative one. Without "max-keys" a page holds 1000.
std::optional<int64_t> page_size(int64_t max_keys);

}  // namespace qz7::s3
