// The printed lines of the adapter run and of the results report.
//
// Number forms: "," digit grouping, right- or left-aligned fields that pad and
// never cut, fixed decimals rounded as printf rounds a double.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qz7 {

using LineSink = std::function<void(std::string_view)>;

// --- adapter run -----------------------------------------------------------

// "[<adapter>] Parsing <input>..."
std::string parsing_line(std::string_view adapter, std::string_view input);
// "  Parsed <count> elements in <seconds, 1 decimal>s"; the count is not grouped.
std::string parsed_line(long long count, double seconds);
// "  <element type, filled to 12>: <raw> -> <compressed> (<ratio>%)", sizes grouped in 12.
std::string record_component_line(std::string_view element_type, long long raw, long long comp, double ratio);
// "  vocab_<name>: <raw> -> <compressed> (<ratio>%)", the name without a width.
std::string vocab_component_line(std::string_view vocab_name, long long raw, long long comp, double ratio);
// "\n  Output: <size grouped> bytes (<size / 2^20, 2 decimals> MB)"
std::string output_line(long long size);
// "  Total time: <seconds, 1 decimal>s"
std::string total_time_line(double seconds);
inline constexpr std::string_view kCheckingLine = "  Checking stream integrity (NOT a losslessness check)...";
inline constexpr std::string_view kIntegrityOkLine = "  Stream integrity OK";

// --- results report ----------------------------------------------------------

// Prints the comparison table of an input, one output of it and, when baseline is
// set and not 0, a baseline compression of it, then the verdict. Percentages are
// size / input * 100. Nothing divides by zero: the percentages of an empty input, and
// a verdict against a size of 0, read "n/a".
void print_results(const LineSink& out, std::string_view label, long long input_size, long long output_size,
                   std::optional<long long> baseline_size);

}  // namespace qz7
