#include "decoder.h"

#include <cstring>
#include <vector>

#include "codecs/log/templatizer.h"
#include "framework/support/errors.h"
#include "framework/support/interrupt.h"
#include "framework/support/text_list.h"
#include "framework/support/varint.h"

namespace qz7::log {
namespace {

// The templates of a stream set, each cut at its markers once, up front.
class TemplateTable {
 public:
  explicit TemplateTable(std::string_view data) {
    for (std::string_view t : split_text_list(data)) {
      first_.push_back(segments_.size());
      size_t at = 0;
      while (true) {
        const size_t mark = t.find(kMark, at);
        if (mark == t.npos) break;
        segments_.push_back(t.substr(at, mark - at));
        at = mark + 1;
      }
      segments_.push_back(t.substr(at));
    }
    first_.push_back(segments_.size());
  }
  size_t size() const { return first_.size() - 1; }
  // Segments of template id: one more than its markers.
  const std::string_view* segments(size_t id) const { return segments_.data() + first_[id]; }
  size_t marks(size_t id) const { return first_[id + 1] - first_[id] - 1; }

 private:
  std::vector<std::string_view> segments_;
  std::vector<size_t> first_;
};

void check_limit(size_t size, size_t max_output) {
  if (size > max_output) throw OutputLimitError("decoded log exceeds the output ceiling");
}

}  // namespace

std::string decode(const LineMeta& meta, const StreamViews& s, size_t max_output) {
  const TemplateTable templates(s.templates);
  TextListReader vars(s.vars);
  TextListReader verbatim(s.verbatim);
  size_t tpos = 0;
  std::string out;
  StopCheck stop;
  for (u128 li = 0; li < meta.line_count; ++li) {
    stop();
    if (li >= s.flags.size()) throw IndexError("index out of range");
    if (li) out.push_back('\n');
    if (s.flags[static_cast<size_t>(li)] == '\x00') {
      out.append(verbatim.next());
    } else {
      const uint64_t tid = read_varint(s.tids, tpos);
      if (tid >= templates.size()) throw IndexError("list index out of range");
      const std::string_view* seg = templates.segments(tid);
      const size_t marks = templates.marks(tid);
      out.append(seg[0]);
      // fill: stops early when the variables run out.
      for (size_t k = 1; k <= marks && !vars.done(); ++k) {
        out.append(vars.next());
        out.append(seg[k]);
      }
      // A line that ran out of variables still moves on by its marker count; the
      // list is used up, so nothing is left to skip.
    }
    check_limit(out.size(), max_output);
  }
  if (meta.trailing_nl) {
    out.push_back('\n');
    check_limit(out.size(), max_output);
  }
  return out;
}

}  // namespace qz7::log
