// The last step of a multi-template decode: the lines of the sub-decodes and of
// "verbatim" put back in input order as "line_map" says.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "codecs/qjson2/layout.h"

namespace qz7::qjson2 {

class Interleaver {
 public:
  // shards: the decoded text of each template, in template order; each, like
  // verbatim, is split at every "\n" (an empty text is one empty line). The views
  // must outlive this object.
  Interleaver(std::vector<std::string_view> shards, std::string_view verbatim, std::string_view line_map,
              const Meta& meta);

  // Walks the first nlines values of line_map and returns the size of the output:
  // the lines taken joined by "\n", plus "\n" when the trailing flag is non-zero.
  // ValueError "truncated varint" / "varint too long" when line_map runs out first;
  // IndexError "list index out of range" for a value above the template count or a
  // template or verbatim text whose lines run out; ValueError "qjson2: decoded output
  // exceeds the container ceiling" when the size passes max_output. Nothing is
  // allocated, whatever nlines says.
  uint64_t plan(uint64_t max_output);

  // Writes plan()'s output into out, which holds plan() bytes.
  void write(char* out) const;

 private:
  // Calls take(piece) for each output line in order.
  template <typename Take>
  void walk(Take&& take) const;

  std::vector<std::string_view> shards_;
  std::string_view verbatim_, line_map_;
  Meta meta_;
};

}  // namespace qz7::qjson2
