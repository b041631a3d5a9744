/*
 * Builds the fixed usage text and the two summary lines a command line shows with a result. The
 * functions only format the numbers they are given and share no state, so deciding when a line
 * applies is the caller's part.
 */
#include "interop/sql/sql_text.h"

#include <algorithm>

#include "framework/support/format.h"

namespace qz7::sql {

// The header's extern declaration gives this const external linkage; without that include it would
// be local to this file and its users would not link.
const std::string_view kUsage =
    "\n"
    "A small SQL-ish front-end over queryable QZ-7 files. Compiles a constrained\n"
    "SELECT ... WHERE into predicate/projection pushdown on the range-GET reader, so a\n"
    "query fetches only the touched blocks (and, on an object store, only those byte ranges).\n"
    "\n"
    "Supported grammar (case-insensitive keywords, conditions joined by AND):\n"
    "\n"
    "    SELECT * | col[, col...]\n"
    "    [ WHERE <cond> [ AND <cond> ]* ]\n"
    "    <cond> := col BETWEEN v AND v\n"
    "            | col (>= | <= | > | <) v          (numeric)\n"
    "            | col = v                          (numeric or 'string')\n"
    "\n"
    "`col` is a field/column name or index. Strict >/< exclude the bound on every\n"
    "column type. Run:\n"
    "\n"
    "    qz7 sql trades.qz7 \"SELECT aggId, price WHERE ts BETWEEN 1704067200000 AND 1704067201000 AND price >= "
    "42000\"\n";

std::string overflow_line(uint64_t total_rows) {
  return "... (" + group(total_rows) + " rows total; showing " + std::to_string(kPrintLimit) + ")";
}

std::string stats_line(uint64_t matched, uint64_t groups_scanned, uint64_t total_groups, uint64_t file_bytes_read,
                       uint64_t file_size) {
  // The floor of 1 avoids a division by zero when nothing was read. For 1,048,576 bytes with
  // 123,456 read the ratio is about 8.49, shown as 8x.
  const double ratio = static_cast<double>(file_size) / static_cast<double>(std::max<uint64_t>(file_bytes_read, 1));
  return "# matched " + group(matched) + " | groups " + std::to_string(groups_scanned) + "/" +
         std::to_string(total_groups) + " | read " + group(file_bytes_read) + "/" + group(file_size) + " B (" +
         fixed(ratio, 0) + "x less I/O)";
}

}  // namespace qz7::sql
