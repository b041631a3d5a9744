// Path shredding of canonical JSON lines: the state both NDJSON codecs build while
// they encode, and the walk that fills it.
//
// A structured line becomes tokens on a byte tape; every object key gets a key id,
// every leaf path a column, and every leaf either goes into its column as its
// canonical text or, when a derivation rule rebuilds that text exactly from the
// contents last stored in the rule's source columns, becomes a derived token with
// the rule id. With no rules every leaf goes into its column.
//
// Tape tokens: kLeaf 0 + varint column id; kObject 1 + varint member count, then per
// member varint key id and the member's tokens; kArray 2 + varint element count, then
// the elements' tokens; kDerived 3 + varint rule id.
//
// Paths: the root value has the path it is given ("" for a line); a member with key k
// of a value at path p has p + "/" + k (k as decoded, unescaped), an element of an
// array at p has p + "/*". Keys are not escaped in paths, so different places can
// share a path and a column.
//
// Identifiers are dense and given in order of first use from 0: a key when its member
// is met, a column when a literal leaf is stored at its path or when its path is a
// source of a rule whose target leaf is met (the sources in the rule's order, before
// the test).
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "codecs/json_common/canonical.h"

namespace qz7::json {

inline constexpr uint8_t kLeaf = 0;
inline constexpr uint8_t kObject = 1;
inline constexpr uint8_t kArray = 2;
inline constexpr uint8_t kDerived = 3;

// A derivation rule: the leaf at target is rebuilt as '"' + literals[0] + content of
// sources[0] + literals[1] + ... + literals.back() + '"'. literals has one entry more
// than sources.
struct Rule {
  std::string target;
  std::vector<std::string> literals;
  std::vector<std::string> sources;
};

// The content of a leaf given its canonical text: a string's characters (quotes
// removed, escapes resolved), any other leaf's text as it stands.
void append_leaf_content(std::string& out, std::string_view text);

// The shredding state of one encode. Not thread-safe: one encode at a time.
class Shredder {
 public:
  // rules must outlive the shredder; a later rule with the same target replaces an
  // earlier one in the lookup by path.
  explicit Shredder(const std::vector<Rule>& rules);

  // Forgets every key, path, column, content and the derived count.
  void reset();

  // Key id of a key given as its canonical literal (quotes included).
  uint64_t key_id(std::string_view key_text);
  // Column id of a path.
  uint64_t col_id(std::string_view path);
  // The text rule `rule` builds from the current contents of the columns `cols`
  // (U+0000 for a column with no content); IndexError for a rule id out of range or
  // more columns than the rule has places.
  std::string derive(uint64_t rule, const std::vector<uint64_t>& cols) const;

  // A node for the path "" (the root of every line).
  static constexpr uint32_t kRootNode = 0;
  // A node for any other starting path.
  uint32_t node_for_path(std::string_view path);

  // Shreds one value given as the events of its canonical text (events[0] starts the
  // value; as many events as the value has are read) at the path of node, appending
  // its tokens to tape. Returns the number of events read. REQUIRES: the events
  // describe a canonical value of text (Recogniser, or the same layout).
  size_t emit(std::string_view text, const Event* events, uint32_t node, std::string& tape);

  // --- state, for the stream layout and for inspection --------------------------
  struct Column {
    std::string texts;    // the leaf texts joined by "\n"
    uint64_t count = 0;   // number of texts
    size_t last = 0;      // offset of the last text in texts
    bool source = false;  // the path is a source of some rule: content is kept
    bool has_content = false;
    std::string content;  // content of the last text (source columns only)
    std::string_view last_text() const { return std::string_view(texts).substr(last); }
  };
  const std::deque<std::string>& key_list() const { return keys_; }
  const std::vector<std::string>& paths() const { return paths_; }  // by column id
  const std::vector<Column>& columns() const { return columns_; }
  // Column ids in the order they first received a text.
  const std::vector<uint64_t>& content_order() const { return content_order_; }
  uint64_t derived_count() const { return derived_; }
  const std::vector<Rule>& rules() const { return rules_; }
  // The column id of a path, or fallback when the path has none.
  uint64_t find_column(std::string_view path, uint64_t fallback) const;

 private:
  struct Node {
    std::string path;
    int64_t col = -1;   // column id once looked up
    int32_t rule = -1;  // rule whose target this path is
  };
  struct Frame {
    uint32_t node;        // object: its own node; array: the node of its elements
    uint32_t remaining;   // members or elements still to come
    bool object;
  };

  uint32_t new_node(std::string path);
  uint32_t child(uint32_t parent, uint64_t key, std::string_view key_text);
  void leaf(uint32_t node, const Event& e, std::string_view text, std::string& tape);
  bool derives(const Rule& rule, const std::vector<int64_t>& cols, std::string_view text) const;

  const std::vector<Rule>& rules_;
  std::unordered_map<std::string, int32_t> rule_by_path_;
  std::unordered_set<std::string> source_paths_;

  std::deque<std::string> keys_;  // stable addresses for key_ids_
  std::unordered_map<std::string_view, uint64_t> key_ids_;
  std::vector<std::string> paths_;
  std::unordered_map<std::string, uint64_t> path_ids_;
  std::vector<Column> columns_;
  std::vector<uint64_t> content_order_;
  uint64_t derived_ = 0;
  std::vector<std::vector<int64_t>> rule_cols_;  // per rule, source column ids once mapped

  std::vector<Node> nodes_;
  std::unordered_map<uint64_t, uint32_t> children_;  // (parent node, key id + 1 or 0 for "*")
  std::vector<Frame> stack_;
  std::string scratch_;
};

}  // namespace qz7::json
