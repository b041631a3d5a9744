#include "codecs/qjson2/encoder.h"

#include <algorithm>
#include <numeric>

#include "codecs/qjson/template_tally.h"
#include "codecs/qjson2/layout.h"

namespace qz7::qjson2 {

TemplatePlan plan_templates(const std::vector<std::string_view>& lines) {
  qjson::TemplateTally tally;
  std::vector<size_t> template_of(lines.size());
  qjson::LineSplit split;
  std::string key;
  for (size_t i = 0; i < lines.size(); ++i) template_of[i] = tally.add(qjson::line_template_key(lines[i], split, key));

  // Ranked by count, then by first appearance (ids are in that order).
  std::vector<size_t> ranked(tally.size());
  std::iota(ranked.begin(), ranked.end(), size_t{0});
  const size_t considered = std::min(ranked.size(), MAX_TEMPLATES);
  auto more_lines = [&](size_t a, size_t b) {
    return tally.count(a) != tally.count(b) ? tally.count(a) > tally.count(b) : a < b;
  };
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(considered), ranked.end(),
                    more_lines);
  size_t kept = 0;
  while (kept < considered && tally.count(ranked[kept]) >= MIN_ROWS) ++kept;

  // group_of_id[id]: 1 + the template's number, 0 when it is not kept.
  std::vector<uint8_t> group_of_id(tally.size(), 0);
  TemplatePlan plan;
  plan.groups.resize(kept);
  for (size_t j = 0; j < kept; ++j) {
    group_of_id[ranked[j]] = static_cast<uint8_t>(j + 1);
    plan.groups[j].reserve(static_cast<size_t>(tally.count(ranked[j])));
  }
  plan.line_map.resize(lines.size());  // every value is below 128: one byte each
  for (size_t i = 0; i < lines.size(); ++i) {
    const uint8_t g = group_of_id[template_of[i]];
    plan.line_map[i] = static_cast<char>(g);
    if (g) {
      plan.groups[g - 1].push_back(lines[i]);
    } else {
      if (plan.verbatim_lines++) plan.verbatim.push_back('\n');
      plan.verbatim.append(lines[i]);
    }
  }
  return plan;
}

EncodeResult encode_plan(TemplatePlan& plan, uint64_t nlines, bool trailing, const qjson::EncodeOptions& options) {
  EncodeResult r;
  r.rows = nlines;
  r.templates = plan.groups.size();
  r.verbatim = plan.verbatim_lines;
  for (size_t j = 0; j < plan.groups.size(); ++j) {
    // The lines as the codec-8 encoder reads them from their text joined by "\n":
    // only when the last line is empty (then every line is, as they share a template)
    // does that text end with "\n", and it stands for one line fewer with the flag set.
    std::vector<std::string_view>& lines = plan.groups[j];
    bool sub_trailing = false;
    if (lines.size() >= 2 && lines.back().empty()) {
      lines.pop_back();
      sub_trailing = true;
    }
    qjson::EncodeResult sub = qjson::encode_lines(lines, sub_trailing, options);
    std::vector<std::string_view>().swap(lines);
    const std::string prefix = group_prefix(j);
    for (auto& [name, bytes] : sub.streams.items) r.streams.items.emplace_back(prefix + name, std::move(bytes));
    r.stored.push_back(prefix + "blocks");
    r.structured += sub.structured;
  }
  r.streams.items.emplace_back("meta", write_meta(nlines, trailing, plan.groups.size()));
  r.streams.items.emplace_back("line_map", std::move(plan.line_map));
  r.streams.items.emplace_back("verbatim", std::move(plan.verbatim));
  return r;
}

}  // namespace qz7::qjson2
