// Range bounds of a compiled statement, as the reader's range predicates take them.
//
// A strict comparison on a column read as numbers (a text column) becomes an
// inclusive bound at the nearest value inward that no cell between the two can fall
// through: cells are compared exactly, as integers or as doubles.
#pragma once

#include <cstdint>
#include <optional>

namespace qz7::sql {

enum class Side { lower, upper };

// The first double strictly inside the bound v on the given side (above a lower
// bound, below an upper one), in the engine's order of doubles, where NaN is above
// +inf: above +inf is NaN (x > +inf takes the NaN cells), below NaN is +inf. nullopt
// for a bound that nothing passes (x > NaN, x < -inf).
std::optional<double> step_inward(double v, Side side);

// Whether an integer bound can step inward as a double: every integer cell strictly
// inside it is at least one step away, which holds for |v| < 2^53. Beyond that every
// double is an integer, and the bound steps by one as an integer.
bool steps_as_double(int64_t v);

}  // namespace qz7::sql
