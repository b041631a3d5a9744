/*
 * Splits JSON values, given as text plus events, into a tape of tokens and one column of leaf
 * texts per path. emit walks the events, moving through nodes that stand for paths, and hands each
 * leaf to leaf. That either appends the text to its path's column or, when a rule can rebuild it
 * from the latest contents of other columns, writes only the rule's number. Keys and columns get
 * ids in order of first use, and all of this state carries over between emit calls until reset.
 */
#include "shredder.h"

#include "framework/support/errors.h"
#include "framework/support/varint.h"

namespace qz7::json {

void append_leaf_content(std::string& out, std::string_view text) {
  if (!text.empty() && text.front() == '"')
    append_canonical_content(out, text);
  else
    out.append(text);
}

Shredder::Shredder(const std::vector<Rule>& rules) : rules_(rules) {
  for (size_t i = 0; i < rules.size(); ++i) {
    // If two rules share a target, the later one wins.
    rule_by_path_[rules[i].target] = static_cast<int32_t>(i);
    for (const auto& s : rules[i].sources) source_paths_.insert(s);
  }
  reset();
}

void Shredder::reset() {
  keys_.clear();
  key_ids_.clear();
  paths_.clear();
  path_ids_.clear();
  columns_.clear();
  content_order_.clear();
  derived_ = 0;
  rule_cols_.assign(rules_.size(), {});
  // -1 marks a source whose column id is not looked up yet; leaf fills it in.
  for (size_t i = 0; i < rules_.size(); ++i) rule_cols_[i].assign(rules_[i].sources.size(), -1);
  nodes_.clear();
  children_.clear();
  // The root must exist before any emit, since child reads its parent's path from nodes_.
  new_node("");
}

uint64_t Shredder::key_id(std::string_view key_text) {
  if (auto it = key_ids_.find(key_text); it != key_ids_.end()) return it->second;
  const uint64_t id = keys_.size();
  keys_.emplace_back(key_text);
  key_ids_.emplace(keys_.back(), id);
  return id;
}

uint64_t Shredder::col_id(std::string_view path) {
  std::string p(path);
  if (auto it = path_ids_.find(p); it != path_ids_.end()) return it->second;
  const uint64_t id = columns_.size();
  Column c;
  // Decided once, at creation: only columns that some rule reads keep a separate copy of their
  // latest content.
  c.source = source_paths_.count(p) != 0;
  columns_.push_back(std::move(c));
  paths_.push_back(p);
  path_ids_.emplace(std::move(p), id);
  return id;
}

uint64_t Shredder::find_column(std::string_view path, uint64_t fallback) const {
  auto it = path_ids_.find(std::string(path));
  return it == path_ids_.end() ? fallback : it->second;
}

// Alternates literals and column contents between quotes: literals a/ and /b with a column whose
// last content is 7 give "a/7/b". The last literal closes the text however many columns are
// passed.
std::string Shredder::derive(uint64_t rule, const std::vector<uint64_t>& cols) const {
  if (rule >= rules_.size()) throw IndexError("list index out of range");
  const Rule& r = rules_[rule];
  std::string out = "\"";
  for (size_t i = 0; i < cols.size(); ++i) {
    if (i >= r.literals.size()) throw IndexError("list index out of range");
    out += r.literals[i];
    const uint64_t c = cols[i];
    if (c < columns_.size() && columns_[c].count)
      append_leaf_content(out, columns_[c].last_text());
    else
      out.push_back('\0');
  }
  if (r.literals.empty()) throw IndexError("list index out of range");
  out += r.literals.back();
  out.push_back('"');
  return out;
}

uint32_t Shredder::new_node(std::string path) {
  Node n;
  // The rule is looked up once per node, so leaf only reads a number.
  if (auto it = rule_by_path_.find(path); it != rule_by_path_.end()) n.rule = it->second;
  n.path = std::move(path);
  nodes_.push_back(std::move(n));
  return static_cast<uint32_t>(nodes_.size() - 1);
}

uint32_t Shredder::node_for_path(std::string_view path) {
  if (path.empty()) return kRootNode;
  // Each call adds a node, but nodes of equal path share one column because col_id goes by path.
  return new_node(std::string(path));
}

// Key 0 stands for all elements of an array, and emit passes object key ids plus one to keep them
// apart. Parent 2 with key 3 gives slot 0x200000003.
uint32_t Shredder::child(uint32_t parent, uint64_t key, std::string_view key_text) {
  const uint64_t slot = (static_cast<uint64_t>(parent) << 32) | (key & 0xFFFFFFFFu);
  // Larger keys do not fit the low half and could match another key's slot, so they are neither
  // looked up nor stored.
  if (auto it = children_.find(slot); it != children_.end() && key < 0xFFFFFFFFu) return it->second;
  // A copy, because new_node may move the nodes.
  std::string path = nodes_[parent].path;
  if (key == 0) {
    path += "/*";
  } else {
    path.push_back('/');
    append_canonical_content(path, key_text);
  }
  const uint32_t id = new_node(std::move(path));
  if (key < 0xFFFFFFFFu) children_.emplace(slot, id);
  return id;
}

// Consumes the text piece by piece: for "a/7/b" the rest goes from a/7/b to 7/b, /b and then
// nothing, and anything left over means no match. Every entry of cols must be a resolved id, and
// the rule needs a literal for each.
bool Shredder::derives(const Rule& rule, const std::vector<int64_t>& cols, std::string_view text) const {
  if (text.size() < 2 || text.front() != '"') return false;
  std::string_view rest = text.substr(1, text.size() - 2);
  auto take = [&](std::string_view fragment) {
    if (rest.substr(0, fragment.size()) != fragment) return false;
    rest.remove_prefix(fragment.size());
    return true;
  };
  for (size_t i = 0; i < cols.size(); ++i) {
    if (!take(rule.literals[i])) return false;
    const Column& c = columns_[static_cast<size_t>(cols[i])];
    // A column without content stands for U+0000, which no canonical text holds raw.
    if (!c.has_content || !take(c.content)) return false;
  }
  return take(rule.literals.back()) && rest.empty();
}

void Shredder::leaf(uint32_t node, const Event& e, std::string_view text, std::string& tape) {
  const int32_t r = nodes_[node].rule;
  if (r >= 0) {
    std::vector<int64_t>& cols = rule_cols_[r];
    const Rule& rule = rules_[r];
    for (size_t i = 0; i < cols.size(); ++i)
      if (cols[i] < 0) cols[i] = static_cast<int64_t>(col_id(rule.sources[i]));
    // A derived leaf returns before the column code, so its own path's column, count and content
    // stay as they were.
    if (e.kind == Event::kString && derives(rule, cols, text)) {
      tape.push_back(static_cast<char>(kDerived));
      put_varint(tape, static_cast<uint64_t>(r));
      ++derived_;
      return;
    }
  }
  Node& n = nodes_[node];
  // Looked up at the first stored leaf, so a path that only holds containers takes no id here.
  if (n.col < 0) n.col = static_cast<int64_t>(col_id(n.path));
  const uint64_t id = static_cast<uint64_t>(n.col);
  tape.push_back(static_cast<char>(kLeaf));
  put_varint(tape, id);
  // Taken after the col_id calls, which may grow columns_ and move its entries.
  Column& c = columns_[id];
  if (c.count) {
    c.texts.push_back('\n');
  } else {
    content_order_.push_back(id);
  }
  // Start of the newest text: after 1 and 22 the column holds 1, a newline and 22, and last is 2.
  c.last = c.texts.size();
  c.texts.append(text);
  ++c.count;
  if (c.source) {
    c.content.clear();
    append_leaf_content(c.content, text);
    c.has_content = true;
  }
}

// Returns the number of events used. On a fresh shredder {"a":[1]} uses four and writes kObject,
// 1, key id 0, kArray, 1, kLeaf, column 0.
size_t Shredder::emit(std::string_view text, const Event* events, uint32_t node, std::string& tape) {
  stack_.clear();
  size_t i = 0;
  while (true) {
    const Event& e = events[i++];
    if (e.kind == Event::kObject || e.kind == Event::kArray) {
      const bool object = e.kind == Event::kObject;
      tape.push_back(static_cast<char>(object ? kObject : kArray));
      put_varint(tape, static_cast<uint64_t>(e.count));
      // An empty container has no members to wait for, so it gets no frame.
      if (e.count) stack_.push_back({object ? node : child(node, 0, {}), e.count, object});
    } else {
      leaf(node, e, text.substr(e.pos, e.len), tape);
    }
    // Move on to the next member or element, closing finished containers.
    while (!stack_.empty() && stack_.back().remaining == 0) stack_.pop_back();
    if (stack_.empty()) return i;
    Frame& f = stack_.back();
    // Counted down when a member starts, so a frame at 0 is popped only after its last member is
    // complete.
    --f.remaining;
    if (f.object) {
      const Event& k = events[i++];
      const std::string_view key_text = text.substr(k.pos, k.len);
      const uint64_t kid = key_id(key_text);
      put_varint(tape, kid);
      node = child(f.node, kid + 1, key_text);
    } else {
      node = f.node;
    }
  }
}

}  // namespace qz7::json
