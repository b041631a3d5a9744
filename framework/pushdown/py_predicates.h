// Predicates from Python: the public forms normalised into matchers, and matchers
// into their C++ form. Shared by the queryable codecs, the readers and the front ends.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "framework/pushdown/predicates.h"

namespace qz7::pushdown::py {

namespace py = pybind11;

// QueryableColumnar._norm_predicates: {col: ("range", lo, hi) | ("frange", lo, hi) |
// ("eq_text", text)} in the order of predicates, from the public forms (lo, hi) and
// ("=", value) and the column types. A column key outside 0..len(coltypes)-1
// (negative included) is an IndexError, a non-integer key a TypeError. On an integer
// column a fractional bound rounds inward (lo up, hi down), so an equality with a
// non-integral value is empty; NaN and infinite bounds stay floats. Numbers are ordered
// as the engine orders them, NaN above +infinity: on a decimal or text column a range
// open above ends at NaN and so takes the cells that spell NaN (x >= 0 does), while an
// upper bound of +infinity leaves them out; a NaN bound is the NaN cells' place (a
// NaN lower bound takes them alone). On a decimal column
// bounds are doubles ("frange"), but for an integer beyond 2^53 in magnitude (an int,
// or a text int() reads), which a double cannot hold: the bounds are then exact
// ("range"), so integers past 64 bits compare exactly. On a text column
// a float bound keeps its value, and an equality with a number (an int other than a
// bool, or a float) is the range of that one number: it matches the cells that read as
// numbers of that value, while an equality with a text compares text. The form
// ("eq_text", text) compares the cell's text with text on every column type (a
// quoted literal of a query language); ("eq_json", text) compares the JSON text of an
// NDJSON cell, as DuckDB's JSON type writes it, with text (Matcher::Kind::eq_json);
// ("temporal", type name, format, lo, hi) the value of a cell of a field of dates or
// timestamps with the integers lo..hi (Matcher::Kind::temporal; temporal_values.h
// temporal_type_named names the type).
// ("truth", lo, hi), lo and hi integers, takes the cells that hold a truth value of a
// BOOLEAN column, 0 for false and 1 for true, from lo to hi (Matcher::Kind::truth).
py::dict norm_predicates(py::handle predicates, py::handle coltypes);

// The predicate of an equality with a value a client sent as a text (a JSON string):
// ("eq_text", value), which compares text on every column type; any other value
// gives ("=", value).
py::tuple equality_predicate(py::handle value);

// The range predicate (low, high) of a request's JSON array `items` on the column its
// client wrote as `column`: each side null (open), a number, or a text that reads as
// one, which becomes that number (int() when it reads it, else float()), so every
// column type takes it. ValueError naming the column, the array as JSON and the forms
// a predicate takes, for an array of another length or a side that is no number.
py::tuple json_range(py::handle column, py::handle items);

// The C++ matchers of a mapping norm_predicates returned, in its order.
std::vector<Matcher> matchers_from(py::handle normalized);

// A Python int or float as an exact number (TypeError otherwise).
Num num_from(py::handle value);

}  // namespace qz7::pushdown::py
