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

ContainerError directory_error(const char* msg) {
  return ContainerError(msg, "damaged archive: cut short, or its stream directory damaged");
}

}  // namespace qz7::container
