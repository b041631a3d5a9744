/*
 * Scales a value to a unit picked by thresholds and appends that unit's name.
 */
#include "report_format.h"

#include <cmath>

#include "framework/support/format.h"

namespace qz7::migrate {

std::string human_size(double n) {
  static const char* const kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  for (int i = 0;; ++i) {
    // The i == 4 test keeps the index inside kUnits and also ends the loop for infinity or NaN.
    if (std::fabs(n) < 1024 || i == 4) return fixed(n, 1) + " " + kUnits[i];
    n /= 1024;
  }
}

std::string format_duration(double sec) {
  if (sec < 90) return fixed(sec, 0) + "s";
  if (sec < 5400) return fixed(sec / 60, 1) + " min";
  if (sec < 172800) return fixed(sec / 3600, 1) + " h";
  return fixed(sec / 86400, 1) + " days";
}

}  // namespace qz7::migrate
