/*
 * Turns find's nullptr into MissingStream; a present but empty stream is returned.
 */
#include "stream_set.h"

#include "errors.h"

namespace qz7 {

const std::string& StreamSet::at(std::string_view name) const {
  if (const auto* s = find(name)) return *s;
  throw MissingStream(std::string(name));
}

}  // namespace qz7
