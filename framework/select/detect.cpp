#include "detect.h"

#include <vector>

#include "framework/select/json_check.h"
#include "framework/support/file_io.h"
#include "framework/support/utf8.h"

namespace qz7::select {
namespace {

bool starts_with(TextView t, std::u32string_view prefix) { return t.substr(0, prefix.size()) == prefix; }

// How much of a file is read at a time past its head.
constexpr size_t kReadOnSlice = size_t{1} << 20;

// The first characters of the first max_lines non-blank lines of a text fed in pieces
// (lines and white space as non_blank_lines and lstrip see them).
class LineStarts {
 public:
  explicit LineStarts(size_t max_lines) : max_(max_lines) {}

  bool done() const { return starts_.size() >= max_; }
  const std::vector<char32_t>& starts() const { return starts_; }

  void feed(TextView text) {
    for (const char32_t c : text) {
      if (done()) return;
      if (is_line_boundary(c)) {
        begun_ = false;
      } else if (!begun_ && !is_space(c)) {
        begun_ = true;
        starts_.push_back(c);
      }
    }
  }

 private:
  size_t max_;
  bool begun_ = false;  // the current line has shown a character other than white space
  std::vector<char32_t> starts_;
};

// Appends to out the next bytes of in, at most n; false at the end of the file.
bool read_on(InputFile& in, size_t n, std::string& out) {
  const size_t had = out.size();
  out.resize(had + n);
  size_t got = 0;
  while (got < n) {
    const size_t r = in.read_some(out.data() + had + got, n - got);
    if (r == 0) break;
    got += r;
  }
  out.resize(had + got);
  return got == n;
}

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
  const Text text = decode_utf8_replace(without_byte_order_mark(head));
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

Family detect_file_family(const std::string& path) {
  InputFile in(path);
  std::string bytes;
  bool more = read_on(in, HEAD_SIZE, bytes);
  Family family = detect_family(bytes);
  if (!more || family.family != "jsondoc") return family;
  if (bytes.starts_with(BYTE_ORDER_MARK)) bytes.erase(0, BYTE_ORDER_MARK.size());
  // JSON whose head holds too few whole lines to tell records from a document: the
  // same test over the lines that begin further on. Each piece is decoded up to its
  // last character, which may be cut: that one starts the next piece.
  LineStarts lines(NDJSON_LINES);
  const auto all_objects = [&] {
    for (const char32_t c : lines.starts())
      if (c != U'{') return false;
    return true;
  };
  size_t whole = previous_code_point_start(bytes, bytes.size());
  lines.feed(decode_utf8_replace(std::string_view(bytes).substr(0, whole)));
  bytes.erase(0, whole);
  while (more && !lines.done() && all_objects()) {
    more = read_on(in, kReadOnSlice, bytes);
    whole = more ? previous_code_point_start(bytes, bytes.size()) : bytes.size();
    lines.feed(decode_utf8_replace(std::string_view(bytes).substr(0, whole)));
    bytes.erase(0, whole);
  }
  if (lines.starts().size() >= 2 && all_objects()) family.family = "ndjson";
  return family;
}

std::string_view newline_slice(std::string_view head, size_t cap) {
  if (head.size() <= cap) return head;
  const size_t nl = head.substr(0, cap).rfind('\n');
  if (nl == std::string_view::npos || nl == 0) return head.substr(0, cap);
  return head.substr(0, nl);
}

}  // namespace qz7::select
