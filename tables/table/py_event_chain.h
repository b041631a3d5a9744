// The events of an event chain as Python mappings, built and checked in one place for
// both owners of such a chain: a table's history (the manifest's "events") and the
// directory watcher's ledger.
//
// An event is {"op", "detail", "prev", "chain", "at"}, in this order, its chain the
// rule of event_chain.h. Each value enters the chain input as its str(), in UTF-8;
// characters that stand for undecodable file-name bytes (surrogate escapes) enter as
// those bytes, and any other lone surrogate raises the interpreter's
// UnicodeEncodeError. REQUIRES: the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

#include "tables/table/history_replay.h"

namespace qz7::py::table {

namespace py = pybind11;

// The chain of an event that follows prev: 64 lower-case hex digits.
py::str event_chain_link(py::handle prev, py::handle op, py::handle detail, py::handle at);

// The event that follows prev, recorded now ("at" the current UTC time).
py::dict chain_event(py::handle prev, py::handle op, py::handle detail);

// The segments a table's history (its "events" list) implies, as implied_segments
// (history_replay.h) replays them, each event's "op" and "detail" taken as their str();
// nullopt with *why set when the history does not replay. KeyError for an event
// without "op" or "detail".
std::optional<std::vector<qz7::table::ImpliedSegment>> implied_by_history(py::handle events, std::string* why);

}  // namespace qz7::py::table
