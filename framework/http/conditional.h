// Conditional requests of the HTTP object services: entity tags listed in If-Match and
// If-None-Match, HTTP dates (Last-Modified, If-Modified-Since, ...) and If-Range.
//
// Link qz7_http_conditional; no Python is involved. Pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qz7::http {

// A header value without the optional white space (spaces and tabs) at its ends.
std::string_view trim_ows(std::string_view value);

// The IMF-fixdate of a UTC second ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string http_date(int64_t seconds);

// The second an HTTP date (IMF-fixdate) names, or nullopt for any other text.
std::optional<int64_t> parse_http_date(std::string_view text);

// Whether an If-Match / If-None-Match value lists etag (the tag without its quotes):
// "*" lists every entity tag; otherwise a comma-separated list of entity tags, each
// quoted or not, weak (W/) or strong.
bool etag_listed(std::string_view value, std::string_view etag);

// Whether an If-Range value lets a Range apply to the entity whose strong ETag (without
// quotes) and last modification (a UTC second) are these, at the second now: an entity
// tag must be that ETag, strong and quoted; any other value must be an HTTP date equal
// to the last modification, which must be a strong validator, at least one second
// before now (another version may yet follow within its second). When it does not,
// the whole entity is sent instead of the range.
bool if_range_holds(std::string_view value, std::string_view etag, int64_t last_modified, int64_t now);

}  // namespace qz7::http
