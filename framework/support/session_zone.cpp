#include "framework/support/session_zone.h"

#include <time.h>

#include <algorithm>

namespace qz7 {
namespace {

constexpr int64_t kDay = 86400;

// The zone's offset from UTC (seconds east) at the instant t; 0 where the C library
// cannot tell (an instant past its years).
int64_t offset_at(int64_t t) {
  const time_t at = static_cast<time_t>(t);
  struct tm local {};
  if (localtime_r(&at, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

// The instant of wall, read with the offsets around it. Offsets stay under a day, and
// a zone changes its offset at most once within two days of any wall-clock time.
int64_t read_wall(int64_t wall) {
  const int64_t before = offset_at(wall - kDay), after = offset_at(wall + kDay);
  if (before == after) return wall - before;
  const bool by_before = offset_at(wall - before) == before, by_after = offset_at(wall - after) == after;
  if (by_before != by_after) return by_before ? wall - before : wall - after;
  // Both readings hold (an overlap) or neither does (a gap): the later instant.
  return wall - std::min(before, after);
}

}  // namespace

int64_t session_instant(int64_t wall_seconds) {
  // The offset of the last day read whose wall-clock times all read with one offset:
  // the offsets a day before it and two days after it agree.
  thread_local int64_t cached_day = INT64_MIN, cached_offset = 0;
  const int64_t day = wall_seconds >= 0 ? wall_seconds / kDay : -((-wall_seconds + kDay - 1) / kDay);
  if (day != cached_day) {
    const int64_t first = offset_at(day * kDay - kDay);
    if (first != offset_at(day * kDay + 2 * kDay)) return read_wall(wall_seconds);
    cached_day = day;
    cached_offset = first;
  }
  return wall_seconds - cached_offset;
}

}  // namespace qz7
