#include "mcp_server/output_path.h"

namespace qz7::mcp {

std::string derived_output_path(std::string_view input) {
  const size_t slash = input.rfind('/');
  const size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  const size_t dot = input.rfind('.');
  std::string_view stem = input;
  if (dot != std::string_view::npos && dot > start) {
    // Only leading dots before it: a hidden name, not an extension.
    const std::string_view before = input.substr(start, dot - start);
    if (before.find_first_not_of('.') != std::string_view::npos) stem = input.substr(0, dot);
  }
  std::string out(stem);
  out += ".qz7";
  return out;
}

}  // namespace qz7::mcp
