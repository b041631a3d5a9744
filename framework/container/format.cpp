/*
 * Finds codec domains by scanning DOMAINS, and gives errors of a directory walk the
 * DIRECTORY_DAMAGED reason.
 */
#include "format.h"

namespace qz7::container {

const std::string_view VERSION = QZ7_VERSION_TEXT;

const Domain* domain_of(int id) {
  for (const auto& d : DOMAINS)
    if (d.id == id) return &d;
  return nullptr;
}

const Domain* domain_named(std::string_view name) {
  for (const auto& d : DOMAINS)
    if (d.name == name) return &d;
  return nullptr;
}

ContainerError directory_error(const char* msg) { return ContainerError(msg, DIRECTORY_DAMAGED); }

u128 directory_varint(std::string_view bytes, size_t& pos) {
  try {
    return read_varint128(bytes, pos);
  } catch (const ReasonedValueError&) {
    // An error that already carries a reason passes unchanged; the handler below would replace
    // that reason with the general one.
    throw;
  } catch (const ValueError& e) {
    throw ReasonedValueError(e.what(), DIRECTORY_DAMAGED);
  }
}

}  // namespace qz7::container
