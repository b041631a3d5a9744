#include "framework/http/conditional.h"

#include "framework/support/civil_date.h"

namespace qz7::http {

namespace {

constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void two(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

}  // namespace

std::string_view trim_ows(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value;
}

std::string http_date(int64_t seconds) {
  static const char* const days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  int64_t day = seconds / 86400, rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --day;
  }
  int64_t year = 0;
  unsigned month = 0, mday = 0;
  civil_from_days(day, year, month, mday);
  std::string out = days[((day % 7) + 7 + 3) % 7];  // 1970-01-01 was a Thursday
  out += ", ";
  two(out, mday);
  out.push_back(' ');
  out += MONTHS[month - 1];
  out.push_back(' ');
  std::string y = std::to_string(year);
  if (year >= 0 && y.size() < 4) y.insert(0, 4 - y.size(), '0');
  out += y;
  out.push_back(' ');
  two(out, static_cast<unsigned>(rest / 3600));
  out.push_back(':');
  two(out, static_cast<unsigned>(rest / 60 % 60));
  out.push_back(':');
  two(out, static_cast<unsigned>(rest % 60));
  out += " GMT";
  return out;
}

std::optional<int64_t> parse_http_date(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": the fields at fixed places, then the whole text
  // must be what they write back to.
  if (text.size() != 29) return std::nullopt;
  const auto number = [&](size_t at, size_t n) -> std::optional<int64_t> {
    int64_t v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  const auto day = number(5, 2), year = number(12, 4), hour = number(17, 2), minute = number(20, 2),
             second = number(23, 2);
  if (!day || !year || !hour || !minute || !second) return std::nullopt;
  unsigned month = 0;
  for (unsigned m = 0; m < 12; ++m)
    if (text.substr(8, 3) == MONTHS[m]) month = m + 1;
  if (month == 0 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  const int64_t seconds = days_from_civil(*year, month, static_cast<unsigned>(*day)) * 86400 + *hour * 3600 +
                          *minute * 60 + *second;
  if (http_date(seconds) != text) return std::nullopt;
  return seconds;
}

namespace {

// Whether a list of entity tags names etag; weak: whether a weak tag (W/) may.
bool listed(std::string_view value, std::string_view etag, bool weak) {
  value = trim_ows(value);
  if (value == "*") return true;
  while (true) {
    const size_t comma = value.find(',');
    std::string_view item = trim_ows(value.substr(0, comma));
    const bool is_weak = item.starts_with("W/");
    if (is_weak) item.remove_prefix(2);
    if (item.size() >= 2 && item.front() == '"' && item.back() == '"') item = item.substr(1, item.size() - 2);
    if (item == etag && (weak || !is_weak)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

bool etag_listed(std::string_view value, std::string_view etag) { return listed(value, etag, true); }

bool etag_matches(std::string_view value, std::string_view etag) { return listed(value, etag, false); }

ReadCondition read_condition(const ReadConditions& c, std::string_view etag, int64_t last_modified) {
  if (c.if_match) {
    if (!etag_matches(*c.if_match, etag)) return ReadCondition::failed;
  } else if (c.if_unmodified_since) {
    if (const auto t = parse_http_date(*c.if_unmodified_since); t && last_modified > *t) return ReadCondition::failed;
  }
  if (c.if_none_match) {
    if (etag_listed(*c.if_none_match, etag)) return ReadCondition::not_modified;
  } else if (c.if_modified_since) {
    if (const auto t = parse_http_date(*c.if_modified_since); t && last_modified <= *t) return ReadCondition::not_modified;
  }
  return ReadCondition::proceed;
}

bool if_range_holds(std::string_view value, std::string_view etag, int64_t last_modified, int64_t now) {
  value = trim_ows(value);
  if (value.starts_with("W/")) return false;  // a weak tag never matches here
  if (value.starts_with('"')) return value.size() >= 2 && value.back() == '"' && value.substr(1, value.size() - 2) == etag;
  const auto t = parse_http_date(value);
  return t && *t == last_modified && last_modified < now;
}

}  // namespace qz7::http
