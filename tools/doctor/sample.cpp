/*
 * Trims a partial read after its last line feed: "ab\ncd" from nine bytes gives 3.
 */
#include "sample.h"

namespace qz7::doctor {

size_t sample_length(std::string_view head, uint64_t file_size) {
  if (file_size <= head.size()) return head.size();
  const size_t lf = head.rfind('\n');
  return lf == std::string_view::npos || lf == 0 ? head.size() : lf + 1;
}

}  // namespace qz7::doctor
