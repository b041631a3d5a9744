#include "integrity.h"

namespace qz7::container {

std::string integrity_trailer(const Sha256Digest& digest) {
  std::string out = digest_bytes(digest);
  out.append(INTEG_MAGIC);
  return out;
}

std::string append_integrity(std::string_view core, std::string_view original) {
  const Sha256Digest d = sha256(original);
  std::string out;
  out.reserve(core.size() + INTEG_LEN);
  out.append(core);
  out.append(integrity_trailer(d));
  return out;
}

SplitIntegrity split_integrity(std::string_view blob) {
  if (blob.size() >= INTEG_LEN && blob.substr(blob.size() - INTEG_MAGIC.size()) == INTEG_MAGIC) {
    return {blob.substr(0, blob.size() - INTEG_LEN), blob.substr(blob.size() - INTEG_LEN, DIGEST_LEN)};
  }
  return {blob, std::nullopt};
}

}  // namespace qz7::container
