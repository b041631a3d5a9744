// The codecs that automatic selection weighs for a family (detect.h), in trial order.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

namespace qz7::select {

struct Candidate {
  std::string_view domain;
  bool delimited;  // takes the delimiter detected with the family (a table)
};

// The candidates of family, the first of them the fallback when every trial fails:
// the family's own codec for "vcf", "jsondoc", "dicom" and "embed"; "json", "jsondoc"
// for "ndjson"; "columnar", "qcolumnar" for "table"; "log", then "ssh" when sshd() (the
// input's head holds "sshd["; asked only for these), for any other family.
//
// With streaming (compress --stream, which reads its input as it comes and holds a
// bounded part of it), only the codecs that --stream takes are weighed: those that
// write the framed stream container and the queryable ones that write their row groups
// as they read (qcolumnar, qjson). A family none of whose codecs is one of them (a
// JSON document, DICOM, a NumPy array) is weighed as a log is: the log codec's framed
// container takes any bytes, keeping what it cannot structure in raw frames.
std::vector<Candidate> candidates(std::string_view family, const std::function<bool()>& sshd, bool streaming);

// Whether compress --stream takes domain: a codec that streams (container/format.h
// Domain::streamable), or qcolumnar or qjson.
bool taken_by_stream(std::string_view domain);

}  // namespace qz7::select
