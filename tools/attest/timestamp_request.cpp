/*
 * Joins the fixed bytes around a digest into a request, 24 + 32 + 3 = 59 bytes, and tests replies
 * by searching their raw bytes.
 */
#include "timestamp_request.h"

namespace qz7::attest {

std::string timestamp_request(std::string_view digest) {
  std::string req;
  req.reserve(kRequestPrefix.size() + digest.size() + kRequestSuffix.size());
  req.append(kRequestPrefix).append(digest).append(kRequestSuffix);
  return req;
}

bool reply_granted(std::string_view reply, std::string_view digest) {
  using namespace std::string_view_literals;
  if (reply.size() <= 200) return false;
  if (reply[0] != '\x30') return false;
  if (reply.find(digest) == std::string_view::npos) return false;
  // The sv suffix keeps the final zero byte in the pattern.
  return reply.substr(0, 12).find("\x02\x01\x00"sv) != std::string_view::npos;
}

}  // namespace qz7::attest
