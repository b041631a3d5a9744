/*
 * Cuts a template text into the literal pieces between its markers and uses them to match
 * messages, to write an equivalent regular expression and to check a refill. TemplatePattern does
 * the cutting once, in its constructor; each match then hands the stored segments to lazy_split,
 * which yields offsets into the message. The segments are views, so the text they were cut from
 * must stay alive and in place.
 */
#include "template_pattern.h"

#include <algorithm>
#include <cstring>

#include "framework/support/utf8.h"

namespace qz7::ssh {
namespace {

// The characters re.escape puts a backslash before.
bool escaped_by_re(unsigned char c) {
  static constexpr std::string_view special = "()[]{}?*+-|^$\\.&~# \t\n\r\v\f";
  return special.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::vector<std::string_view> split_at_markers(std::string_view text) {
  std::vector<std::string_view> segments;
  size_t start = 0;
  while (true) {
    // Adjacent markers leave an empty segment between them: "a<*><*>b" gives "a", "", "b". Text
    // without a marker gives one segment, so the result is never empty and segments[0] always
    // exists.
    const size_t at = text.find(kMarker, start);
    if (at == std::string_view::npos) break;
    segments.push_back(text.substr(start, at - start));
    start = at + kMarker.size();
  }
  segments.push_back(text.substr(start));
  return segments;
}

// The split reads the member, since the parameter has been moved from by then; this relies on
// text_ being declared before segments_.
TemplatePattern::TemplatePattern(std::string text) : text_(std::move(text)), segments_(split_at_markers(text_)) {}

std::string TemplatePattern::expression() const {
  std::string out = "^";
  for (size_t k = 0; k < segments_.size(); ++k) {
    if (k) out += "(.+?)";
    for (unsigned char c : segments_[k]) {
      if (escaped_by_re(c)) out.push_back('\\');
      append_utf8(out, c);  // the expression is text: Latin-1 characters above 0x7F as UTF-8
    }
  }
  out += "$";
  return out;
}

bool TemplatePattern::match(std::string_view msg, std::vector<std::string_view>& vars) const {
  thread_local VarSpans spans;
  vars.clear();
  if (!lazy_split(segments_, msg, spans)) return false;
  for (auto [b, e] : spans) vars.push_back(msg.substr(b, e - b));
  return true;
}

bool TemplatePattern::match(std::u32string_view msg, VarSpans& spans) const {
  std::vector<std::u32string> wide;
  wide.reserve(segments_.size());
  for (std::string_view p : segments_) wide.emplace_back(p.begin(), p.end());  // Latin-1 bytes are code points
  std::vector<std::u32string_view> views(wide.begin(), wide.end());
  return lazy_split(views, msg, spans);
}

bool fills_to(const std::vector<std::string_view>& segments, const std::vector<std::string_view>& vars,
              std::string_view msg) {
  auto take = [&msg](std::string_view part) {
    if (msg.size() < part.size() || std::memcmp(msg.data(), part.data(), part.size()) != 0) return false;
    msg.remove_prefix(part.size());
    return true;
  };
  if (!take(segments[0])) return false;
  // With two markers and one variable, only P0 V1 P1 is compared and P2 is left out, just as
  // fill_template would build it.
  const size_t n = std::min(segments.size() - 1, vars.size());
  for (size_t k = 0; k < n; ++k)
    if (!take(vars[k]) || !take(segments[k + 1])) return false;
  return msg.empty();
}

}  // namespace qz7::ssh
