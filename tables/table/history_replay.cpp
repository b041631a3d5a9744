/*
 * Rebuilds the list of live segments from a table's events and holds a manifest's list against it.
 * implied_segments walks the events once, taking a file name and digest from each append or
 * compact detail, and for a compaction turns the merged ids into the file names to drop.
 * compare_segment_lists looks up each listed record by file name in such a result and sorts the
 * deviations into the kinds of SegmentListDiff.
 */
#include "tables/table/history_replay.h"

#include <algorithm>
#include <map>
#include <set>

#include "tables/table/segment_names.h"

namespace qz7::table {

namespace {

void skip_space(std::string_view s, size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
}

// The file names of the ids in a JSON array of integers ("[0, 1, 2]"); a negative id
// names no segment and is left out. nullopt when the text is not such an array.
std::optional<std::vector<std::string>> names_of_ids(std::string_view s) {
  std::vector<std::string> names;
  size_t i = 0;
  skip_space(s, i);
  if (i >= s.size() || s[i++] != '[') return std::nullopt;
  skip_space(s, i);
  if (i < s.size() && s[i] == ']') {
    ++i;
  } else {
    while (true) {
      skip_space(s, i);
      const bool negative = i < s.size() && s[i] == '-';
      if (negative) ++i;
      const size_t start = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
      const std::string_view digits = s.substr(start, i - start);
      // JSON allows no leading zero, so "0" passes and "07" is refused, as is "[1,]", where no
      // digit follows the comma. The digits stay text, so a long id cannot overflow.
      if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
      if (!negative) names.push_back(segment_file_name(digits));
      skip_space(s, i);
      if (i < s.size() && s[i] == ',') {
        ++i;
        continue;
      }
      if (i < s.size() && s[i] == ']') {
        ++i;
        break;
      }
      return std::nullopt;
    }
  }
  skip_space(s, i);
  if (i != s.size()) return std::nullopt;
  return names;
}

}  // namespace

std::optional<std::vector<ImpliedSegment>> implied_segments(const std::vector<HistoryEvent>& events,
                                                            std::string* why) {
  std::vector<ImpliedSegment> segs;
  for (size_t i = 0; i < events.size(); ++i) {
    const HistoryEvent& e = events[i];
    const bool append = e.op == "append", compact = e.op == "compact";
    if (!append && !compact) continue;
    const std::vector<std::string_view> fields = detail_fields(e.detail);
    if (fields.size() < 2) {
      *why = "event " + std::to_string(i) + " names no digest";
      return std::nullopt;
    }
    ImpliedSegment made{std::string(fields[0]), std::string(fields[1])};
    if (append) {
      segs.push_back(std::move(made));
      continue;
    }
    const std::optional<std::string> ids = compacted_ids_text(e.detail);
    const std::optional<std::vector<std::string>> gone = ids ? names_of_ids(*ids) : std::nullopt;
    if (!gone) {
      *why = "event " + std::to_string(i) + " does not say which segments it merged";
      return std::nullopt;
    }
    // With segments 0, 1, 2 live, a compaction into 3 from ids [0, 1] leaves 3, 2. An id whose
    // file is not in the list removes nothing and is no error.
    std::erase_if(segs, [&gone](const ImpliedSegment& s) {
      return std::find(gone->begin(), gone->end(), s.file) != gone->end();
    });
    segs.insert(segs.begin(), std::move(made));
  }
  return segs;
}

SegmentListDiff compare_segment_lists(const std::vector<ListedSegment>& listed,
                                      const std::vector<ImpliedSegment>& implied) {
  std::map<std::string, size_t> position;
  for (size_t i = 0; i < implied.size(); ++i) position.emplace(implied[i].file, i);
  SegmentListDiff diff;
  std::set<std::string> seen;
  size_t last = 0;
  bool any = false;
  for (size_t i = 0; i < listed.size(); ++i) {
    const ListedSegment& rec = listed[i];
    const auto at = rec.is_text ? position.find(rec.file) : position.end();
    if (at == position.end()) {
      diff.not_in_history.push_back(i);
      continue;
    }
    // A repeat is reported once and skipped here, so its digest and position do not count.
    if (!seen.insert(rec.file).second) {
      diff.listed_twice.push_back(i);
      continue;
    }
    if (rec.sha256 != implied[at->second].sha256) diff.digest_differs.push_back(i);
    // Positions are compared with the previous matched record's: for implied A, B, C, the list A,
    // C, B gives 0, 2, 1 and fails at 1 < 2, while A, C passes, the gap being reported as not
    // listed.
    if (any && at->second < last) diff.in_order = false;
    last = at->second;
    any = true;
  }
  for (const ImpliedSegment& s : implied)
    if (!seen.contains(s.file)) diff.not_listed.push_back(s.file);
  return diff;
}

}  // namespace qz7::table
