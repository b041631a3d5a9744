/*
 * Words the notes a front end shows after a query and merges the statistics of partial scans into
 * one total.
 */
#include "framework/pushdown/answer.h"

#include "framework/support/format.h"

namespace qz7::pushdown {

std::string not_searched_line(u128 not_searched) {
  std::string digits = decimal_text(not_searched), grouped;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when a multiple of three digits is left: 1234567 gets one at i =
    // 1 (six left) and at i = 4 (three left), giving 1,234,567. Testing i first keeps 123456 from
    // starting with a comma.
    if (i && (digits.size() - i) % 3 == 0) grouped.push_back(',');
    grouped.push_back(digits[i]);
  }
  return grouped + " rows not searched (stored verbatim)";
}

void add_window(ScanStats& into, const ScanStats& window) {
  into.groups_scanned += window.groups_scanned;
  into.blocks_read += window.blocks_read;
  into.bytes_read += window.bytes_read;
  into.matched += window.matched;
  // Assigned, not added: summing over windows would count the same rows once per window.
  into.not_searched = window.not_searched;
  into.unchecked = window.unchecked;
}

std::string unchecked_line(std::string_view what) {
  return unchecked_line(what, "the archive to add them (qz7 decompress, then qz7 compress)");
}

std::string unchecked_line(std::string_view what, std::string_view how) {
  return "no checksum on " + std::string(what) + ": damage there can change answers unnoticed; rewrite " +
         std::string(how);
}

}  // namespace qz7::pushdown
