/*
 * Decodes the aws-chunked body framing with a state machine that accepts input split at any byte.
 * Control moves from a size line to data, to the CRLF after the data, and back to a size line; a
 * zero size leads to the trailer lines instead. Callers pass the raw bytes to feed in order and
 * then call finish, which decides whether the body was complete. Partial lines and partial CRLFs
 * wait in one shared buffer between calls. The string-to-sign builders produce the text that a
 * chunk's signature covers.
 */
#include "services/cloud/aws_chunked.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "framework/support/sha256.h"

namespace qz7::cloud {
namespace {

// Uppercase digits are refused, so a signature has a single accepted spelling.
bool lower_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A chunk's size line: its size and the signature its extension carries ("" when it
// has none), or nullopt when the line is not one (signatures_required: every line signs).
std::optional<std::pair<uint64_t, std::string>> size_and_signature(std::string_view line, bool signatures_required) {
  if (line.size() > 4096) return std::nullopt;
  // The parser gets the whole line, extension included; the extension is examined separately
  // below.
  const auto size = chunk_size_line(line);
  if (!size) return std::nullopt;
  std::string signature;
  const size_t semi = line.find(';');
  if (semi != std::string_view::npos) {
    const std::string_view ext = trim(line.substr(semi + 1));
    constexpr std::string_view name = "chunk-signature=";
    // An extension with another name is refused even when signatures are optional; a bare "5" then
    // passes with an empty signature.
    if (ext.substr(0, name.size()) != name) return std::nullopt;
    signature = std::string(ext.substr(name.size()));
    if (!lower_hex64(signature)) return std::nullopt;
  } else if (signatures_required) {
    return std::nullopt;
  }
  return std::make_pair(static_cast<uint64_t>(*size), std::move(signature));
}

}  // namespace

std::optional<AwsChunkedBody> decode_aws_chunked(std::string_view raw, uint64_t cap, bool signatures_required,
                                                 AwsChunkedFault& fault, AwsChunkCheck check) {
  AwsChunkedBody body;
  // Decoded bytes gather in body, which is discarded if feed or finish fails, so a caller never
  // gets a partial result.
  AwsChunkedStream stream(cap, signatures_required, [&](std::string_view d) { body.data.append(d); },
                          std::move(check));
  if (!stream.feed(raw) || !stream.finish()) {
    fault = stream.fault();
    return std::nullopt;
  }
  body.trailers = stream.trailers();
  return body;
}

std::string chunk_string_to_sign(std::string_view amz_date, std::string_view scope, std::string_view previous,
                                 std::string_view data) {
  return chunk_string_to_sign_digest(amz_date, scope, previous, digest_hex(sha256(data)));
}

// Takes the payload's hash in hex, so a chunk hashed piece by piece can be signed without holding
// its data.
std::string chunk_string_to_sign_digest(std::string_view amz_date, std::string_view scope, std::string_view previous,
                                        std::string_view data_sha256) {
  std::string out = "AWS4-HMAC-SHA256-PAYLOAD\n";
  out.append(amz_date).append("\n").append(scope).append("\n").append(previous).append("\n");
  out += digest_hex(sha256(std::string_view()));
  out += "\n";
  out.append(data_sha256);
  return out;
}

bool AwsChunkedStream::size_line(std::string_view line) {
  auto parsed = size_and_signature(line, signatures_required_);
  if (!parsed) return fail(AwsChunkedFault::malformed);
  const uint64_t size = parsed->first;
  // Subtracting avoids the overflow that size_ + size could cause. With a cap of 10 and 6 bytes
  // already decoded, a chunk of 4 passes and one of 5 fails before its data is read.
  if (size > cap_ - size_) return fail(AwsChunkedFault::too_large);
  signature_ = std::move(parsed->second);
  left_ = size;
  // A fresh digest per chunk, made for the zero-size chunk too, because chunk_ended reads it there
  // as well.
  if (check_) chunk_digest_ = std::make_unique<Sha256>();
  if (size > 0) {
    state_ = State::data;
    return true;
  }
  state_ = State::trailers;
  return chunk_ended();
}

bool AwsChunkedStream::chunk_ended() {
  if (!check_) return true;
  const std::string data_sha256 = digest_hex(chunk_digest_->digest());
  return check_(signature_, data_sha256) || fail(AwsChunkedFault::bad_signature);
}

bool AwsChunkedStream::trailer_line(std::string_view line) {
  if (line.empty()) {
    state_ = State::done;
    return true;
  }
  const size_t colon = line.find(':');
  // Refuses a line without a colon, an empty name, and a 65th trailer.
  if (colon == std::string_view::npos || colon == 0 || trailers_.size() >= 64) return fail(AwsChunkedFault::malformed);
  // Names are lowercased but values keep their case; a repeated name adds another entry.
  trailers_.emplace_back(lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  return true;
}

bool AwsChunkedStream::feed(std::string_view raw) {
  if (failed_) return false;
  while (!raw.empty()) {
    switch (state_) {
      case State::size_line:
      case State::trailers: {
        const size_t nl = raw.find('\n');
        const std::string_view part = raw.substr(0, nl == std::string_view::npos ? raw.size() : nl + 1);
        line_.append(part);
        raw.remove_prefix(part.size());
        // 4096 characters plus CRLF. Testing before the newline is found keeps an unterminated
        // line from growing without bound.
        if (line_.size() > 4098) return fail(AwsChunkedFault::malformed);
        if (nl == std::string_view::npos) break;
        if (line_.size() < 2 || line_[line_.size() - 2] != '\r') return fail(AwsChunkedFault::malformed);
        const std::string line = line_.substr(0, line_.size() - 2);
        // Must be empty before the next state, since data_end counts its CRLF bytes here and
        // finish takes leftovers for an unfinished trailer.
        line_.clear();
        if (!(state_ == State::size_line ? size_line(line) : trailer_line(line))) return false;
        break;
      }
      case State::data: {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, raw.size()));
        const std::string_view data = raw.substr(0, n);
        if (chunk_digest_) chunk_digest_->update(data);
        // The sink receives bytes before the chunk's signature is checked, so its owner must not
        // rely on them until feed has returned true.
        sink_(data);
        size_ += n;
        left_ -= n;
        raw.remove_prefix(n);
        if (left_ == 0) {
          state_ = State::data_end;
          if (!chunk_ended()) return false;
        }
        break;
      }
      case State::data_end: {
        // The CRLF may be split between two calls: with "\r" already held, just one more byte is
        // taken.
        const size_t n = std::min<size_t>(2 - line_.size(), raw.size());
        line_.append(raw.substr(0, n));
        raw.remove_prefix(n);
        if (line_.size() == 2) {
          if (line_ != "\r\n") return fail(AwsChunkedFault::malformed);
          line_.clear();
          state_ = State::size_line;
        }
        break;
      }
      case State::done:
        return fail(AwsChunkedFault::malformed);  // bytes after the end
    }
  }
  return true;
}

bool AwsChunkedStream::finish() {
  if (failed_) return false;
  // The trailers may end with the body instead of an empty line.
  if (state_ == State::trailers && line_.empty()) state_ = State::done;
  if (state_ != State::done) {
    // A trailer line cut short is malformed; ending in any earlier state means the body is
    // incomplete.
    return fail(state_ == State::trailers ? AwsChunkedFault::malformed : AwsChunkedFault::incomplete);
  }
  return true;
}

}  // namespace qz7::cloud
