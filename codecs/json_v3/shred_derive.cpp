/*
 * Splits JSON lines into column streams and rebuilds the text from them, leaving out string values
 * that a rule can compose from other values. Encoding hands the shredder and a writer for the
 * rules to encode_streams. Decoding parses the streams, cuts the values into columns, then passes
 * DeriveHooks to decode_lines, with one capped output between them. The hooks carry state from
 * call to call: leaf records contents that derived later joins, so a source has to be replayed
 * before the leaf built on it.
 */
#include "shred_derive.h"

#include "codecs/json_common/json_errors.h"
#include "codecs/json_common/line_encoder.h"
#include "framework/support/lines.h"
#include "framework/support/text_list.h"
#include "framework/support/varint.h"

namespace qz7::json {
namespace {

std::string cat(std::string_view a, std::string_view b) { return std::string(a) + std::string(b); }

// Gives each rule one literal more than it has sources, because derived alternates literal and
// source and then closes with the last literal. The "" that ends many rules keeps that count: with
// api_repos alone, a one-source rule would pass derived's size check and have api_repos written
// again after the source.
std::vector<Rule> make_rules() {
  const std::string api_repos = cat(kApiRoot, "/repos/");
  const std::string avatar_u = cat(kAvatarRoot, "/u/");
  const std::string pr = "/payload/pull_request/number";
  const std::string links = "/payload/pull_request/_links/";
  return {
      {"/repo/url", {api_repos, ""}, {"/repo/name"}},
      {"/actor/url", {cat(kApiRoot, "/users/"), ""}, {"/actor/login"}},
      {"/actor/avatar_url", {avatar_u, "?"}, {"/actor/id"}},
      {"/actor/display_login", {"", ""}, {"/actor/login"}},
      {"/org/url", {cat(kApiRoot, "/orgs/"), ""}, {"/org/login"}},
      {"/org/avatar_url", {avatar_u, "?"}, {"/org/id"}},
      {"/payload/commits/*/url", {api_repos, "/commits/", ""}, {"/repo/name", "/payload/commits/*/sha"}},
      {links + "self/href", {api_repos, "/pulls/", ""}, {"/repo/name", pr}},
      {links + "html/href", {cat(kWebRoot, "/"), "/pull/", ""}, {"/repo/name", pr}},
      {links + "issue/href", {api_repos, "/issues/", ""}, {"/repo/name", pr}},
      {links + "comments/href", {api_repos, "/issues/", "/comments"}, {"/repo/name", pr}},
      {links + "review_comments/href", {api_repos, "/pulls/", "/comments"}, {"/repo/name", pr}},
      {links + "review_comment/href", {api_repos, "/pulls/comments{/number}"}, {"/repo/name"}},
      {links + "commits/href", {api_repos, "/pulls/", "/commits"}, {"/repo/name", pr}},
      {links + "statuses/href", {api_repos, "/statuses/", ""}, {"/repo/name", "/payload/pull_request/head/sha"}},
  };
}

// Writes no target paths, since derived picks a rule by its position alone. With /actor/login in
// column 5, the display_login rule becomes the numbers 2, 0, 0, 1, 5: two empty literals, then one
// source.
std::string rules_stream(const Shredder& shredder) {
  std::string out;
  const auto& rules = shredder.rules();
  put_varint(out, static_cast<uint64_t>(rules.size()));
  for (const Rule& r : rules) {
    put_varint(out, static_cast<uint64_t>(r.literals.size()));
    for (const auto& lit : r.literals) {
      put_varint(out, static_cast<uint64_t>(lit.size()));
      out += lit;
    }
    put_varint(out, static_cast<uint64_t>(r.sources.size()));
    for (const auto& src : r.sources) put_varint(out, shredder.find_column(src, 0));
  }
  return out;
}

// A rule as the decoder reads it from the rules stream.
struct StreamRule {
  std::vector<std::string_view> literals;
  std::vector<uint64_t> sources;
};

std::vector<StreamRule> read_rules(std::string_view s) {
  size_t p = 0;
  const uint64_t n = read_varint(s, p);
  std::vector<StreamRule> rules;
  for (uint64_t r = 0; r < n; ++r) {
    StreamRule rule;
    const uint64_t nlit = read_varint(s, p);
    for (uint64_t i = 0; i < nlit; ++i) {
      const uint64_t len = read_varint(s, p);
      // A length past the end is cut to what is left, not refused: length 10 with 4 bytes
      // remaining gives a 4-byte literal. The comparison comes before the cast, so a huge length
      // is not narrowed first.
      const size_t take = len < s.size() - p ? static_cast<size_t>(len) : s.size() - p;
      rule.literals.push_back(s.substr(p, take));
      p += take;
    }
    const uint64_t nsrc = read_varint(s, p);
    for (uint64_t i = 0; i < nsrc; ++i) rule.sources.push_back(read_varint(s, p));
    rules.push_back(std::move(rule));
  }
  return rules;
}

// Replay hooks: values from the columns, keys from the vocabulary, derived leaves from
// the rules and the last contents of their source columns.
class DeriveHooks {
 public:
  DeriveHooks(CappedOutput& out, std::vector<std::string_view> keys, std::vector<StreamRule> rules,
              const std::vector<std::string_view>& chunks)
      : out_(out), keys_(std::move(keys)), rules_(std::move(rules)) {
    columns_.reserve(chunks.size());
    for (auto c : chunks) columns_.emplace_back(c);
    // Only a rule's source columns are ever read for their content.
    slot_.assign(chunks.size(), -1);
    // A source shared by several rules, as /repo/name is, gets a single slot. A column id past the
    // last chunk gets none, and derived then writes 0x00 in its place.
    for (const auto& r : rules_)
      for (uint64_t c : r.sources)
        if (c < slot_.size() && slot_[c] < 0) {
          slot_[c] = static_cast<int32_t>(contents_.size());
          contents_.emplace_back();
        }
  }

