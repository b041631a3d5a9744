/*
 * Holds the bridge's usage text and formats its two result lines; the formatters return a new
 * string and leave printing to the caller.
 */
#include "bridge_text.h"

#include "framework/support/format.h"

namespace qz7::parquet {

// Adjacent literals join into one that lives as long as the program, so copies of this view stay
// valid; joining adds no line breaks, hence the \n in each piece.
const std::string_view kUsage =
    "\n"
    "Lakehouse adapter: re-encode a Parquet/ORC file into a QZ-7 qcolumnar container\n"
    "(smaller than Parquet-zstd, queryable, value-exact), and back.\n"
    "\n"
    "Honest contract -- VALUE-exact, not byte-exact-Parquet:\n"
    "  QZ-7's whole-file gate reconstructs the *original bytes* of whatever it compresses.\n"
    "  A Parquet file's internal page compression + Thrift footer are NOT bit-reproducible\n"
    "  (same boundary as already-encapsulated DICOM), so we do NOT try to round-trip the\n"
    "  Parquet *bytes*. Instead we render the table to a deterministic CSV and compress THAT\n"
    "  with qcolumnar; the QZ-7 file round-trips that CSV byte-for-byte, i.e. the table values\n"
    "  exactly. The Arrow schema is stored alongside so the table can be re-materialised with\n"
    "  its original column types (`from_qz7(..., as_table=True)`), independent of CSV type\n"
    "  inference. Float columns round-trip through their exact text rendering.\n"
    "\n"
    "CLI:\n"
    "    qz7-tool parquet_bridge to   table.parquet table.qz7\n"
    "    qz7-tool parquet_bridge from table.qz7     table.csv      # value-exact CSV\n";

std::string to_summary(std::string_view source, std::string_view archive, int64_t rows, int64_t cols,
                       int64_t source_bytes, int64_t archive_bytes, double ratio) {
  std::string line(source);
  line += " -> ";
  line += archive;
  // Only the row and byte counts go through group; 1234 columns print as "1234". The ratio is the
  // caller's figure, not recomputed from the two sizes.
  line += ": " + group(rows) + " rows x " + std::to_string(cols) + " cols  parquet " + group(source_bytes) +
          " -> qz7 " + group(archive_bytes) + "  (" + fixed(ratio, 2) + "x)";
  return line;
}

std::string from_summary(std::string_view archive, std::string_view csv) {
  // Starts from an owning copy, so the returned line outlives the buffers behind both views.
  std::string line(archive);
  line += " -> ";
  line += csv;
  line += " (value-exact table CSV)";
  return line;
}

}  // namespace qz7::parquet
