/*
 * Measures one encoded stream set against plain xz of the same bytes and words the result as
 * report lines. run_bench decodes from the unframed blob and not from the streams it was given, so
 * a fault in the framing fails the comparison with enc.raw just as one in the codec would.
 * bench_report formats what run_bench returned and has to be given the same Encoded and preset,
 * since it reads the scope size and the counts from them.
 */
#include "bench_report.h"

#include <algorithm>

#include "framework/support/format.h"
#include "framework/support/report_text.h"
#include "framework/support/xz.h"

namespace qz7::json {

BenchResult run_bench(const Encoded& enc, uint32_t preset,
                      const std::function<std::string(const StreamViews&)>& decode) {
  BenchResult r;
  std::vector<std::pair<std::string_view, std::string_view>> streams;
  for (const auto& [name, bytes] : enc.streams.items) streams.emplace_back(name, bytes);
  const std::string blob = frame_streams(streams, preset, &r.sizes);
  r.blob_size = blob.size();
  const StreamSet back = unframe_streams(blob);
  StreamViews views;
  // The bytes go in as views of back, which therefore has to outlive the decode call.
  for (const auto& [name, bytes] : back.items) views.add(name, std::string_view(bytes));
  r.decoded = decode(views);
  r.lossless = r.decoded == enc.raw;
  // Same preset as the framing, so that the two sizes do not differ by compression level.
  r.lzma_size = xz_compress(enc.raw, preset).size();
  return r;
}

std::vector<std::string> bench_report(const BenchLabels& labels, std::string_view input_name,
                                      std::string_view scope_text, uint32_t preset, const Encoded& enc,
                                      const BenchResult& r) {
  std::vector<std::string> out;
  const auto scope = static_cast<double>(enc.raw.size());
  const auto blob = static_cast<double>(r.blob_size);
  const auto lzma = static_cast<double>(r.lzma_size);
  const Stats& s = enc.stats;

  out.push_back("\n=== " + labels.title + ": " + std::string(input_name) + " (" + std::string(scope_text) + ") ===");
  out.push_back("Original (scope):    " + rjust(group(enc.raw.size()), 14) + " bytes");
  std::string counts = "Lines: " + group(s.get("lines")) + " | structured: " + group(s.get("structured")) +
                       " | verbatim: " + group(s.get("verbatim")) +
                       " | columns: " + std::to_string(s.get("columns"));
  if (labels.derived)
    counts += " | derived leaves: " + group(s.get("derived"));
  else
    counts += " | keys: " + std::to_string(s.get("keys"));
  out.push_back(counts);

  out.push_back("\nStreams (raw -> lzma):");
  std::vector<FramedSize> rows = r.sizes;
  // Largest packed size first; the stable sort leaves equal sizes in stream-set order. rows is a
  // copy, so r.sizes keeps its own order.
  std::stable_sort(rows.begin(), rows.end(), [](const FramedSize& a, const FramedSize& b) { return a.packed > b.packed; });
  for (const auto& row : rows)
    out.push_back("  " + ljust(row.name, 14) + " " + rjust(group(row.raw), 14) + " -> " + rjust(group(row.packed), 12));

  out.push_back("\n" + labels.product + " lossless:    " + rjust(group(r.blob_size), 14) + " bytes  (" +
                percent_or_na(blob, scope, 2) + " of original)");
  out.push_back("plain LZMA (preset" + std::to_string(preset) + "): " + rjust(group(r.lzma_size), 14) + " bytes  (" +
                percent_or_na(lzma, scope, 2) + " of original)");
  // For blob 800 and lzma 1000 the ratio is 1.25, shown as 25.0% and 1.25x. Equal sizes take the
  // else branch and print 0.0%.
  if (r.blob_size < r.lzma_size)
    out.push_back("Winner: " + labels.product + " WINS by " + fixed((lzma / blob - 1) * 100, 1) + "%  (" +
                  fixed(lzma / blob, 2) + "x)");
  else
    out.push_back("Winner: LZMA WINS by " + fixed((blob / lzma - 1) * 100, 1) + "%");

  out.push_back(std::string("\nLOSSLESS (byte-for-byte): ") + (r.lossless ? "True" : "False"));
  if (!r.lossless) {
    const std::string_view a = enc.raw, b = r.decoded;
    // The offset line depends on a position being found; the length comparison is added whenever
    // the check failed.
    if (const auto i = first_difference(a, b))
      out.push_back("  first diff @ " + std::to_string(*i) + ": " + bytes_repr(difference_window(a, *i, 30, 30)) +
                    " vs " + bytes_repr(difference_window(b, *i, 30, 30)));
    out.push_back(length_comparison(a.size(), b.size()));
  }
  return out;
}

}  // namespace qz7::json
