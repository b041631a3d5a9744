#include "framework/http/conditional.h"

#include <ctime>

#include "framework/support/civil_date.h"

namespace qz7::http {

namespace {

constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* DAYS[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr const char* DAY_NAMES[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

// The three forms of an HTTP date: IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT", the
// obsolete RFC 850 form "Sunday, 06-Nov-94 08:49:37 GMT" and asctime's
// "Sun Nov  6 08:49:37 1994".
enum class DateForm { imf_fixdate, rfc850, asctime };

void two(std::string& out, unsigned v, char pad = '0') {
  out.push_back(v < 10 ? pad : static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// A UTC second in one of the forms (in the RFC 850 form, the last two digits of its
// year).
std::string date_text(int64_t seconds, DateForm form) {
  int64_t day = seconds / 86400, rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --day;
  }
  int64_t year = 0;
  unsigned month = 0, mday = 0;
  civil_from_days(day, year, month, mday);
  const int64_t weekday = ((day % 7) + 7 + 3) % 7;  // 1970-01-01 was a Thursday
  std::string y = std::to_string(year);
  if (year >= 0 && y.size() < 4) y.insert(0, 4 - y.size(), '0');
  std::string time;
  two(time, static_cast<unsigned>(rest / 3600));
  time.push_back(':');
  two(time, static_cast<unsigned>(rest / 60 % 60));
  time.push_back(':');
  two(time, static_cast<unsigned>(rest % 60));
  std::string out;
  switch (form) {
    case DateForm::imf_fixdate:
      out = std::string(DAYS[weekday]) + ", ";
      two(out, mday);
      out += std::string(" ") + MONTHS[month - 1] + " " + y + " " + time + " GMT";
      break;
    case DateForm::rfc850:
      out = std::string(DAY_NAMES[weekday]) + ", ";
      two(out, mday);
      out += std::string("-") + MONTHS[month - 1] + "-";
      two(out, static_cast<unsigned>(((year % 100) + 100) % 100));
      out += " " + time + " GMT";
      break;
    case DateForm::asctime:
      out = std::string(DAYS[weekday]) + " " + MONTHS[month - 1] + " ";
      two(out, mday, ' ');
      out += " " + time + " " + y;
      break;
  }
  return out;
}

}  // namespace

std::string_view trim_ows(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value;
}

std::string http_date(int64_t seconds) { return date_text(seconds, DateForm::imf_fixdate); }

std::optional<int64_t> parse_http_date(std::string_view text, int64_t now) {
  // Each form has its fields at fixed places (after the day's name, in the RFC 850
  // form): they are read there, and then the whole text must be what they write back
  // to in that form, which checks every other character, the day's name and the
  // calendar.
  DateForm form;
  size_t day_at, month_at, year_at, year_digits = 4, time_at;
  if (text.size() == 29 && text[3] == ',') {
    form = DateForm::imf_fixdate;
    day_at = 5, month_at = 8, year_at = 12, time_at = 17;
  } else if (text.size() == 24 && text[3] == ' ') {
    form = DateForm::asctime;
    month_at = 4, day_at = 8, time_at = 11, year_at = 20;
  } else if (const size_t comma = text.find(','); comma >= 6 && comma <= 9 && text.size() == comma + 24) {
    form = DateForm::rfc850;
    day_at = comma + 2, month_at = comma + 5, year_at = comma + 9, year_digits = 2, time_at = comma + 12;
  } else {
    return std::nullopt;
  }
  const auto number = [&](size_t at, size_t n) -> std::optional<int64_t> {
    int64_t v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (text[i] == ' ' && i == at && form == DateForm::asctime) continue;  // " 6": the day, padded
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  const auto day = number(day_at, 2), year = number(year_at, year_digits), hour = number(time_at, 2),
             minute = number(time_at + 3, 2), second = number(time_at + 6, 2);
  if (!day || !year || !hour || !minute || !second) return std::nullopt;
  unsigned month = 0;
  for (unsigned m = 0; m < 12; ++m)
    if (text.substr(month_at, 3) == MONTHS[m]) month = m + 1;
  if (month == 0 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  const auto at = [&](int64_t y) {
    return days_from_civil(y, month, static_cast<unsigned>(*day)) * 86400 + *hour * 3600 + *minute * 60 + *second;
  };
  int64_t full_year = *year;
  if (form == DateForm::rfc850) {
    // Two digits: the first year with them from this one on, unless that is more than
    // 50 years ahead (the same moment 50 years earlier is still to come): then the
    // most recent past year with them.
    int64_t this_year = 0;
    unsigned m = 0, d = 0;
    civil_from_days(now >= 0 ? now / 86400 : (now - 86399) / 86400, this_year, m, d);
    full_year = this_year + ((*year - this_year) % 100 + 100) % 100;
    if (at(full_year - 50) > now) full_year -= 100;
  }
  const int64_t seconds = at(full_year);
  if (date_text(seconds, form) != text) return std::nullopt;
  return seconds;
}

std::optional<int64_t> parse_http_date(std::string_view text) {
  return parse_http_date(text, static_cast<int64_t>(::time(nullptr)));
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
  const auto t = parse_http_date(value, now);
  return t && *t == last_modified && last_modified < now;
}

}  // namespace qz7::http