  // Copies the column's next text out as stored, quotes and escapes included, and records its
  // decoded content if a rule uses the column. An unquoted text is its own content: an actor id of
  // 42 later gives an avatar address ending in /u/42?.
  void leaf(uint64_t col) {
    if (col >= columns_.size()) throw IndexError("list index out of range");
    const std::string_view text = columns_[col].next();
    out_.append(text);
    const int32_t slot = slot_[col];
    Content* content = slot >= 0 ? &contents_[static_cast<size_t>(slot)] : nullptr;
    if (!text.empty() && text.front() == '"') {
      // Called even when content is null, so a malformed literal is refused in columns that no
      // rule uses.
      read_literal(text, content);
    } else if (content) {
      content->value.bytes.assign(text);
      content->value.wide = 0;
    }
    if (content) content->set = true;
  }

  // Joins literals and decoded contents between quotes, adding no escapes. Contents are not
  // cleared between lines, so a source absent from the current line supplies its latest earlier
  // value; one never seen supplies a single 0x00.
  void derived(uint64_t rule) {
    if (rule >= rules_.size()) throw IndexError("list index out of range");
    const StreamRule& r = rules_[rule];
    if (r.literals.size() < r.sources.size() || r.literals.empty()) throw IndexError("list index out of range");
    out_.push('"');
    for (size_t i = 0; i < r.sources.size(); ++i) {
      out_.append(r.literals[i]);
      const uint64_t c = r.sources[i];
      const Content* content = c < slot_.size() && slot_[c] >= 0 ? &contents_[static_cast<size_t>(slot_[c])] : nullptr;
      if (content && content->set) {
        out_.append(content->value.bytes);
        if (content->value.wide && !wide_) wide_ = content->value.wide;
      } else {
        out_.push('\0');
      }
    }
    out_.append(r.literals.back());
    out_.push('"');
  }

  void key(uint64_t id) {
    if (id >= keys_.size()) throw IndexError("list index out of range");
    out_.append(keys_[id]);
  }

  // The first character above U+00FF a derived leaf carried, or 0.
  char32_t wide() const { return wide_; }

 private:
  struct Content {
    Latin1Content value;
    bool set = false;
  };

  // Checks a quoted value text as the JSON reader would and, for a source column,
  // keeps its content. Canonical texts take the fast path.
  void read_literal(std::string_view text, Content* content) {
    size_t i = 1;
    const size_t n = text.size();
    while (i < n) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++i;
    }
    // Stopping on the last byte means a plain literal: "abc" stops at index 4 of 5 bytes and keeps
    // abc. The text "a"b" stops at 2 and goes to the full reader, as does a lone quote.
    if (i == n - 1 && text[i] == '"') {
      if (content) {
        content->value.bytes.assign(text.substr(1, n - 2));
        content->value.wide = 0;
      }
      return;
    }
    LiteralError err;
    // Without a slot the decoded content lands in scratch_ and is dropped; the call is still
    // needed for its check.
    if (!read_string_literal(text, content ? content->value : scratch_, err))
      throw JsonDecodeError(err.msg, text, err.pos);
  }

  CappedOutput& out_;
  std::vector<std::string_view> keys_;
  std::vector<StreamRule> rules_;
  std::vector<TextListReader> columns_;
  std::vector<int32_t> slot_;
  std::vector<Content> contents_;
  Latin1Content scratch_;
  char32_t wide_ = 0;
};

}  // namespace

const std::vector<Rule>& derivation_rules() {
  static const std::vector<Rule> rules = make_rules();
  return rules;
}

void encode_derive_lines(Shredder& shredder, const std::vector<std::string_view>& lines, bool trailing_nl,
                         StreamSet& streams, Stats& stats) {
  shredder.reset();
  // rules_stream goes in as a function because the column ids it writes depend on the lines still
  // to be shredded.
  encode_streams(shredder, lines, trailing_nl, &rules_stream, streams, stats);
  stats["derived"] = static_cast<long long>(shredder.derived_count());
}

std::string decode_derive(const StreamViews& streams, size_t max_output) {
  const LineMeta meta = read_line_meta(streams.at("meta"));
  const std::string_view flags = streams.at("flags");
  const std::string_view tape = streams.at("tape");
  std::vector<std::string_view> keys = split_text_list(streams.at("keyvocab"));
  TextListReader verbatim(streams.at("verbatim"));
  std::vector<StreamRule> rules = read_rules(streams.at("rules"));
  const std::vector<uint64_t> lengths = read_column_lengths(streams.at("value_index"));
  const std::vector<std::string_view> chunks = cut_column_chunks(lengths, streams.at("values"));

  CappedOutput out(max_output);
  DeriveHooks hooks(out, std::move(keys), std::move(rules), chunks);
  decode_lines<true>(meta.line_count, meta.trailing_nl, flags, tape, verbatim, hooks, out);
  // Raised after the whole replay, so an error met during the replay is reported in preference to
  // this one.
  if (hooks.wide()) throw Latin1EncodeError(hooks.wide());
  return std::move(out.str());
}

}  // namespace qz7::json
