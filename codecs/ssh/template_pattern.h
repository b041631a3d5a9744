// Message templates: literal text in which "<*>" marks one variable.
//
// A template text P0 <*> P1 <*> ... <*> Pn accepts a message exactly when the message
// is P0 V1 P1 V2 ... Vn Pn for variable texts V1..Vn of one or more characters, none
// of them "\n". Of several such splits the one chosen makes V1 as short as possible,
// then V2 with V1 fixed, and so on: the split a backtracking engine finds for the
// expression "^P0(.+?)P1(.+?)...Pn$" with every literal escaped.
//
// The matcher does not backtrack. For each variable it first finds, from the right,
// the last place where that variable may end and still leave room for the rest; the
// shortest split is then the first occurrence of each segment after the previous one.
// A match costs a few substring searches per marker, whatever the number of markers.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qz7::ssh {

inline constexpr std::string_view kMarker = "<*>";

// The literal segments of a template text: split at every marker from the left,
// without overlap; n markers give n + 1 segments, any of them possibly empty.
std::vector<std::string_view> split_at_markers(std::string_view text);

// Offsets [begin, end) of each variable in the matched message.
using VarSpans = std::vector<std::pair<size_t, size_t>>;

// The lazy split of msg by the literal segments (see above). REQUIRES: segments not empty
// and free of "\n". Returns false when msg does not match; spans is then undefined.
template <class CharT>
bool lazy_split(const std::vector<std::basic_string_view<CharT>>& segments, std::basic_string_view<CharT> msg,
                VarSpans& spans) {
  using View = std::basic_string_view<CharT>;
  spans.clear();
  const size_t n = segments.size() - 1;  // number of variables
  const size_t len = msg.size();
  const View first = segments.front(), last = segments.back();
  if (msg.find(CharT('\n')) != View::npos) return false;
  if (n == 0) return msg == first;
  size_t literal = 0;
  for (const View& p : segments) literal += p.size();
  if (literal + n > len) return false;
  if (msg.compare(0, first.size(), first) != 0) return false;
  if (msg.compare(len - last.size(), last.size(), last) != 0) return false;

  // ends[k]: the last place where variable k + 1 may end with the rest still matching.
  // Any earlier end at which segment k + 1 occurs works too, so the rest of the message
  // matches from a position exactly when that position lies before ends[k].
  std::vector<size_t> ends(n);
  ends[n - 1] = len - last.size();
  for (size_t k = n - 1; k-- > 0;) {
    const View segment = segments[k + 1];
    if (ends[k + 1] < segment.size() + 1) return false;
    const size_t at = msg.rfind(segment, ends[k + 1] - 1 - segment.size());
    if (at == View::npos) return false;
    ends[k] = at;
  }
  size_t pos = first.size();
  if (pos >= ends[0]) return false;
  spans.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    const View segment = segments[k + 1];
    // The first occurrence after a one-character variable lies at or before ends[k].
    const size_t end = k + 1 == n ? ends[k] : msg.find(segment, pos + 1);
    spans.emplace_back(pos, end);
    pos = end + segment.size();
  }
  return true;
}

// A template of the catalogue, compiled once: its text and literal segments.
class TemplatePattern {
 public:
  // text: the template text as Latin-1 bytes, free of "\n".
  explicit TemplatePattern(std::string text);
  TemplatePattern(const TemplatePattern&) = delete;
  TemplatePattern& operator=(const TemplatePattern&) = delete;

  const std::string& text() const { return text_; }
  const std::vector<std::string_view>& segments() const { return segments_; }
  size_t markers() const { return segments_.size() - 1; }

  // The equivalent regular expression: "^", the segments escaped as the interpreter's
  // re.escape escapes them, "(.+?)" between them, "$".
  std::string expression() const;

  // Matches a Latin-1 message; vars receive views into msg.
  bool match(std::string_view msg, std::vector<std::string_view>& vars) const;
  bool match(std::string_view msg, VarSpans& spans) const { return lazy_split(segments_, msg, spans); }
  // Matches a message of wider characters (code points).
  bool match(std::u32string_view msg, VarSpans& spans) const;

 private:
  std::string text_;
  std::vector<std::string_view> segments_;  // views into text_
};

// A template refilled with variables: P0, then for k = 1 up to the smaller of the
// number of markers and of variables, variable k and Pk. Extra variables are
// ignored; with fewer, the text ends after the segment following the last one.
template <class Vars>
void fill_template(std::string& out, const std::vector<std::string_view>& segments, const Vars& vars) {
  out.append(segments[0]);
  const size_t n = std::min(segments.size() - 1, static_cast<size_t>(vars.size()));
  for (size_t k = 0; k < n; ++k) {
    out.append(vars[k]);
    out.append(segments[k + 1]);
  }
}

// True when fill_template(segments, vars) equals msg, without building the text.
bool fills_to(const std::vector<std::string_view>& segments, const std::vector<std::string_view>& vars,
              std::string_view msg);

}  // namespace qz7::ssh
