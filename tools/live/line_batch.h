// A batch of lines as they arrive on a byte stream: the bytes exactly as read, cut
// after each line feed, with nothing decoded, added or translated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qz7::live {

// The complete lines of the current batch, followed by the start of a line whose line
// feed has not arrived yet (the unfinished line). Clearing the batch keeps the
// unfinished line, which becomes the first line of the next batch once it ends.
class LineBatch {
 public:
  // Takes bytes from the front of data: up to and including its first line feed, or
  // all of data when it holds none (they continue the unfinished line). Returns how
  // many were taken; true in *completed when a line feed was among them, that is,
  // when the batch has one more complete line.
  size_t take(std::string_view data, bool* completed);

  // Ends the unfinished line without a line feed, as the input's last line; nothing
  // when there is no unfinished line.
  void finish_line();

  // The number of complete lines.
  uint64_t lines() const { return lines_; }
  // The bytes of the complete lines, in order (valid until the batch changes).
  std::string_view bytes() const { return {data_.data(), complete_}; }
  bool empty() const { return lines_ == 0; }
  // Every byte taken: the complete lines, then the unfinished line.
  std::string_view all_bytes() const { return data_; }
  // True when an unfinished line follows the complete ones.
  bool unfinished() const { return data_.size() > complete_; }

  // Drops the complete lines; the unfinished line stays.
  void clear_lines();

 private:
  std::string data_;     // complete lines, then the unfinished line
  size_t complete_ = 0;  // bytes of the complete lines
  uint64_t lines_ = 0;
};

}  // namespace qz7::live
