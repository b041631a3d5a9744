/*
 * Turns finished measurements into report text; nothing is compressed, decoded or printed here.
 * The winner comes from comparing blob_size with lzma_size, and the lossless verdict from
 * comparing the original bytes with the decoded ones, so the two are independent.
 */
#include "harness_report.h"

#include <cmath>

#include "framework/support/format.h"
#include "framework/support/report_text.h"

namespace qz7::ssh {
namespace {

// The closing parenthesis in the text pairs with the one the caller's line opens.
std::string percent_of_original(uint64_t part, size_t whole) {
  return percent_or_na(static_cast<double>(part), static_cast<double>(whole), 2) + " of original)";
}

}  // namespace

std::vector<std::string> report_lines(const ReportInput& in) {
  std::vector<std::string> out;
  const size_t n = in.original.size();
  // The leading break makes a blank line above the heading, so an entry of the result may span two
  // printed lines.
  out.push_back("\n=== Lossless SSH: " + in.input_name + " ===");
  out.push_back("Original:            " + rjust(group(n), 12) + " bytes");
  out.push_back("Lines: " + group(in.stats.get("lines")) + " | templated: " + group(in.stats.get("templated")) +
                " | structured-raw: " + group(in.stats.get("structured_raw")) +
                " | verbatim: " + group(in.stats.get("verbatim")));
  out.push_back("\nPer-stream (raw -> lzma):");
  for (const FramedSize& s : in.sizes)
    out.push_back("  " + ljust(s.name, 14) + " " + rjust(group(s.raw), 12) + " -> " + rjust(group(s.packed), 10));
  out.push_back("\nQZ-7 lossless:       " + rjust(group(in.blob_size), 12) + " bytes  (" +
                percent_of_original(in.blob_size, n));
  out.push_back("plain LZMA (preset" + in.preset + "): " + rjust(group(in.lzma_size), 12) + " bytes  (" +
                percent_of_original(in.lzma_size, n));
  const bool wins = in.blob_size < in.lzma_size;
  const double blob = static_cast<double>(in.blob_size), lzma = static_cast<double>(in.lzma_size);
  // The larger size over the smaller, minus one: blob 80 against lzma 100 gives 25.0% for QZ-7,
  // and the reverse gives 25.0% for LZMA. Equal sizes count as an LZMA win by 0.0%.
  const double delta = wins ? (lzma / blob - 1) * 100 : (blob / lzma - 1) * 100;
  out.push_back(std::string("Winner: ") + (wins ? "QZ-7 WINS" : "LZMA WINS") + " by " + fixed(std::fabs(delta), 1) + "%");
  const bool lossless = in.original == in.decoded;
  out.push_back(std::string("\nLOSSLESS (byte-for-byte): ") + (lossless ? "True" : "False"));
  if (!lossless) {
    if (const auto i = first_difference(in.original, in.decoded))
      out.push_back("  first diff at byte " + std::to_string(*i) + ": orig=" +
                    bytes_repr(difference_window(in.original, *i, 0, 40)) +
                    " dec=" + bytes_repr(difference_window(in.decoded, *i, 0, 40)));
    out.push_back(length_comparison(n, in.decoded.size()));
  }
  return out;
}

}  // namespace qz7::ssh
