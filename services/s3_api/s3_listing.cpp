#include "services/s3_api/s3_listing.h"

#include <utility>

#include "services/s3_api/request_text.h"

namespace qz7::s3 {

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

PageBuilder::PageBuilder(ListingPage& page, ListingCursor cursor) : page_(page), cursor_(std::move(cursor)) {
  if (cursor_.past_prefix) passed_ = cursor_.after;
}

PageBuilder::Step PageBuilder::offer(const std::string& key) {
  if (!starts_with(key, page_.prefix) || key <= cursor_.after) return Step::skip;
  if (cursor_.past_prefix && starts_with(key, cursor_.after)) return Step::skip;
  if (!passed_.empty() && starts_with(key, passed_)) return Step::folded;
  std::string common;
  if (page_.delimiter && !page_.delimiter->empty()) {
    const size_t at = key.find(*page_.delimiter, page_.prefix.size());
    if (at != std::string::npos) common = key.substr(0, at + page_.delimiter->size());
  }
  const std::string& item = common.empty() ? key : common;
  if (!page_.url_encoded && !xml_writable(item)) return Step::skip;
  if (places_ >= page_.max_keys) {
    page_.truncated = true;
    return Step::full;
  }
  ++places_;
  last_ = ListingCursor{item, !common.empty()};
  if (common.empty()) return Step::entry;
  page_.common_prefixes.push_back(common);
  passed_ = std::move(common);
  return Step::folded;
}

void PageBuilder::finish() {
  if (page_.truncated && last_) page_.next_token = continuation_token(*last_);
}

std::optional<ListingQuery> listing_query(const std::unordered_map<std::string, std::string>& query,
                                          std::string_view prefix, std::string& refused) {
  const auto value = [&](const char* name) -> const std::string* {
    const auto it = query.find(name);
    return it == query.end() ? nullptr : &it->second;
  };
  ListingQuery out;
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
  if (const std::string* token = value("continuation-token")) {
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
    if (!refused.empty()) return std::nullopt;
  }
  return out;
}

}  // namespace qz7::s3
