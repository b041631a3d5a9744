/*
 * Splits a vocabulary block at its zero bytes, taking as many items as the leading varint says.
 * The result holds views into buf, so the bytes behind buf must outlive it.
 */
#include "vocab_reader.h"

#include "framework/support/errors.h"
#include "framework/support/utf8.h"
#include "framework/support/varint.h"
#include "osm_errors.h"

namespace qz7::osm {

std::vector<std::string_view> read_vocab(std::string_view buf) {
  size_t pos = 0;
  u128 count = read_varint128(buf, pos);
  std::vector<std::string_view> items;
  for (; count > 0; --count) {
    // An empty item is valid and still takes an id.
    const size_t end = buf.find('\0', pos);
    if (end == std::string_view::npos) throw ValueError("subsection not found");
    const std::string_view item = buf.substr(pos, end - pos);
    if (!valid_utf8(item)) throw Utf8Error(std::string(item));
    items.push_back(item);
    pos = end + 1;
  }
  return items;
}

}  // namespace qz7::osm
