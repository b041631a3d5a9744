// Texts of the migration report: sizes and durations.
#pragma once

#include <string>

namespace qz7::migrate {

// A byte count in the largest of B, KB, MB, GB and TB (steps of 1024, TB unbounded)
// that keeps its magnitude below 1024, with one decimal: "0.0 B", "1023.0 B",
// "1.5 KB", "2048.0 TB".
std::string human_size(double n);

// A duration: "42s" below 90 s, then minutes below 5400 s ("1.5 min"), hours below
// two days ("48.0 h"), else days ("2.0 days"); one decimal except for seconds.
std::string format_duration(double sec);

}  // namespace qz7::migrate
