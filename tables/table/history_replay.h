// The segment list a table's history implies: its events replayed in order, each
// append adding its file at the end and each compaction putting its merged file first,
// in place of the files it replaced, as the writers change the manifest's "segments".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz7::table {

// One event as the replay reads it.
struct HistoryEvent {
  std::string_view op, detail;
};

// A live segment the history implies: its file name and the digest its event chained.
struct ImpliedSegment {
  std::string file, sha256;
};

// The segments the events imply, in the manifest's order; nullopt with *why set when
// an event cannot be replayed (an append or compact detail without a digest, a compact
// detail without "from=" or with an ids list that is not a JSON array of integers).
// Events of other ops leave the list as it is.
std::optional<std::vector<ImpliedSegment>> implied_segments(const std::vector<HistoryEvent>& events,
                                                            std::string* why);

// One record of a manifest's segment list as the comparison reads it. A record whose
// file or digest is not text matches nothing the history made.
struct ListedSegment {
  std::string file, sha256;
  bool is_text = true;
};

// How a manifest's segment list differs from the one its history implies. The
// findings about records are positions in the list compared; the files the history
// implies that no record names are given in history order.
struct SegmentListDiff {
  std::vector<std::string> not_listed;   // implied, but no record names it
  std::vector<size_t> not_in_history;    // a record of a file the history does not hold
  std::vector<size_t> listed_twice;      // a later record of a file already listed
  std::vector<size_t> digest_differs;    // a record whose digest is not the chained one
  bool in_order = true;                  // the files both hold come in the implied order
  bool same() const {
    return not_listed.empty() && not_in_history.empty() && listed_twice.empty() && digest_differs.empty() && in_order;
  }
};

SegmentListDiff compare_segment_lists(const std::vector<ListedSegment>& listed,
                                      const std::vector<ImpliedSegment>& implied);

}  // namespace qz7::table
