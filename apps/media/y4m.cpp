/*
 * Reads the luma planes of a raw YUV4MPEG2 file in sequence. The constructor parses the stream
 * header and fixes the luma and chroma sizes; after that the caller calls next_frame and, when it
 * returns true, exactly one of read_luma and skip_frame. These methods share pos_, the file offset
 * of the next unread byte. Calling next_frame twice in a row would take sample bytes for a header
 * line.
 */
#include "y4m.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "framework/support/errors.h"

namespace qz7::media {
namespace {

// Header and frame-header lines longer than this are no YUV4MPEG2 stream.
constexpr size_t kMaxLine = size_t{1} << 20;

// The value of a run of decimal digits, saturating at UINT64_MAX; nullopt for an
// empty run or any other character.
std::optional<uint64_t> decimal(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // The test is made before multiplying, so nothing wraps. At v = 1844674407370955161 the digit
    // 5 still gives UINT64_MAX exactly, while 6 saturates; once saturated, v stays there.
    v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
  }
  return v;
}

// The value of a token `letter<digits>`; false when the token is not of that form.
bool tag_number(std::string_view token, char letter, uint64_t& value) {
  if (token.empty() || token[0] != letter) return false;
  const auto v = decimal(token.substr(1));
  if (v) value = *v;
  return v.has_value();
}

// Division rounded up: 5 samples halved give 3. The constructor's size check keeps v low enough
// for the sum not to wrap.
uint64_t half_up(uint64_t v, uint64_t by) { return (v + by - 1) / by; }

// The rate of a token F<num>:<den>, when both numbers are above 0.
std::optional<double> rate_tag(std::string_view token) {
  const size_t colon = token.find(':');
  if (token.empty() || token[0] != 'F' || colon == std::string_view::npos) return std::nullopt;
  // F30000:1001 gives about 29.97. The colon is at index 1 or later, because the token starts with
  // F.
  const auto num = decimal(token.substr(1, colon - 1)), den = decimal(token.substr(colon + 1));
  if (!num || !den || *num == 0 || *den == 0) return std::nullopt;
  return static_cast<double>(*num) / static_cast<double>(*den);
}

}  // namespace

Y4mReader::Y4mReader(const std::string& path) : file_(path) {
  std::string header;
  read_line(header);
  std::optional<uint64_t> w, h;
  std::string colour = "420";
  size_t at = 0;
  // With <= an empty header still passes through once, as one empty token that the helpers reject;
  // the missing W is then reported below.
  while (at <= header.size()) {
    size_t end = header.find(' ', at);
    if (end == std::string::npos) end = header.size();
    const std::string_view token(header.data() + at, end - at);
    uint64_t v;
    // The first valid W, H and F tokens win, whereas a later C token replaces an earlier one.
    if (!w && tag_number(token, 'W', v)) w = v;
    if (!h && tag_number(token, 'H', v)) h = v;
    if (token.size() > 1 && token[0] == 'C') colour = std::string(token.substr(1));
    if (!frame_rate_) frame_rate_ = rate_tag(token);
    at = end + 1;
  }
  if (!w || !h) throw ValueError("YUV4MPEG2 header without " + std::string(!w ? "a W" : "an H") + " field");
  if (*w == 0 || *h == 0) throw ValueError("YUV4MPEG2 frame of no samples");
  // Dividing avoids the overflow that W * H itself could cause. The factor 3 leaves room for the
  // largest chroma size below, 3 * W * H for 444alpha.
  if (*w > UINT64_MAX / 3 / *h)
    throw ValueError("YUV4MPEG2 frame of " + std::to_string(*w) + " x " + std::to_string(*h) + " samples");
  W_ = static_cast<size_t>(*w);
  H_ = static_cast<size_t>(*h);
  const uint64_t W = *w, H = *h;
  if (colour == "420" || colour == "420jpeg" || colour == "420paldv" || colour == "420mpeg2") {
    // A 5 x 3 frame has 15 luma bytes and 2 * 3 * 2 = 12 chroma bytes.
    chroma_ = 2 * half_up(W, 2) * half_up(H, 2);
  } else if (colour == "411") {
    chroma_ = 2 * half_up(W, 4) * H;
  } else if (colour == "422") {
    chroma_ = 2 * half_up(W, 2) * H;
  } else if (colour == "444") {
    chroma_ = 2 * W * H;
  } else if (colour == "444alpha") {
    chroma_ = 3 * W * H;
  } else if (colour == "mono") {
    chroma_ = 0;
  } else {
    throw ValueError("YUV4MPEG2 colour space C" + colour + " is not one of 8-bit samples");
  }
}

bool Y4mReader::read_line(std::string& line) {
  line.clear();
  char buf[4096];
  for (;;) {
    const size_t got = file_.read_into(pos_, buf, sizeof buf);
    // A last line without a line feed still counts as a line; the call after it returns false.
    if (got == 0) return !line.empty();
    const std::string_view piece(buf, got);
    const size_t nl = piece.find('\n');
    if (nl != std::string_view::npos) {
      line.append(piece.substr(0, nl));
      // Moves just past the line feed, although the buffer may hold more: those bytes are frame
      // data and are read again from pos_.
      pos_ += nl + 1;
      return true;
    }
    line.append(piece);
    pos_ += got;
    if (line.size() > kMaxLine) throw ValueError("YUV4MPEG2 line longer than 1 MiB");
  }
}

bool Y4mReader::next_frame() {
  std::string line;
  if (!read_line(line)) return false;
  if (line.compare(0, 5, "FRAME") != 0) throw ValueError("YUV4MPEG2 stream: a line that is no frame header");
  // std::min keeps the unsigned subtraction from wrapping. Chroma is left out of the test, so a
  // last frame with its full luma plane is accepted.
  if (file_.size() - std::min(file_.size(), pos_) < luma_size())
    throw ValueError("YUV4MPEG2 frame cut short: fewer than " + std::to_string(luma_size()) + " luma bytes");
  return true;
}

void Y4mReader::read_luma(uint8_t* dst) {
  const size_t n = luma_size();
  if (file_.read_into(pos_, reinterpret_cast<char*>(dst), n) < n)
    throw ValueError("YUV4MPEG2 frame cut short: fewer than " + std::to_string(n) + " luma bytes");
  pos_ += n;
  // Held at UINT64_MAX, since a wrapped sum would send the next read back into the file.
  pos_ = chroma_ > UINT64_MAX - pos_ ? UINT64_MAX : pos_ + chroma_;
}

void Y4mReader::skip_frame() {
  pos_ += luma_size();  // next_frame found that many bytes left
  pos_ = chroma_ > UINT64_MAX - pos_ ? UINT64_MAX : pos_ + chroma_;
}

}  // namespace qz7::media
