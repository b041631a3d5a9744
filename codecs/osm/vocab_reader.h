// Reading a vocabulary block: varint(count), then each item's UTF-8 bytes ended by
// one 0x00 byte. An item's index in the result is its id.
#pragma once

#include <string_view>
#include <vector>

namespace qz7::osm {

// Reads the block at the start of buf; bytes after the last item are ignored.
// Errors, in the order the items are read: ValueError "truncated varint" / "varint
// too long" for the count, ValueError "subsection not found" for an item without its
// 0x00, Utf8Error for an item that is not strict UTF-8. Each item costs at least one
// byte, so a huge count fails at the end of buf; nothing is reserved from it.
std::vector<std::string_view> read_vocab(std::string_view buf);

}  // namespace qz7::osm
