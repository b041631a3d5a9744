/*
 * Reads the dimensions and sample width that an image payload declares, without decoding pixels.
 * read_image_header picks a reader by the leading bytes: the JP2 reader walks the boxes to the
 * codestream and passes it to the reader that also takes a bare codestream, while the JPEG-LS
 * reader steps over marker segments until the frame header. Lengths taken from the payload are
 * compared with the bytes left before they are used, and a mismatch ends in nullopt.
 */
#include "codecs/dicom/image_header.h"

namespace qz7::dicom {
namespace {

// Big-endian, so the bytes 0x01 0x02 give 258. There is no bounds check here: callers establish
// that pos + n fits before they call.
uint64_t be(std::string_view s, size_t pos, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(s[pos + i]);
  return v;
}

size_t bytes_for_bits(uint64_t bits) { return bits <= 8 ? 1 : bits <= 16 ? 2 : 4; }

// SOC, then the SIZ segment: Lsiz Rsiz Xsiz Ysiz XOsiz YOsiz XTsiz YTsiz XTOsiz YTOsiz
// Csiz, then Ssiz XRsiz YRsiz per component.
std::optional<ImageSize> read_codestream(std::string_view cs) {
  if (cs.size() < 42 || be(cs, 0, 2) != 0xFF4F || be(cs, 2, 2) != 0xFF51) return std::nullopt;
  const uint64_t lsiz = be(cs, 4, 2);
  const uint64_t x = be(cs, 8, 4), y = be(cs, 12, 4), xo = be(cs, 16, 4), yo = be(cs, 20, 4);
  const uint64_t ncomp = be(cs, 40, 2);
  // One component needs lsiz 41 and 45 bytes in all, three need 47 and 51, which keeps the
  // component loop in bounds. Requiring x > xo and y > yo rules out empty images and stops the
  // unsigned subtraction below from wrapping.
  if (ncomp == 0 || lsiz != 38 + 3 * ncomp || cs.size() < 4 + lsiz || x <= xo || y <= yo) return std::nullopt;
  size_t width = 0;
  for (uint64_t c = 0; c < ncomp; ++c) {
    const size_t at = 42 + 3 * c;
    if (be(cs, at + 1, 1) != 1 || be(cs, at + 2, 1) != 1) return std::nullopt;
    // The low seven bits hold the depth minus one, the top bit the sign: 0x0B means 12 bits, so 2
    // bytes.
    const size_t w = bytes_for_bits((be(cs, at, 1) & 0x7F) + 1);
    if (width != 0 && w != width) return std::nullopt;
    width = w;
  }
  return ImageSize{x - xo, y - yo, ncomp, width};
}

struct Box {
  std::string_view type;
  std::string_view content;
};

// The box at pos, or nullopt when its header or length does not fit in s.
std::optional<Box> box_at(std::string_view s, size_t pos) {
  if (s.size() - pos < 8) return std::nullopt;
  uint64_t len = be(s, pos, 4);
  size_t head = 8;
  if (len == 1) {
    if (s.size() - pos < 16) return std::nullopt;
    len = be(s, pos + 8, 8);
    head = 16;
  } else if (len == 0) {
    len = s.size() - pos;
  }
  // A length below the header size would make len - head wrap. The check also means that a box
  // covers at least 8 bytes, so the walks in read_jp2 advance and end.
  if (len < head || len > s.size() - pos) return std::nullopt;
  return Box{s.substr(pos + 4, 4), s.substr(pos + head, len - head)};
}

std::optional<ImageSize> read_jp2(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    const auto box = box_at(s, pos);
    if (!box) return std::nullopt;
    if (box->type == "jp2h") {
      for (size_t sub = 0; sub < box->content.size();) {
        const auto child = box_at(box->content, sub);
        if (!child) return std::nullopt;
        if (child->type == "pclr") return std::nullopt;
        sub = static_cast<size_t>(child->content.data() + child->content.size() - box->content.data());
      }
    } else if (box->type == "jp2c") {
      return read_codestream(box->content);
    }
    pos = static_cast<size_t>(box->content.data() + box->content.size() - s.data());
  }
  return std::nullopt;
}

bool is_other_frame_header(unsigned m) {
  return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

// SOI, then marker segments up to SOF55: Lf P Y X Nf, then C H/V Tq per component.
std::optional<ImageSize> read_jpegls(std::string_view s) {
  size_t pos = 2;
  for (;;) {
    if (pos >= s.size() || static_cast<unsigned char>(s[pos]) != 0xFF) return std::nullopt;
    while (pos < s.size() && static_cast<unsigned char>(s[pos]) == 0xFF) ++pos;  // fill bytes
    if (pos >= s.size()) return std::nullopt;
    const unsigned m = static_cast<unsigned char>(s[pos++]);
    // SOI again (it closes a SPIFF directory) and the restart markers stand alone.
    if (m == 0xD8 || (m >= 0xD0 && m <= 0xD7) || m == 0x01) continue;
    if (m == 0x00 || m == 0xD9 || m == 0xDA || is_other_frame_header(m)) return std::nullopt;
    if (s.size() - pos < 2) return std::nullopt;
    const uint64_t len = be(s, pos, 2);
    if (len < 2 || len > s.size() - pos) return std::nullopt;
    if (m == 0xF7) {
      if (len < 8) return std::nullopt;
      const uint64_t bits = be(s, pos + 2, 1), y = be(s, pos + 3, 2), x = be(s, pos + 5, 2), nf = be(s, pos + 7, 1);
      // The segment length must agree with the component count: 11 for one component, 17 for
      // three.
      if (len != 8 + 3 * nf || nf == 0 || x == 0 || y == 0 || bits < 2 || bits > 16) return std::nullopt;
      return ImageSize{x, y, nf, bytes_for_bits(bits)};
    }
    pos += len;
  }
}

}  // namespace

u128 ImageSize::bytes() const {
  return static_cast<u128>(width) * height * components * sample_bytes;  // each below 2^32 or 2^16
}

std::optional<ImageSize> read_image_header(std::string_view blob) {
  // The explicit length is needed because the literal starts with a zero byte, where a C string
  // would end.
  static constexpr std::string_view kJp2Signature("\x00\x00\x00\x0cjP  \r\n\x87\n", 12);
  if (blob.substr(0, 12) == kJp2Signature) return read_jp2(blob);
  if (blob.size() >= 2 && be(blob, 0, 2) == 0xFF4F) return read_codestream(blob);
  if (blob.size() >= 2 && be(blob, 0, 2) == 0xFFD8) return read_jpegls(blob);
  return std::nullopt;
}

}  // namespace qz7::dicom
