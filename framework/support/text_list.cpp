/*
 * Joins items into newline-separated bytes and splits them back; the reader hands out views into
 * the caller's data, which must outlive the items taken from it.
 */
#include "text_list.h"

#include <cstring>

#include "errors.h"

namespace qz7 {

void join_text_list(std::string& out, const std::vector<std::string_view>& items) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back('\n');
    out.append(items[i]);
  }
}

std::string_view TextListReader::next() {
  if (done_) throw IndexError("list index out of range");
  const char* nl = static_cast<const char*>(std::memchr(rest_.data(), '\n', rest_.size()));
  // What follows the last newline is still an item, even when empty: "a\n" gives "a", then "".
  if (!nl) {
    done_ = true;
    return rest_;
  }
  std::string_view item(rest_.data(), nl - rest_.data());
  rest_.remove_prefix(item.size() + 1);
  return item;
}

std::vector<std::string_view> split_text_list(std::string_view data) {
  std::vector<std::string_view> items;
  TextListReader r(data);
  while (!r.done()) items.push_back(r.next());
  return items;
}

}  // namespace qz7
