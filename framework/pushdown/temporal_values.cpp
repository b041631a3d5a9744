#include "framework/pushdown/temporal_values.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <limits>

#include "framework/support/session_zone.h"

namespace qz7::pushdown {
namespace {

constexpr int64_t kMicrosPerSecond = 1000000;
constexpr int64_t kMicrosPerDay = 86400 * kMicrosPerSecond;

// The formats of each kind, in the order the engine tries them: the first that reads
// every value of a field is the field's. A group of formats per separator of the date's
// parts ("-", then "/", "." and a blank); NDJSON strings are tried in the first group
// alone, CSV values in every group.
constexpr size_t kDateGroup = 6, kTimestampGroup = 8;
constexpr std::array<const char*, 4 * kDateGroup> kDateFormats = {
    "%y-%m-%d", "%Y-%m-%d", "%d-%m-%y", "%d-%m-%Y", "%m-%d-%y", "%m-%d-%Y",  //
    "%y/%m/%d", "%Y/%m/%d", "%d/%m/%y", "%d/%m/%Y", "%m/%d/%y", "%m/%d/%Y",  //
    "%y.%m.%d", "%Y.%m.%d", "%d.%m.%y", "%d.%m.%Y", "%m.%d.%y", "%m.%d.%Y",  //
    "%y %m %d", "%Y %m %d", "%d %m %y", "%d %m %Y", "%m %d %y", "%m %d %Y"};
constexpr std::array<const char*, 4 * kTimestampGroup> kTimestampFormats = {
    "%Y-%m-%dT%H:%M:%S",    "%y-%m-%d %H:%M:%S",    "%Y-%m-%d %H:%M:%S",    "%d-%m-%y %H:%M:%S",
    "%d-%m-%Y %H:%M:%S",    "%m-%d-%y %I:%M:%S %p", "%m-%d-%Y %I:%M:%S %p", "%Y-%m-%d %H:%M:%S.%f",
    "%Y/%m/%dT%H:%M:%S",    "%y/%m/%d %H:%M:%S",    "%Y/%m/%d %H:%M:%S",    "%d/%m/%y %H:%M:%S",
    "%d/%m/%Y %H:%M:%S",    "%m/%d/%y %I:%M:%S %p", "%m/%d/%Y %I:%M:%S %p", "%Y/%m/%d %H:%M:%S.%f",
    "%Y.%m.%dT%H:%M:%S",    "%y.%m.%d %H:%M:%S",    "%Y.%m.%d %H:%M:%S",    "%d.%m.%y %H:%M:%S",
    "%d.%m.%Y %H:%M:%S",    "%m.%d.%y %I:%M:%S %p", "%m.%d.%Y %I:%M:%S %p", "%Y.%m.%d %H:%M:%S.%f",
    "%Y %m %dT%H:%M:%S",    "%y %m %d %H:%M:%S",    "%Y %m %d %H:%M:%S",    "%d %m %y %H:%M:%S",
    "%d %m %Y %H:%M:%S",    "%m %d %y %I:%M:%S %p", "%m %d %Y %I:%M:%S %p", "%Y %m %d %H:%M:%S.%f"};

// The lines of a CSV file the engine's sniffer types a column by before it reads the
// rest (its first chunk of rows, the header included).
constexpr uint64_t kSniffedLines = 2048;

// The values of epoch, infinity and -infinity in each kind; inf and -inf are the
// infinities where text is cast, but no format reads them.
enum class Special : uint8_t { none, epoch, infinity, minus_infinity, inf, minus_inf };

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The white space the engine skips around a value.
bool is_white(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trimmed(std::string_view v, bool any_white) {
  auto skip = [&](char c) { return any_white ? is_white(c) : c == ' '; };
  while (!v.empty() && skip(v.front())) v.remove_prefix(1);
  while (!v.empty() && skip(v.back())) v.remove_suffix(1);
  return v;
}

// The first of formats (a set of format bits), 0 for none: the format a field reads a
// value in first.
uint8_t first_format(uint64_t formats) { return formats ? static_cast<uint8_t>(__builtin_ctzll(formats)) : 0; }

Special special(std::string_view v, bool any_white) {
  v = trimmed(v, any_white);
  auto is = [&](std::string_view word) { return v.size() == word.size() && strncasecmp(v.data(), word.data(), v.size()) == 0; };
  if (is("epoch")) return Special::epoch;
  if (is("infinity")) return Special::infinity;
  if (is("-infinity")) return Special::minus_infinity;
  if (is("inf")) return Special::inf;
  if (is("-inf")) return Special::minus_inf;
  return Special::none;
}

int64_t special_value(TemporalKind kind, Special s) {
  const int64_t most = kind == TemporalKind::date ? std::numeric_limits<int32_t>::max()
                                                  : std::numeric_limits<int64_t>::max();
  if (s == Special::epoch) return 0;
  return s == Special::infinity || s == Special::inf ? most : -most;
}

// Between min_digits and max_digits digits at p (moving p past them).
bool number_at(std::string_view v, size_t& p, size_t min_digits, size_t max_digits, int64_t& out) {
  const size_t from = p;
  out = 0;
  while (p < v.size() && p - from < max_digits && is_digit(v[p])) out = out * 10 + (v[p++] - '0');
  return p - from >= min_digits;
}

// A calendar date and time of day.
struct Clock {
  int64_t year = 1970;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int64_t micros = 0;  // the fraction of the second
  bool next_midnight = false;  // written 24:00:00: the midnight that ends the day

  int64_t days() const { return days_from_civil(year, month, day); }
  int64_t instant() const {
    return (days() + next_midnight) * kMicrosPerDay +
           ((hour * 60 + minute) * int64_t{60} + second) * kMicrosPerSecond + micros;
  }
};

// Digits of a fraction of a second at p (any number of them, cut to microseconds).
int64_t fraction_at(std::string_view v, size_t& p) {
  int64_t micros = 0, scale = 100000;
  for (; p < v.size() && is_digit(v[p]); ++p, scale /= 10) micros += (v[p] - '0') * scale;
  return micros;
}

// v read as strptime reads it with format (the specifiers of the formats above): white
// space around it, a blank of the format matching a run of white space, numbers of one
// digit up to their width (%Y four, %f six, the others two).
bool read_format(const char* format, std::string_view v, Clock& c) {
  c = Clock{};
  size_t p = 0;
  while (p < v.size() && is_white(v[p])) ++p;
  bool twelve = false, afternoon = false;
  for (const char* f = format; *f; ++f) {
    if (*f == ' ') {
      if (p >= v.size() || !is_white(v[p])) return false;
      while (p < v.size() && is_white(v[p])) ++p;
      continue;
    }
    if (*f != '%') {
      if (p >= v.size() || v[p] != *f) return false;
      ++p;
      continue;
    }
    int64_t n = 0;
    const size_t from = p;
    // A number of one or two digits from lo to hi.
    auto field = [&](int lo, int hi, int& out) {
      if (!number_at(v, p, 1, 2, n) || n < lo || n > hi) return false;
      out = static_cast<int>(n);
      return true;
    };
    switch (*++f) {
      case 'Y':
        if (!number_at(v, p, 1, 4, c.year)) return false;
        break;
      case 'y':
        if (!number_at(v, p, 1, 2, n)) return false;
        c.year = n < 69 ? 2000 + n : 1900 + n;
        break;
      case 'm':
        if (!field(1, 12, c.month)) return false;
        break;
      case 'd':
        if (!field(1, 31, c.day)) return false;
        break;
      case 'H':
        if (!field(0, 23, c.hour)) return false;
        break;
      case 'I':
        if (!field(1, 12, c.hour)) return false;
        c.hour %= 12;
        twelve = true;
        break;
      case 'M':
        if (!field(0, 59, c.minute)) return false;
        break;
      case 'S':
        if (!field(0, 59, c.second)) return false;
        break;
      case 'f':
        if (!number_at(v, p, 1, 6, n)) return false;
        for (size_t digits = p - from; digits < 6; ++digits) n *= 10;
        c.micros = n;
        break;
      case 'p': {
        if (p + 2 > v.size()) return false;
        const std::string_view word = v.substr(p, 2);
        afternoon = strncasecmp(word.data(), "pm", 2) == 0;
        if (!afternoon && strncasecmp(word.data(), "am", 2) != 0) return false;
        p += 2;
        break;
      }
      default:
        return false;
    }
  }
  while (p < v.size() && is_white(v[p])) ++p;
  if (p != v.size() || c.day > days_in_month(c.year, c.month)) return false;
  if (twelve && afternoon) c.hour += 12;
  return true;
}

// A date and time as the engine casts text to one, and the zone offset written after it.
struct Moment {
  Clock clock;
  bool timed = false;
  bool offset_given = false;
  int64_t offset_seconds = 0;  // to subtract for the instant in UTC
};

// Z, or a sign, two digits of hours, then optionally two of minutes and two of seconds,
// each optionally after a colon.
bool offset_at(std::string_view v, size_t& p, int64_t& seconds) {
  if (v[p] == 'Z') {
    ++p;
    seconds = 0;
    return true;
  }
  if (v[p] != '+' && v[p] != '-') return false;
  const bool negative = v[p++] == '-';
  int64_t n = 0;
  if (!number_at(v, p, 2, 2, n)) return false;
  seconds = n * 3600;
  for (const int64_t unit : {60, 1}) {
    if (p >= v.size()) break;
    size_t q = p;
    if (v[q] == ':') ++q;
    if (q >= v.size() || !is_digit(v[q])) {
      if (q != p) return false;  // a colon with no digits after it
      break;
    }
    if (!number_at(v, q, 2, 2, n)) return false;
    seconds += n * unit;
    p = q;
  }
  if (negative) seconds = -seconds;
  return true;
}

// text as the engine casts it to a timestamp: white space around it (any, or blanks
// alone), a date y-m-d (a year of up to five digits; "-", "/", "\" or a blank between
// the parts), then optionally "T" or a blank, blanks, and a time H:M[:S[.fraction]]
// (24:00:00 is the next midnight), then optionally a zone offset.
bool read_moment(std::string_view text, bool any_white, Moment& m) {
  const std::string_view v = trimmed(text, any_white);
  Clock& c = m.clock;
  size_t p = 0;
  int64_t n = 0;
  if (!number_at(v, p, 1, 5, c.year) || p >= v.size()) return false;
  const char sep = v[p++];
  if (sep != '-' && sep != '/' && sep != '\\' && sep != ' ') return false;
  if (!number_at(v, p, 1, 2, n) || n < 1 || n > 12 || p >= v.size() || v[p++] != sep) return false;
  c.month = static_cast<int>(n);
  if (!number_at(v, p, 1, 2, n) || n < 1 || n > days_in_month(c.year, c.month)) return false;
  c.day = static_cast<int>(n);
  if (p == v.size()) return true;
  if (v[p] != 'T' && v[p] != ' ') return false;
  ++p;
  while (p < v.size() && v[p] == ' ') ++p;
  if (!number_at(v, p, 1, 3, n) || p >= v.size() || v[p++] != ':') return false;
  c.hour = static_cast<int>(n);
  if (!number_at(v, p, 1, 2, n) || n > 59) return false;
  c.minute = static_cast<int>(n);
  if (p < v.size() && v[p] == ':') {
    ++p;
    if (!number_at(v, p, 1, 2, n) || n > 59) return false;
    c.second = static_cast<int>(n);
    if (p < v.size() && v[p] == '.') {
      ++p;
      c.micros = fraction_at(v, p);
    }
  }
  if (c.hour == 24) {
    if (c.minute != 0 || c.second != 0 || c.micros != 0) return false;
    c.hour = 0;
    c.next_midnight = true;
  } else if (c.hour > 24) {
    return false;
  }
  m.timed = true;
  if (p < v.size()) {
    m.offset_given = offset_at(v, p, m.offset_seconds);
    if (!m.offset_given) return false;
  }
  return p == v.size();
}

// The instant in UTC (microseconds) that m names as a TIMESTAMP WITH TIME ZONE: its
// date and time less its offset, or read in the session's zone when it has none.
int64_t zoned_reading(const Moment& m) {
  const int64_t wall = m.clock.instant();
  if (m.offset_given) return wall - m.offset_seconds * kMicrosPerSecond;
  const int64_t micros = (wall % kMicrosPerSecond + kMicrosPerSecond) % kMicrosPerSecond;
  return session_instant((wall - micros) / kMicrosPerSecond) * kMicrosPerSecond + micros;
}

// The instant in UTC of a value of a field of timestamps with time zone: a date and
// time followed by a zone offset.
std::optional<int64_t> zoned_instant(std::string_view v) {
  Moment m;
  if (!read_moment(v, true, m) || !m.offset_given) return std::nullopt;
  return m.clock.instant() - m.offset_seconds * kMicrosPerSecond;
}

// The masks of the formats of a kind that NDJSON strings are tried in, and of all.
constexpr uint64_t kJsonDates = (uint64_t{1} << kDateGroup) - 1, kJsonTimestamps = (uint64_t{1} << kTimestampGroup) - 1;
constexpr uint64_t kAllDates = (uint64_t{1} << kDateFormats.size()) - 1;
constexpr uint64_t kAllTimestamps = kTimestampFormats.size() >= 64 ? ~uint64_t{0}
                                                                   : (uint64_t{1} << kTimestampFormats.size()) - 1;

// A time of day H:M[:S[.fraction]] at p (each part of one or two digits; 24:00:00, the
// midnight that ends the day, too): microseconds since midnight.
bool time_at(std::string_view v, size_t& p, int64_t& micros) {
  int64_t h = 0, m = 0, sec = 0, frac = 0;
  if (!number_at(v, p, 1, 2, h) || p >= v.size() || v[p] != ':') return false;
  ++p;
  if (!number_at(v, p, 1, 2, m) || m > 59) return false;
  if (p < v.size() && v[p] == ':') {
    ++p;
    if (!number_at(v, p, 1, 2, sec) || sec > 59) return false;
    if (p < v.size() && v[p] == '.') {
      ++p;
      frac = fraction_at(v, p);
    }
  }
  if (h > 24 || (h == 24 && (m != 0 || sec != 0 || frac != 0))) return false;
  micros = ((h * 60 + m) * 60 + sec) * kMicrosPerSecond + frac;
  return true;
}

// A CSV value that is a time of day and nothing else (white space around it).
std::optional<int64_t> time_value(std::string_view value) {
  const std::string_view v = trimmed(value, true);
  size_t p = 0;
  int64_t micros = 0;
  if (!time_at(v, p, micros) || p != v.size()) return std::nullopt;
  return micros;
}

// The formats of formats (a mask) that value reads in.
template <class Formats>
uint64_t formats_reading(const Formats& formats, uint64_t still, std::string_view value) {
  uint64_t fits = 0;
  Clock c;
  for (size_t i = 0; i < formats.size(); ++i)
    if ((still >> i & 1) && read_format(formats[i], value, c)) fits |= uint64_t{1} << i;
  return fits;
}

}  // namespace

int days_in_month(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

int64_t days_from_civil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

const char* temporal_type_name(TemporalKind kind) {
  static constexpr const char* kNames[] = {"DATE", "TIMESTAMP", "TIMESTAMP WITH TIME ZONE", "TIME", "UUID"};
  return kNames[static_cast<size_t>(kind)];
}

const char* temporal_format_text(TemporalType type) {
  if (type.kind == TemporalKind::timestamp_tz || type.kind == TemporalKind::time || type.kind == TemporalKind::uuid)
    return "";
  if (type.kind == TemporalKind::timestamp && type.format == ISO_TIMESTAMP) return "";
  return type.kind == TemporalKind::date ? kDateFormats[type.format] : kTimestampFormats[type.format];
}

bool temporal_type_known(TemporalType type) {
  switch (type.kind) {
    case TemporalKind::date:
      return type.format < kDateFormats.size();
    case TemporalKind::timestamp:
      return type.format < kTimestampFormats.size() || type.format == ISO_TIMESTAMP;
    case TemporalKind::timestamp_tz:
    case TemporalKind::time:
    case TemporalKind::uuid:
      return type.format == 0;
  }
  return false;
}

std::optional<TemporalType> temporal_type_named(std::string_view name, std::string_view format) {
  for (const TemporalKind kind :
       {TemporalKind::date, TemporalKind::timestamp, TemporalKind::timestamp_tz, TemporalKind::time, TemporalKind::uuid}) {
    if (name != temporal_type_name(kind)) continue;
    if (kind == TemporalKind::timestamp && format.empty()) return TemporalType{kind, ISO_TIMESTAMP};
    const size_t formats = kind == TemporalKind::date        ? kDateFormats.size()
                           : kind == TemporalKind::timestamp ? kTimestampFormats.size()
                                                             : 1;
    for (size_t i = 0; i < formats; ++i) {
      const TemporalType t{kind, static_cast<uint8_t>(i)};
      if (format == temporal_format_text(t)) return t;
    }
  }
  return std::nullopt;
}

void TemporalTyping::add(std::string_view value) {
  const bool first = !any_;
  any_ = true;
  uuids_ = uuids_ && uuid_value(value, true).has_value();
  // epoch and the infinities read in every format (the first of them first), and carry
  // no offset; inf and -inf read in none.
  if (dates_ == 0 && !zoned_ && timestamps_ == 0) return;
  const Special s = special(value, true);
  if (s == Special::inf || s == Special::minus_inf) dates_ = timestamps_ = 0;
  if (s != Special::none) return;
  dates_ &= kJsonDates;
  timestamps_ &= kJsonTimestamps;
  const uint64_t dates = formats_reading(kDateFormats, dates_, value);
  const uint64_t timestamps = formats_reading(kTimestampFormats, timestamps_, value);
  if (first) {
    first_date_ = first_format(dates);
    first_timestamp_ = first_format(timestamps);
  }
  dates_ &= dates;
  timestamps_ &= timestamps;
  zoned_ = zoned_ && zoned_instant(value).has_value();
  offsets_ = true;
}

std::optional<TemporalType> TemporalTyping::type() const {
  if (!any_) return std::nullopt;
  if (dates_ & kJsonDates) return TemporalType{TemporalKind::date, first_date_};
  if (zoned_ && offsets_) return TemporalType{TemporalKind::timestamp_tz, 0};
  if (timestamps_ & kJsonTimestamps) return TemporalType{TemporalKind::timestamp, first_timestamp_};
  if (uuids_) return TemporalType{TemporalKind::uuid, 0};
  return std::nullopt;
}

CsvTemporalTyping::CsvTemporalTyping() : dates_(kAllDates), timestamps_(kAllTimestamps) {}

void CsvTemporalTyping::add(std::string_view value, uint64_t line) {
  if (!possible()) return;
  any_ = true;
  const Special s = special(value, true);
  if (s == Special::inf || s == Special::minus_inf) {
    times_ = false;
    dates_ = timestamps_ = 0;
    iso_ = zoned_ = false;
    return;
  }
  if (s != Special::none) {
    times_ = false;
    return;
  }
  times_ = times_ && time_value(value).has_value();
  if (dates_) dates_ &= formats_reading(kDateFormats, dates_, value);
  const uint64_t timestamps = timestamps_ ? formats_reading(kTimestampFormats, timestamps_, value) : 0;
  timestamps_ &= timestamps;
  Moment m;
  const bool moment = read_moment(value, true, m);
  iso_ = iso_ && moment && !m.offset_given;
  zoned_ = zoned_ && moment;
  if (!moment && !timestamps) return;
  const bool timed = timestamps != 0 || m.timed;
  if (!timed) {
    dated_ = true;
    return;
  }
  // The sniffer types a column whose first rows hold dates alone as text when a value
  // with a time comes among them; one that comes later makes it TIMESTAMP.
  if (dated_ && line < kSniffedLines) timed_after_dates_ = true;
  if (moment && m.offset_given) {
    // An offset that comes after the sniffed lines, in a column of timestamps without
    // one, leaves the column TIMESTAMP (the offset is not taken into account).
    if (!offsets_ && plain_ && line >= kSniffedLines) late_offsets_ = true;
    offsets_ = true;
  } else {
    plain_ = true;
  }
}

std::optional<TemporalType> CsvTemporalTyping::type() const {
  if (!any_) return std::nullopt;
  if (times_) return TemporalType{TemporalKind::time, 0};
  if (dates_) return TemporalType{TemporalKind::date, first_format(dates_)};
  if (timed_after_dates_) return std::nullopt;
  if (zoned_ && offsets_ && !late_offsets_) return TemporalType{TemporalKind::timestamp_tz, 0};
  if (timestamps_) return TemporalType{TemporalKind::timestamp, first_format(timestamps_)};
  if (iso_ || (zoned_ && late_offsets_)) return TemporalType{TemporalKind::timestamp, ISO_TIMESTAMP};
  return std::nullopt;
}

std::optional<int64_t> temporal_value(TemporalType type, std::string_view value) {
  const Special s = special(value, true);
  if (s != Special::none && type.kind != TemporalKind::time &&
      (type.kind == TemporalKind::timestamp_tz || (s != Special::inf && s != Special::minus_inf)))
    return special_value(type.kind, s);
  // The field's format first, then each tried after it in its group in turn.
  auto read = [&](const auto& formats, size_t group, Clock& c) {
    const size_t end = std::min(formats.size(), (type.format / group + 1) * group);
    for (size_t i = type.format; i < end; ++i)
      if (read_format(formats[i], value, c)) return true;
    return false;
  };
  Clock c;
  Moment m;
  switch (type.kind) {
    case TemporalKind::date:
      if (!read(kDateFormats, kDateGroup, c)) return std::nullopt;
      return c.days();
    case TemporalKind::timestamp:
      if (type.format == ISO_TIMESTAMP) {
        // The engine's cast of text, which does not take an offset into account.
        if (!read_moment(value, true, m)) return std::nullopt;
        return m.clock.instant();
      }
      if (!read(kTimestampFormats, kTimestampGroup, c)) return std::nullopt;
      return c.instant();
    case TemporalKind::time:
      return time_value(value);
    case TemporalKind::uuid:
      return std::nullopt;
    case TemporalKind::timestamp_tz:
      break;
  }
  // An instant; one written without an offset is read in the session's zone.
  if (!read_moment(value, true, m)) return std::nullopt;
  return zoned_reading(m);
}

std::optional<int64_t> temporal_literal(TemporalKind kind, std::string_view text) {
  if (kind == TemporalKind::time) {
    // A time of day, optionally with an offset (ignored), or a timestamp's time of day.
    const std::string_view v = trimmed(text, false);
    size_t p = 0;
    int64_t micros = 0, offset = 0;
    if (time_at(v, p, micros) && (p == v.size() || (offset_at(v, p, offset) && p == v.size()))) return micros;
    Moment m;
    if (!read_moment(text, false, m) || !m.timed) return std::nullopt;
    return m.clock.next_midnight ? 24 * 3600 * kMicrosPerSecond : m.clock.instant() - m.clock.days() * kMicrosPerDay;
  }
  if (kind == TemporalKind::uuid) return std::nullopt;
  if (const Special s = special(text, false); s != Special::none) return special_value(kind, s);
  Moment m;
  if (!read_moment(text, false, m)) return std::nullopt;
  // The engine refuses a date alone with blanks after it as a timestamp.
  if (kind != TemporalKind::date && !m.timed && text.back() == ' ') return std::nullopt;
  switch (kind) {
    case TemporalKind::date:
      return m.clock.days();
    case TemporalKind::timestamp:
      return m.clock.instant();
    default:
      break;
  }
  return zoned_reading(m);
}

std::optional<i128> uuid_value(std::string_view text, bool strict) {
  const bool braces = !text.empty() && text.front() == '{';
  if (braces && (text.size() < 2 || text.back() != '}')) return std::nullopt;
  if (strict && (braces || text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
                 text[23] != '-'))
    return std::nullopt;
  if (braces) text = text.substr(1, text.size() - 2);
  u128 bits = 0;
  int digits = 0;
  for (const char ch : text) {
    if (ch == '-') continue;
    int d;
    if (ch >= '0' && ch <= '9') {
      d = ch - '0';
    } else if ((ch | 0x20) >= 'a' && (ch | 0x20) <= 'f') {
      d = (ch | 0x20) - 'a' + 10;
    } else {
      return std::nullopt;
    }
    if (++digits > 32) return std::nullopt;
    bits = bits << 4 | static_cast<u128>(d);
  }
  if (digits != 32) return std::nullopt;
  return static_cast<i128>(bits ^ (u128{1} << 127));
}

}  // namespace qz7::pushdown
