// The session's time zone: the zone a date and time written without an offset is read
// in, as a SQL engine (DuckDB) reads it by default. That is the process's local zone as
// the C library knows it: the TZ environment variable, else the system's zone
// (/etc/localtime), read once when first used.
//
// Plain C++, thread-safe.
#pragma once

#include <cstdint>

namespace qz7 {

// The instant in seconds since 1970-01-01 00:00:00 UTC that the wall-clock time
// wall_seconds (seconds since 1970-01-01 00:00:00, counted on the wall clock of the
// session's zone) names. A wall-clock time that the zone skips (a gap, as when summer
// time begins) reads with the offset in force before the gap, and one it passes twice
// (an overlap, as when summer time ends) is the later of the two instants: both are the
// later of the two readings, as the engine reads them.
int64_t session_instant(int64_t wall_seconds);

}  // namespace qz7
