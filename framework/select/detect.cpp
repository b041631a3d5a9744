#include "detect.h"

#include <vector>

#include "framework/select/json_check.h"

namespace qz7::select {
namespace {

bool starts_with(TextView t, std::u32string_view prefix) { return t.substr(0, prefix.size()) == prefix; }

}  // namespace

bool looks_like_json(TextView stripped) {
  if (is_json_document(stripped)) return true;
  const TextView w = stripped.substr(0, KEY_WINDOW);
  // "[^"\n]{1,60}"\s*:  -- the class excludes the quote, so the only closing quote a
  // match can use is the first one after the opening quote.
  for (size_t i = 0; i < w.size(); ++i) {
    if (w[i] != '"') continue;
    size_t j = i + 1;
    while (j < w.size() && j - i - 1 <= KEY_MAX_LEN && w[j] != '"' && w[j] != '\n') ++j;
    if (j >= w.size() || w[j] != '"') continue;
    const size_t len = j - i - 1;
    if (len < 1 || len > KEY_MAX_LEN) continue;
    size_t k = j + 1;
    while (k < w.size() && is_space(w[k])) ++k;
    if (k < w.size() && w[k] == ':') return true;
  }
  return false;
}

std::optional<char32_t> detect_delim(TextView sample) {
  const std::vector<TextView> lines = non_blank_lines(sample, DELIM_LINES);
  const size_t n = lines.size();
  if (n < 3) return std::nullopt;
  std::optional<char32_t> best;
  double best_score = 0.0;
  std::vector<size_t> counts(n);
  for (char32_t d : {U',', U'\t', U';', U'|'}) {
    bool any = false;
    for (size_t i = 0; i < n; ++i) {
      size_t c = 0;
      for (char32_t ch : lines[i]) c += ch == d;
      counts[i] = c;
      any |= c > 0;
    }
    if (!any) continue;
    // Modal count; between equally frequent counts the one seen first wins.
    size_t modal = 0, freq = 0;
    std::vector<std::pair<size_t, size_t>> seen;  // (count, lines), in order of first appearance
    for (size_t c : counts) {
      bool found = false;
      for (auto& s : seen)
        if (s.first == c) ++s.second, found = true;
      if (!found) seen.emplace_back(c, 1);
    }
    for (const auto& s : seen)
      if (s.second > freq) modal = s.first, freq = s.second;
    if (modal == 0) continue;
    const double score = (static_cast<double>(freq) / static_cast<double>(n)) * static_cast<double>(modal);
    if (score > best_score) best = d, best_score = score;
  }
  return best;
}

Family detect_family(std::string_view head) {
  if (head.size() > 131 && head.substr(128, 4) == "DICM") return {"dicom", std::nullopt};
  if (head.substr(0, 6) == std::string_view("\x93NUMPY", 6)) return {"embed", std::nullopt};
  const Text text = decode_utf8_replace(head);
  const TextView stripped = lstrip(text);
  if (starts_with(stripped, U"##fileformat=VCF")) return {"vcf", std::nullopt};
  if (!stripped.empty() && (stripped[0] == '{' || stripped[0] == '[') && looks_like_json(stripped)) {
    const std::vector<TextView> lines = non_blank_lines(stripped, NDJSON_LINES);
    bool all_objects = lines.size() >= 2;
    for (TextView l : lines) all_objects = all_objects && starts_with(lstrip(l), U"{");
    return {all_objects ? "ndjson" : "jsondoc", std::nullopt};
  }
  if (const auto d = detect_delim(text)) return {"table", d};
  return {"log", std::nullopt};
}

std::string_view newline_slice(std::string_view head, size_t cap) {
  if (head.size() <= cap) return head;
  const size_t nl = head.substr(0, cap).rfind('\n');
  if (nl == std::string_view::npos || nl == 0) return head.substr(0, cap);
  return head.substr(0, nl);
}

}  // namespace qz7::select
