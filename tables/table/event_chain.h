// The event chain of a table's history.
//
// Each event carries chain = SHA-256 of its chain input: the previous event's chain
// ("genesis" for the first event), the event's op, detail and time, joined by "|"
// with no escaping, as UTF-8. The chain has no key: it shows that a history was
// changed only when the change was not carried through every later event.
#pragma once

#include <string>
#include <string_view>

namespace qz7::table {

// The first event's "prev".
inline constexpr std::string_view kGenesis = "genesis";

// The chain of an event: 64 lower-case hex digits of SHA-256(prev|op|detail|at).
std::string chain_link(std::string_view prev, std::string_view op, std::string_view detail, std::string_view at);

// The current UTC time as "%Y-%m-%dT%H:%M:%SZ" (whole seconds), the time form of
// manifests and events.
std::string utc_now();

}  // namespace qz7::table
