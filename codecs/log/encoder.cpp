/*
 * Turns lines into the six streams by cutting each into a template and its variables, then
 * refilling the template to prove that the line comes back. A line that passes adds a template id
 * and its variables, any other is stored whole, and the flags record which way each went. The
 * vocabulary numbers templates as they first appear. For "a 1" and "a 2" there is one template
 * with id 0, the ids are 0 and 0, and the variables 1 and 2.
 */
#include "encoder.h"

#include <cstring>
#include <functional>
#include <unordered_map>

#include "codecs/log/templatizer.h"
#include "framework/support/interrupt.h"
#include "framework/support/lines.h"
#include "framework/support/progress.h"
#include "framework/support/text_list.h"
#include "framework/support/varint.h"

namespace qz7::log {
namespace {

// With is_transparent and std::equal_to<>, find takes a string_view without building a
// std::string. This works because the standard gives equal strings and views the same hash.
struct ViewHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Template text -> id; ids in order of first appearance, from 0.
class TemplateVocab {
 public:
  // The id of tmpl, adding it to the list when it is new.
  uint64_t id_of(std::string_view tmpl) {
    auto it = ids_.find(tmpl);
    if (it != ids_.end()) return it->second;
    // Taken before the insert, so ids are dense and equal the template's position in list_. Both
    // containers must grow together.
    const uint64_t id = ids_.size();
    ids_.emplace(std::string(tmpl), id);
    list_.add(tmpl);
    return id;
  }
  size_t size() const { return ids_.size(); }
  std::string& text_list() { return list_.bytes(); }

 private:
  std::unordered_map<std::string, uint64_t, ViewHash, std::equal_to<>> ids_;
  TextListWriter list_;
};

}  // namespace

Encoding encode_lines(const std::vector<std::string_view>& lines, bool trailing_nl) {
  TemplateVocab vocab;
  std::string flags;
  std::string tids;
  TextListWriter vars;
  TextListWriter verbatim;
  flags.reserve(lines.size());
  long long n_t = 0;
  long long n_v = 0;

  std::vector<Span> spans;
  std::vector<std::string_view> var_views;
  std::string tmpl;
  std::string refill;
  StopCheck stop;
  for (std::string_view line : lines) {
    stop();
    progress::advance(line.size() + 1);  // the lines done, where progress is shown
    // A MARK in the line itself would be taken for a variable position.
    bool templated = std::memchr(line.data(), kMark, line.size()) == nullptr;
    if (templated) {
      spans.clear();
      find_variables(line, spans);
      tmpl.clear();
      build_template(line, spans, tmpl);
      var_views.clear();
      for (const Span& v : spans) var_views.push_back(line.substr(v.begin, v.end - v.begin));
      refill.clear();
      fill(std::string_view(tmpl), var_views.data(), var_views.size(), refill);
      templated = refill == line;
    }
    if (templated) {
      flags.push_back('\x01');
      put_varint(tids, vocab.id_of(tmpl));
      // No count per line is stored: the decoder takes as many variables as the template has
      // markers, so the two numbers must agree.
      for (std::string_view v : var_views) vars.add(v);
      ++n_t;
    } else {
      flags.push_back('\x00');
      verbatim.add(line);
      ++n_v;
    }
  }

  Encoding out;
  out.streams.put("meta", line_meta(lines.size(), trailing_nl));
  // Empties the list but not ids_, so vocab.size() is still right for the statistics below.
  out.streams.put("templates", std::move(vocab.text_list()));
  out.streams.put("flags", std::move(flags));
  out.streams.put("tids", std::move(tids));
  out.streams.put("vars", std::move(vars.bytes()));
  out.streams.put("verbatim", std::move(verbatim.bytes()));
  out.stats["lines"] = static_cast<long long>(lines.size());
  out.stats["templated"] = n_t;
  out.stats["verbatim"] = n_v;
  out.stats["templates"] = static_cast<long long>(vocab.size());
  return out;
}

FileEncoding encode_bytes(std::string data, std::optional<int64_t> max_lines) {
  Lines split = split_lines(data);
  apply_max_lines(split.lines, max_lines);
  Encoding enc = encode_lines(split.lines, split.trailing_nl);
  FileEncoding out;
  out.streams = std::move(enc.streams);
  out.stats = std::move(enc.stats);
  // The lines are views into data, so it may be moved out only after encoding. The test is whether
  // a limit was given, not its value: 0 is a limit too.
  out.raw = max_lines ? covered_bytes(split.lines, split.trailing_nl) : std::move(data);
  return out;
}

}  // namespace qz7::log
