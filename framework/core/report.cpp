/*
 * Builds each printed line as a string from shared padding, digit-grouping and decimal helpers,
 * joined by cat. The single-line functions return their text and leave printing to the caller,
 * while print_results sends its lines to a sink in table order. No line ends in a newline, so the
 * sink separates them; a leading newline gives a blank line above.
 */
#include "report.h"

#include <initializer_list>

#include "framework/support/format.h"

namespace qz7 {
namespace {

// The texts one after another (also keeps g++ 12 clear of its "literal + string"
// -Wrestrict false alarm).
std::string cat(std::initializer_list<std::string_view> texts) {
  std::string out;
  // Views into temporaries in the caller's list stay valid until its full expression ends, and out
  // owns a copy.
  for (auto t : texts) out.append(t);
  return out;
}

// ratio is already a percentage and prints as given, unlike percent_cell, which multiplies by 100.
std::string sizes_and_ratio(long long raw, long long comp, double ratio) {
  return cat({rjust(group(raw), 12), " -> ", rjust(group(comp), 12), " (", fixed(ratio, 1), "%)"});
}


std::string size_row(std::string_view name, long long size) {
  return cat({ljust(name, 25), " ", rjust(group(size), 12), " B  "});
}

// The percentage cell of a row, 8 characters wide when it fits: "<part / whole * 100>%",
// or "n/a" for an empty input.
std::string percent_cell(long long part, long long whole) {
  if (whole == 0) return rjust("n/a", 8);
  // 250 of 1000 gives 25.00, padded to 7, then the sign.
  return cat({rjust(fixed(static_cast<double>(part) / static_cast<double>(whole) * 100, 2), 7), "%"});
}

// How much larger the larger size is, "<(larger / smaller - 1) * 100>%", or "n/a" when
// the smaller size is 0.
std::string margin(long long larger, long long smaller) {
  if (smaller == 0) return "n/a";
  // 1500 against 1200 gives 1.25 - 1, so 25.0%.
  return cat({fixed((static_cast<double>(larger) / static_cast<double>(smaller) - 1) * 100, 1), "%"});
}

}  // namespace

std::string parsing_line(std::string_view adapter, std::string_view input) {
  return cat({"[", adapter, "] Parsing ", input, "..."});
}

std::string parsed_line(long long count, double seconds) {
  return cat({"  Parsed ", std::to_string(count), " elements in ", fixed(seconds, 1), "s"});
}

std::string record_component_line(std::string_view element_type, long long raw, long long comp, double ratio) {
  return cat({"  ", ljust(element_type, 12), ": ", sizes_and_ratio(raw, comp, ratio)});
}

std::string vocab_component_line(std::string_view vocab_name, long long raw, long long comp, double ratio) {
  return cat({"  vocab_", vocab_name, ": ", sizes_and_ratio(raw, comp, ratio)});
}

std::string output_line(long long size) {
  return cat({"\n  Output: ", group(size), " bytes (", fixed(static_cast<double>(size) / 1048576, 2), " MB)"});
}

std::string total_time_line(double seconds) { return cat({"  Total time: ", fixed(seconds, 1), "s"}); }

void print_results(const LineSink& out, std::string_view label, long long input_size, long long output_size,
                   std::optional<long long> baseline_size) {
  out(cat({"\n", ljust("Source", 25), " ", rjust("Size", 15), " ", rjust("Ratio", 8)}));
  // The rule matches the row width: 25 + 1 + 12 + 4 + 8 = 50; a label over 25 characters pushes
  // its row past it.
  out(std::string(50, '-'));
  out(cat({size_row("Input", input_size), rjust("100.0%", 8)}));
  out(cat({size_row(label, output_size), percent_cell(output_size, input_size)}));
  if (!baseline_size || *baseline_size == 0) return;
  const long long baseline = *baseline_size;
  out(cat({size_row("Baseline", baseline), percent_cell(baseline, input_size)}));
  // The larger size goes first into margin, so the percentage is not negative; equal sizes take
  // the else branch with 0.0%.
  if (output_size < baseline) {
    out(cat({"\n  QZ-7 beats baseline by ", margin(baseline, output_size)}));
  } else {
    out(cat({"\n  Baseline beats QZ-7 by ", margin(output_size, baseline)}));
  }
}

}  // namespace qz7
