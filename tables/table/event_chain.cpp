/*
 * Computes the digest that ties a history event to the one before it, and formats the current UTC
 * time as text.
 */
#include "tables/table/event_chain.h"

#include <ctime>

#include "framework/support/sha256.h"

namespace qz7::table {

std::string chain_link(std::string_view prev, std::string_view op, std::string_view detail, std::string_view at) {
  Sha256 sha;
  sha.update(prev);
  sha.update("|");
  sha.update(op);
  sha.update("|");
  sha.update(detail);
  sha.update("|");
  sha.update(at);
  return digest_hex(sha.digest());
}

std::string utc_now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  // A four-digit year gives 20 characters; text that did not fit would give n = 0 and an empty
  // string.
  const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(text, n);
}

}  // namespace qz7::table
