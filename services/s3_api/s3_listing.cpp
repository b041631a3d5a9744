/*
 * Decides key by key what a listing page holds and where the next page goes on. listing_query
 * turns request parameters into a cursor, PageBuilder compares the offered keys with it, and
 * finish turns the last item placed into the token or marker that a later listing_query reads
 * back. Keys must come in ascending order: passed_ remembers one common prefix, so a prefix met
 * again later would be listed twice.
 */
#include "services/s3_api/s3_listing.h"

#include <algorithm>
#include <utility>

#include "services/s3_api/request_text.h"

namespace qz7::s3 {

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

PageBuilder::PageBuilder(ListingPage& page, ListingCursor cursor) : page_(page), cursor_(std::move(cursor)) {
  // Lets the caller jump over the keys under the cursor's prefix before its first offer.
  if (cursor_.past_prefix) passed_ = cursor_.after;
}

PageBuilder::Step PageBuilder::offer(const std::string& key) {
  if (!starts_with(key, page_.prefix) || key <= cursor_.after) return Step::skip;
  // Keys under the prefix sort after it, so the comparison above lets them through. This has to
  // precede the passed_ test, which would report them as folded into this page although an earlier
  // page listed them.
  if (cursor_.past_prefix && starts_with(key, cursor_.after)) return Step::skip;
  if (!passed_.empty() && starts_with(key, passed_)) return Step::folded;
  std::string common;
  if (page_.delimiter && !page_.delimiter->empty()) {
    // The search starts behind the prefix, so its own delimiters don't count: prefix "a/" and key
    // "a/b/c" give the common prefix "a/b/".
    const size_t at = key.find(*page_.delimiter, page_.prefix.size());
    if (at != std::string::npos) common = key.substr(0, at + page_.delimiter->size());
  }
  const std::string& item = common.empty() ? key : common;
  if (!page_.url_encoded && !xml_writable(item)) return Step::skip;
  // Tested after the skips and folds, so a page is truncated only when a further item needs a
  // place. With max_keys 0 that happens before last_ is set, and finish then writes no
  // continuation.
  if (places_ >= page_.max_keys) {
    page_.truncated = true;
    return Step::full;
  }
  ++places_;
  // item may refer to common, so it is copied here before common is moved away below.
  last_ = ListingCursor{item, !common.empty()};
  if (common.empty()) return Step::entry;
  page_.common_prefixes.push_back(common);
  passed_ = std::move(common);
  return Step::folded;
}

void PageBuilder::finish() {
  if (!page_.truncated || !last_) return;
  if (!page_.v1) page_.next_token = continuation_token(*last_);
  else if (page_.delimiter) page_.next_marker = last_->after;
}

std::optional<ListingQuery> listing_query(const std::unordered_map<std::string, std::string>& query,
                                          std::string_view prefix, std::string& refused) {
  // A null pointer means the parameter is absent, which differs from present but empty.
  const auto value = [&](const char* name) -> const std::string* {
    const auto it = query.find(name);
    return it == query.end() ? nullptr : &it->second;
  };
  ListingQuery out;
  if (const std::string* version = value("list-type")) {
    if (*version != "2") {
      refused = "list-type";
      return std::nullopt;
    }
  } else {
    out.v1 = true;
  }
  if (const std::string* encoding = value("encoding-type")) {
    if (unquote(*encoding) != "url") {
      refused = "encoding-type";
      return std::nullopt;
    }
    out.url_encoded = true;
  }
  if (const std::string* delimiter = value("delimiter")) {
    std::string d = unquote(*delimiter);
    if (!d.empty()) out.delimiter = std::move(d);
  }
  if (out.v1) {
    if (const std::string* marker = value("marker")) out.marker = unquote(*marker);
    out.cursor.after = out.marker;
    // NextMarker of a page that ended with a common prefix: the keys it rolls up are passed.
    if (out.delimiter && starts_with(out.marker, prefix)) {
      // With prefix "a/" and delimiter "/", marker "a/b/" has its first delimiter at 3, and 3 + 1
      // is its size, so it counts as a common prefix. "a/b/c" does not.
      const size_t at = out.marker.find(*out.delimiter, prefix.size());
      out.cursor.past_prefix = at != std::string::npos && at + out.delimiter->size() == out.marker.size();
    }
  } else if (const std::string* token = value("continuation-token")) {
    auto cursor = decode_continuation_token(unquote(*token));
    if (!cursor) {
      refused = "continuation-token";
      return std::nullopt;
    }
    out.cursor = std::move(*cursor);
  } else if (const std::string* after = value("start-after")) {
    out.cursor.after = unquote(*after);
  }
  if (!out.url_encoded) {
    if (!xml_writable(prefix)) refused = "prefix";
    else if (out.delimiter && !xml_writable(*out.delimiter)) refused = "delimiter";
    else if (!xml_writable(out.marker)) refused = "marker";
    // refused must be empty when the function is called, or a good query is turned down here.
    if (!refused.empty()) return std::nullopt;
  }
  return out;
}

std::optional<int64_t> page_size(int64_t max_keys) {
  if (max_keys < 0) return std::nullopt;
  return std::min<int64_t>(max_keys, 1000);
}

}  // namespace qz7::s3
