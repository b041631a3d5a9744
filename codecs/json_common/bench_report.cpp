#include "bench_report.h"

#include <algorithm>

#include "framework/support/format.h"
#include "framework/support/xz.h"

namespace qz7::json {
namespace {

long long stat(const Stats& s, std::string_view key) {
  for (const auto& [k, v] : s.items)
    if (k == key) return v;
  return 0;
}

}  // namespace

BenchResult run_bench(const Encoded& enc, uint32_t preset,
                      const std::function<std::string(const StreamViews&)>& decode) {
  BenchResult r;
  std::vector<std::pair<std::string_view, std::string_view>> streams;
  for (const auto& [name, bytes] : enc.streams.items) streams.emplace_back(name, bytes);
  const std::string blob = frame_streams(streams, preset, &r.sizes);
  r.blob_size = blob.size();
  const StreamSet back = unframe_streams(blob);
  StreamViews views;
  for (const auto& [name, bytes] : back.items) views.add(name, std::string_view(bytes));
  r.decoded = decode(views);
  r.lossless = r.decoded == enc.raw;
  r.lzma_size = xz_compress(enc.raw, preset).size();
  return r;
}

std::string bytes_repr(std::string_view bytes) {
  const bool single = bytes.find('\'') != std::string_view::npos;
  const bool dbl = bytes.find('"') != std::string_view::npos;
  const char quote = single && !dbl ? '"' : '\'';
  std::string out = "b";
  out.push_back(quote);
  static const char hex[] = "0123456789abcdef";
  for (const unsigned char c : bytes) {
    if (c == '\\' || c == static_cast<unsigned char>(quote)) {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c >= 0x7F) {
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back(quote);
  return out;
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
  std::string counts = "Lines: " + group(stat(s, "lines")) + " | structured: " + group(stat(s, "structured")) +
                       " | verbatim: " + group(stat(s, "verbatim")) +
                       " | columns: " + std::to_string(stat(s, "columns"));
  if (labels.derived)
    counts += " | derived leaves: " + group(stat(s, "derived"));
  else
    counts += " | keys: " + std::to_string(stat(s, "keys"));
  out.push_back(counts);

  out.push_back("\nStreams (raw -> lzma):");
  std::vector<FramedSize> rows = r.sizes;
  std::stable_sort(rows.begin(), rows.end(), [](const FramedSize& a, const FramedSize& b) { return a.packed > b.packed; });
  for (const auto& row : rows)
    out.push_back("  " + ljust(row.name, 14) + " " + rjust(group(row.raw), 14) + " -> " + rjust(group(row.packed), 12));

  out.push_back("\n" + labels.product + " lossless:    " + rjust(group(r.blob_size), 14) + " bytes  (" +
                percent_or_na(blob, scope, 2) + " of original)");
  out.push_back("plain LZMA (preset" + std::to_string(preset) + "): " + rjust(group(r.lzma_size), 14) + " bytes  (" +
                percent_or_na(lzma, scope, 2) + " of original)");
  if (r.blob_size < r.lzma_size)
    out.push_back("Winner: " + labels.product + " WINS by " + fixed((lzma / blob - 1) * 100, 1) + "%  (" +
                  fixed(lzma / blob, 2) + "x)");
  else
    out.push_back("Winner: LZMA WINS by " + fixed((blob / lzma - 1) * 100, 1) + "%");

  out.push_back(std::string("\nLOSSLESS (byte-for-byte): ") + (r.lossless ? "True" : "False"));
  if (!r.lossless) {
    const std::string_view a = enc.raw, b = r.decoded;
    const size_t n = std::min(a.size(), b.size());
    size_t i = 0;
    while (i < n && a[i] == b[i]) ++i;
    if (i < n) {
      const size_t lo = i > 30 ? i - 30 : 0;
      out.push_back("  first diff @ " + std::to_string(i) + ": " + bytes_repr(a.substr(lo, i + 30 - lo)) + " vs " +
                    bytes_repr(b.substr(lo, i + 30 - lo)));
    }
    out.push_back("  len original=" + std::to_string(a.size()) + " decoded=" + std::to_string(b.size()));
  }
  return out;
}

}  // namespace qz7::json
