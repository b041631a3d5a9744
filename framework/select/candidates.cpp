/*
 * Maps a detected family to the codecs worth trying, in order, and under streaming drops those a
 * stream cannot use. An unknown family, or a list emptied by that filter, gets the log codecs, so
 * the result is never empty.
 */
#include "framework/select/candidates.h"

#include <algorithm>

#include "framework/container/format.h"

namespace qz7::select {

namespace {

std::vector<Candidate> of_log(const std::function<bool()>& sshd) {
  std::vector<Candidate> list{{"log", false}};
  if (sshd()) list.push_back({"ssh", false});
  return list;
}

}  // namespace

bool taken_by_stream(std::string_view domain) {
  // Accepted by name before the domain lookup, so a table's qcolumnar always survives the
  // streaming filter.
  if (domain == "qcolumnar" || domain == "qjson") return true;
  const container::Domain* d = container::domain_named(domain);
  return d && d->streamable;
}

std::vector<Candidate> candidates(std::string_view family, const std::function<bool()>& sshd, bool streaming) {
  std::vector<Candidate> list;
  // The entry views the caller's string, which must outlive the list.
  if (family == "vcf" || family == "jsondoc" || family == "dicom" || family == "embed")
    list = {{family, false}};
  else if (family == "ndjson")
    list = {{"json", false}, {"jsondoc", false}};
  else if (family == "table")
    list = {{"columnar", true}, {"qcolumnar", true}};
  else
    return of_log(sshd);  // every codec of a log streams
  if (!streaming) return list;
  std::erase_if(list, [](const Candidate& c) { return !taken_by_stream(c.domain); });
  return list.empty() ? of_log(sshd) : list;
}

}  // namespace qz7::select
