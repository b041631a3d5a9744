#include "readers/catalog/catalog_files.h"

#include <glob.h>

#include <new>

namespace qz7::readers {

// Expands a file pattern into matching paths, unsorted and with backslashes literal; a pattern
// that matches nothing gives an empty list.
std::vector<std::string> glob_paths(const std::string& pattern) {
  glob_t g{};
  const int rc = glob(pattern.c_str(), GLOB_NOSORT | GLOB_NOESCAPE, nullptr, &g);
  std::vector<std::string> out;
  if (rc == GLOB_NOSPACE) {
    globfree(&g);
    throw std::bad_alloc();
  }
  if (rc == 0) {
    try {
      out.reserve(g.gl_pathc);
      for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
    } catch (...) {
      // glob_t has no destructor, so a throwing copy would leak its list.
      globfree(&g);
      throw;
    }
  }
  globfree(&g);
  return out;
}

}  // namespace qz7::readers
