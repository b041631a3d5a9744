// Column paths of a whole JSON document, interned as a tree of path segments.
//
// A path is "" (the top-level value) or "/" followed by segments joined by "/": a
// member of an object under P with decoded key K has the path P + "/" + K, an array
// element the path P + "/*". Keys may hold "/" themselves, so a key is cut at every
// "/" and each piece is one segment: {"a/b":1} and {"a":{"b":2}} reach the same node.
// Two places share a node exactly when their path texts are equal, and a path costs
// one node per segment, so memory stays linear in nesting depth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace qz7::jsondoc {

class PathTable {
 public:
  static constexpr uint32_t kRoot = 0;  // the path ""
  // Node ids fit 32 bits; a document with more distinct paths makes child() throw
  // ValueError (the codec then stores the document whole).
  static constexpr size_t kMaxNodes = 0xFFFFFFF0u;

  PathTable();

  // The node of parent's path + "/" + seg (seg holds no "/"). seg need not outlive
  // the call when keep_segment is true (it is copied when a node is created);
  // otherwise it must outlive the table.
  uint32_t child(uint32_t parent, std::string_view seg, bool keep_segment);

  // The node of parent's path + "/" + key, key cut at every "/".
  uint32_t member(uint32_t parent, std::string_view key, bool keep_segment) {
    for (;;) {
      const void* slash = std::memchr(key.data(), '/', key.size());
      if (!slash) return child(parent, key, keep_segment);
      const size_t n = static_cast<size_t>(static_cast<const char*>(slash) - key.data());
      parent = child(parent, key.substr(0, n), keep_segment);
      key.remove_prefix(n + 1);
    }
  }

  size_t size() const { return nodes_.size(); }

 private:
  struct Node {
    uint64_t hash;
    uint32_t parent;
    std::string_view seg;
  };
  void grow();
  std::vector<Node> nodes_;       // node id -> its parent and last segment
  std::vector<uint32_t> slots_;   // open addressing: node id + 1, 0 when empty
  std::deque<std::string> kept_;  // segments copied out of decoded keys
};

}  // namespace qz7::jsondoc
