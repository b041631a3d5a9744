#include "query/json_records.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "codecs/qjson/splitter.h"

namespace qz7::query {

void append_json_record(std::string& out, const std::vector<std::string_view>& segments,
                        const std::vector<std::string_view>& values) {
  for (size_t i = 0; i < values.size(); ++i) {
    out.append(segments[i]);
    out.append(values[i]);
  }
  const std::string_view last = segments.back();
  out.append(values.empty() ? last : last.substr(0, qjson::tail_start(last)));
  out.push_back('\n');
}

namespace {

// The fields of one record as objects nest them: a name's parts (cut at ".") are the
// keys from the outside in.
class FieldTree {
 public:
  // Adds the field of value at path, after the fields added before it; a path that
  // runs through or ends at a field that is a value, or at an object, is a key of the
  // record as it is.
  void add(std::string_view path, std::string_view value) {
    size_t node = 0;
    for (size_t from = 0;;) {
      const size_t dot = std::min(path.find('.', from), path.size());
      const std::string_view key = path.substr(from, dot - from);
      if (!nodes_[node].value.empty()) return add_whole(path, value);
      size_t child = SIZE_MAX;
      for (const size_t c : nodes_[node].children)
        if (nodes_[c].key == key) child = c;
      const bool last = dot == path.size();
      if (child == SIZE_MAX) {
        child = nodes_.size();
        nodes_[node].children.push_back(child);
        nodes_.push_back({key, {}, {}});
      } else if (last) {
        return add_whole(path, value);
      }
      node = child;
      if (last) break;
      from = dot + 1;
    }
    nodes_[node].value = value;
  }

  // Appends the record: {"key": value, ...}, an object's fields nested in it.
  void append(std::string& out) const {
    // (node, its next child); the root's children are the record's keys.
    std::vector<std::pair<size_t, size_t>> stack{{0, 0}};
    out.push_back('{');
    while (!stack.empty()) {
      auto& [node, next] = stack.back();
      const Node& n = nodes_[node];
      if (next == n.children.size()) {
        out.push_back('}');
        stack.pop_back();
        continue;
      }
      if (next > 0) out.append(", ");
      const Node& child = nodes_[n.children[next++]];
      out.push_back('"');
      out.append(child.key);
      out.append("\": ");
      if (!child.value.empty()) {
        out.append(child.value);
      } else {
        out.push_back('{');
        stack.push_back({static_cast<size_t>(&child - nodes_.data()), 0});
      }
    }
  }

 private:
  struct Node {
    std::string_view key, value;  // value: a field's JSON text (empty for an object)
    std::vector<size_t> children;
  };

  void add_whole(std::string_view path, std::string_view value) {
    nodes_[0].children.push_back(nodes_.size());
    nodes_.push_back({path, value, {}});
  }

  std::vector<Node> nodes_{Node{}};
};

}  // namespace

void append_json_object(std::string& out, const std::vector<std::string_view>& names,
                        const std::vector<std::string_view>& values) {
  FieldTree fields;
  for (size_t i = 0; i < values.size(); ++i)
    if (!values[i].empty()) fields.add(names[i], values[i]);  // empty: a key the record lacks
  fields.append(out);
  out.push_back('\n');
}

}  // namespace qz7::query
