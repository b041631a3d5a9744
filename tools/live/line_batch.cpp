/*
 * Splits a byte stream into lines held in one buffer, with complete_ marking where the finished
 * ones end.
 */
#include "tools/live/line_batch.h"

#include <cstring>

namespace qz7::live {

size_t LineBatch::take(std::string_view data, bool* completed) {
  // An empty view may carry a null pointer, which memchr must not be given.
  const void* lf = data.empty() ? nullptr : std::memchr(data.data(), '\n', data.size());
  const size_t n = lf ? static_cast<size_t>(static_cast<const char*>(lf) - data.data()) + 1 : data.size();
  data_.append(data.data(), n);
  *completed = lf != nullptr;
  if (lf) {
    complete_ = data_.size();
    ++lines_;
  }
  return n;
}

void LineBatch::finish_line() {
  if (data_.size() == complete_) return;
  complete_ = data_.size();
  ++lines_;
}

void LineBatch::clear_lines() {
  data_.erase(0, complete_);
  complete_ = 0;
  lines_ = 0;
}

}  // namespace qz7::live
