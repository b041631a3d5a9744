#include "harness_report.h"

#include <algorithm>
#include <cmath>

#include "framework/support/format.h"

namespace qz7::ssh {
namespace {

long long stat(const Stats& s, std::string_view key) {
  for (const auto& [k, v] : s.items)
    if (k == key) return v;
  return 0;
}

std::string percent_of_original(uint64_t part, size_t whole) {
  return percent_or_na(static_cast<double>(part), static_cast<double>(whole), 2) + " of original)";
}

}  // namespace

std::vector<std::string> report_lines(const ReportInput& in, const std::function<std::string(std::string_view)>& bytes_repr) {
  std::vector<std::string> out;
  const size_t n = in.original.size();
  out.push_back("\n=== Lossless SSH: " + in.input_name + " ===");
  out.push_back("Original:            " + rjust(group(n), 12) + " bytes");
  out.push_back("Lines: " + group(stat(in.stats, "lines")) + " | templated: " + group(stat(in.stats, "templated")) +
                " | structured-raw: " + group(stat(in.stats, "structured_raw")) +
                " | verbatim: " + group(stat(in.stats, "verbatim")));
  out.push_back("\nPer-stream (raw -> lzma):");
  for (const StreamSize& s : in.sizes)
    out.push_back("  " + ljust(s.name, 14) + " " + rjust(group(s.raw), 12) + " -> " + rjust(group(s.packed), 10));
  out.push_back("\nQZ-7 lossless:       " + rjust(group(in.blob_size), 12) + " bytes  (" +
                percent_of_original(in.blob_size, n));
  out.push_back("plain LZMA (preset" + in.preset + "): " + rjust(group(in.lzma_size), 12) + " bytes  (" +
                percent_of_original(in.lzma_size, n));
  const bool wins = in.blob_size < in.lzma_size;
  const double blob = static_cast<double>(in.blob_size), lzma = static_cast<double>(in.lzma_size);
  const double delta = wins ? (lzma / blob - 1) * 100 : (blob / lzma - 1) * 100;
  out.push_back(std::string("Winner: ") + (wins ? "QZ-7 WINS" : "LZMA WINS") + " by " + fixed(std::fabs(delta), 1) + "%");
  const bool lossless = in.original == in.decoded;
  out.push_back(std::string("\nLOSSLESS (byte-for-byte): ") + (lossless ? "True" : "False"));
  if (!lossless) {
    const size_t common = std::min(n, in.decoded.size());
    for (size_t i = 0; i < common; ++i) {
      if (in.original[i] == in.decoded[i]) continue;
      out.push_back("  first diff at byte " + std::to_string(i) + ": orig=" + bytes_repr(in.original.substr(i, 40)) +
                    " dec=" + bytes_repr(in.decoded.substr(i, 40)));
      break;
    }
    out.push_back("  len original=" + std::to_string(n) + " decoded=" + std::to_string(in.decoded.size()));
  }
  return out;
}

}  // namespace qz7::ssh
