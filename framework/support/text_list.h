// Text lists: the text streams of the line codecs.
//
// Items are joined by a single "\n", none after the last; an empty list and a list
// of one empty item both give empty bytes. A reader splits at every "\n" and takes
// only as many items as it needs, so a stream always yields at least one item.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qz7 {

// Appends items to out, joined by "\n".
void join_text_list(std::string& out, const std::vector<std::string_view>& items);

// Builds a text list item by item.
class TextListWriter {
 public:
  void add(std::string_view item) {
    if (count_++) buf_.push_back('\n');
    buf_.append(item);
  }
  size_t size() const { return count_; }
  std::string& bytes() { return buf_; }

 private:
  std::string buf_;
  size_t count_ = 0;
};

// Walks a text list item by item without splitting it all at once.
class TextListReader {
 public:
  explicit TextListReader(std::string_view data) : rest_(data) {}
  // The next item; IndexError("list index out of range") when the list is used up.
  std::string_view next();
  bool done() const { return done_; }

 private:
  std::string_view rest_;
  bool done_ = false;
};

// Splits data at every "\n" (empty data gives one empty item).
std::vector<std::string_view> split_text_list(std::string_view data);

}  // namespace qz7
