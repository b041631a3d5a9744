// RFC 3161 time-stamp requests for a SHA-256 digest, and the sanity test of a reply.
#pragma once

#include <string>
#include <string_view>

namespace qz7::attest {

// The DER bytes that stand before and after the 32 digest bytes of a request:
// TimeStampReq { version 1, messageImprint { SHA-256 (2.16.840.1.101.3.4.2.1), NULL,
// OCTET STRING of 32 bytes }, certReq TRUE }, with no policy, nonce or extensions.
inline constexpr std::string_view kRequestPrefix{
    "\x30\x39\x02\x01\x01\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20", 24};
inline constexpr std::string_view kRequestSuffix{"\x01\x01\xff", 3};

// The 59-byte request for digest. REQUIRES: digest.size() == 32.
std::string timestamp_request(std::string_view digest);

// The sanity test of an authority's reply, in this order: longer than 200 bytes; a
// DER SEQUENCE (first byte 0x30); the 32 digest bytes found in it; the status granted
// (DER INTEGER 0, bytes 02 01 00) within its first 12 bytes. Not a check of the
// authority's signature: that is the recipient's step with outside tools.
bool reply_granted(std::string_view reply, std::string_view digest);

}  // namespace qz7::attest
