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

// The second an HTTP date names, in any of its three forms: IMF-fixdate ("Sun, 06 Nov
// 1994 08:49:37 GMT"), the obsolete RFC 850 form ("Sunday, 06-Nov-94 08:49:37 GMT")
// and asctime's ("Sun Nov  6 08:49:37 1994"); nullopt for any other text (a wrong
// day's name or a day the calendar does not have included). A two-digit year is the
// one that puts the date within 50 years ahead of now (a UTC second), or the most
// recent past year with those digits; the one-argument form takes now from the clock.
std::optional<int64_t> parse_http_date(std::string_view text, int64_t now);
std::optional<int64_t> parse_http_date(std::string_view text);

// Whether an If-None-Match value lists etag (the tag without its quotes), by the weak
// comparison: "*" lists every entity tag; otherwise a comma-separated list of entity
// tags, each quoted or not, weak (W/) or strong.
bool etag_listed(std::string_view value, std::string_view etag);

// Whether an If-Match value lists etag, by the strong comparison: as etag_listed, but
// a weak tag (W/) never matches.
bool etag_matches(std::string_view value, std::string_view etag);

// The conditional headers of a GET or HEAD, as the request gives them (absent: not
// sent).
struct ReadConditions {
  std::optional<std::string> if_match, if_unmodified_since, if_none_match, if_modified_since;
};

// What they decide for an entity whose strong ETag (without quotes) and last
// modification (a UTC second) are these, in the order RFC 9110 evaluates them:
// If-Match that does not match it (etag_matches), or, without If-Match,
// If-Unmodified-Since before its last modification, fails (412); else If-None-Match
// that lists it (etag_listed), or, without If-None-Match, If-Modified-Since at or after
// its last modification, gives 304. A date that does not parse counts as absent.
enum class ReadCondition { proceed, not_modified, failed };
ReadCondition read_condition(const ReadConditions& c, std::string_view etag, int64_t last_modified);

// Whether an If-Range value lets a Range apply to the entity whose strong ETag (without
// quotes) and last modification (a UTC second) are these, at the second now: an entity
// tag must be that ETag, strong and quoted; any other value must be an HTTP date equal
// to the last modification, which must be a strong validator, at least one second
// before now (another version may yet follow within its second). When it does not,
// the whole entity is sent instead of the range.
bool if_range_holds(std::string_view value, std::string_view etag, int64_t last_modified, int64_t now);

}  // namespace qz7::http
