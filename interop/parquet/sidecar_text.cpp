#include "sidecar_text.h"

#include "framework/support/file_io.h"
#include "framework/support/utf8.h"

namespace qz7::parquet {
namespace {

// Length of the sequence a lead byte announces; 0 for a byte no sequence starts with.
size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

}  // namespace

std::string read_text_capped(const std::string& path, size_t max_chars) {
  // No character takes more than four bytes; one more byte tells whether a CR that
  // is the last character is followed by an LF (which it then takes with it).
  const std::string raw = read_regular_file_prefix(path, 4 * max_chars + 1);
  std::string out;
  size_t pos = 0;
  for (size_t chars = 0; chars < max_chars && pos < raw.size(); ++chars) {
    const auto lead = static_cast<unsigned char>(raw[pos]);
    if (lead == '\r') {
      out.push_back('\n');
      pos += (pos + 1 < raw.size() && raw[pos + 1] == '\n') ? 2 : 1;
      continue;
    }
    const size_t len = sequence_length(lead);
    const std::string_view seq = std::string_view(raw).substr(pos, len == 0 ? 1 : len);
    if (len == 0 || seq.size() < len || !valid_utf8(seq))
      throw Utf8DecodeError(raw.substr(0, std::min(raw.size(), pos + 4)), pos);
    out.append(seq);
    pos += len;
  }
  return out;
}

}  // namespace qz7::parquet
